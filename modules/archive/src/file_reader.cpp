// SPDX-License-Identifier: Apache-2.0
#include "file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace sonara_archive {
namespace {

// Reads errno, so it must be called right after the failing system call.
std::string system_error(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

FileContent read_start(const OpenFile &file, size_t count) {
    FileContent content;
    if (count == 0) return content;
    // Uses nothrow new so a large size gives an error text instead of an exception.
    content.data.reset(new (std::nothrow) unsigned char[count]);
    if (content.data == nullptr) {
        content.error = "out of memory for " + std::to_string(count) + " bytes";
        return content;
    }
    size_t done = 0;
    while (done < count) {
        // pread reads at explicit offsets without moving the descriptor's position. The loop
        // gathers short reads until count bytes are in.
        const ssize_t got = ::pread(file.fd(), content.data.get() + done, count - done, static_cast<off_t>(done));
        if (got < 0) {
            // A read cut short by a signal is retried.
            if (errno == EINTR) continue;
            content.error = system_error("cannot read");
            content.data.reset();
            return content;
        }
        if (got == 0) {
            // Truncated since it was opened: a shorter content would be judged as the file.
            content.error = FILE_CHANGED;
            content.data.reset();
            return content;
        }
        done += static_cast<size_t>(got);
    }
    // The whole file: what was read must be the file as it was opened, not one rewritten or cut
    // and grown again meanwhile.
    if (count == file.size() && !file.unchanged()) {
        content.error = FILE_MODIFIED;
        content.data.reset();
        return content;
    }
    content.size = done;
    return content;
}

}  // namespace

OpenFile::OpenFile(const std::string &path) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. O_NOCTTY keeps a terminal
    // device from becoming the process's controlling terminal.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) {
        error_ = system_error("cannot open");
        return;
    }
    struct stat status {};
    // The checks use the descriptor, so they describe the file opened, not whatever the path names
    // later.
    if (::fstat(fd_, &status) != 0) {
        error_ = system_error("cannot stat");
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        error_ = "not a regular file";
        return;
    }
    // The size and modification time kept here are the baseline that unchanged() compares against.
    size_ = static_cast<uint64_t>(status.st_size);
    modified_seconds_ = status.st_mtim.tv_sec;
    modified_nanoseconds_ = status.st_mtim.tv_nsec;
}

bool OpenFile::unchanged() const {
    struct stat status {};
    // A failed fstat counts as changed.
    if (::fstat(fd_, &status) != 0) return false;
    return static_cast<uint64_t>(status.st_size) == size_ && status.st_mtim.tv_sec == modified_seconds_ &&
           status.st_mtim.tv_nsec == modified_nanoseconds_;
}

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string too_large(uint64_t size, uint64_t max_size) {
    return "too large: " + std::to_string(size) + " bytes, more than the size limit of " + std::to_string(max_size) +
           " bytes";
}

FileContent read_whole_file(const OpenFile &file, uint64_t max_size) {
    if (file.size() > max_size) {
        FileContent content;
        content.error = too_large(file.size(), max_size);
        return content;
    }
    // Applies where size_t is narrower than 64 bits.
    if (file.size() > SIZE_MAX) {
        FileContent content;
        content.error = "too large for this machine's memory: " + std::to_string(file.size()) + " bytes";
        return content;
    }
    return read_start(file, static_cast<size_t>(file.size()));
}

FileContent read_file_start(const OpenFile &file, size_t count) {
    // For example, a 100-byte file asked for 4096 bytes reads 100, which equals its size, so the
    // whole-file check runs.
    return read_start(file, file.size() < count ? static_cast<size_t>(file.size()) : count);
}

}  // namespace sonara_archive
