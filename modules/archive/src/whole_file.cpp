// SPDX-License-Identifier: Apache-2.0
#include "whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace sonara_archive {
namespace {

std::string reason(const std::string &path, int error) {
    // An errno of 0 is reported as EIO, so a failure never reads as success.
    return path + ": " + std::strerror(error != 0 ? error : EIO);
}

bool write_all(int fd, const char *data, size_t size) {
    // write may take fewer bytes than asked, so the loop repeats from where it stopped. Only EINTR
    // is retried; a zero or failed write returns false, leaving errno as write set it.
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// ".name.<pid>-<n>" beside the target: hidden, and never the name of another run's file.
std::string temporary_name(const std::string &target, unsigned attempt) {
    // The counter is shared across threads, so two temporaries made in one process within the same
    // second still get different names. Its value is shifted 20 bits and XORed with the time and
    // the attempt.
    static std::atomic<unsigned> counter{0};
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    const unsigned long stamp =
        static_cast<unsigned long>(std::time(nullptr)) ^ (static_cast<unsigned long>(counter++) << 20) ^ attempt;
    return folder + "." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(stamp);
}

}  // namespace

WholeFile::~WholeFile() { discard(); }

void WholeFile::discard() {
    // Discarding closes any descriptor and unlinks the temporary. After a commit the temporary
    // name is cleared, so the renamed target is left alone.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
}

bool WholeFile::open(const std::string &path, std::string &error) {
    // A WholeFile can be reopened: whatever an earlier open left uncommitted is removed first.
    discard();
    target_ = path;
    // /dev/stdout, /dev/fd/N and the like name a descriptor someone else writes too: appended
    // to, never replaced.
    const bool descriptor = path.rfind("/dev/", 0) == 0 || path.rfind("/proc/", 0) == 0;
    struct stat link {};
    if (!descriptor && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        // Renaming over a link would replace the link: write the file it names.
        char resolved[PATH_MAX];
        // When the link can't be resolved, its own path stays the target.
        if (::realpath(path.c_str(), resolved) != nullptr) target_ = resolved;
    }
    struct stat status {};
    const bool exists = ::stat(target_.c_str(), &status) == 0;
    if (descriptor || (exists && !S_ISREG(status.st_mode))) {
        // O_CREAT is asked for only when nothing exists there, and appending leaves what another
        // writer put there in place.
        fd_ = ::open(target_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | (exists ? 0 : O_CREAT), 0666);
        if (fd_ < 0) {
            error_number_ = errno;
            error = reason(path, errno);
        }
        return fd_ >= 0;
    }
    // O_EXCL refuses any name already present, so no existing file is reused. Only a name clash
    // (EEXIST) is retried, for at most 100 names.
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temporary_name(target_, attempt);
        // 0666 less the umask, as a file made by open(2) gets; an existing file keeps its mode.
        fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            temporary_ = name;
            // The new file takes the permission bits of the file it will replace.
            if (exists) (void)::fchmod(fd_, status.st_mode & 07777);
            return true;
        }
        if (errno != EEXIST) break;
    }
    error_number_ = errno;
    error = reason(path, errno);
    return false;
}

bool WholeFile::commit(const char *data, size_t size, std::string &error) {
    // Commit needs a successful open before it.
    if (fd_ < 0) {
        error_number_ = EBADF;
        error = reason(target_, EBADF);
        return false;
    }
    int failure = 0;
    if (!write_all(fd_, data, size)) {
        // A write that failed with errno still 0 is reported as ENOSPC.
        failure = errno != 0 ? errno : ENOSPC;
    } else if (!temporary_.empty() && ::fsync(fd_) != 0) {
        failure = errno;
    }
    // A close failure is reported only when nothing failed before it, so the first cause is the
    // one kept.
    if (::close(fd_) != 0 && failure == 0) failure = errno;
    fd_ = -1;
    if (failure != 0) {
        error_number_ = failure;
        error = reason(target_, failure);
        // The temporary is unlinked, so the target stays as it was.
        discard();
        return false;
    }
    // Rename replaces the target in one step, which is why the temporary is made in the same
    // folder.
    if (!temporary_.empty() && ::rename(temporary_.c_str(), target_.c_str()) != 0) {
        error_number_ = errno;
        error = reason(target_, errno);
        discard();
        return false;
    }
    // Cleared so the destructor does not unlink the file just renamed into place.
    temporary_.clear();
    return true;
}

bool write_whole_file(const std::string &path, const std::string &data, std::string &error) {
    WholeFile file;
    // Commit runs only after open succeeds; on either failure the destructor removes the
    // temporary.
    return file.open(path, error) && file.commit(data.data(), data.size(), error);
}

}  // namespace sonara_archive
