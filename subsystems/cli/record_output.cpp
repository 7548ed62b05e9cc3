// SPDX-License-Identifier: Apache-2.0
#include "record_output.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>

namespace sonara_cli {
namespace {

// How long a write blocked by a reader that stopped reading may go on after a stop was asked.
constexpr auto GIVE_UP_AFTER_STOP = std::chrono::seconds(1);
constexpr int POLL_MILLISECONDS = 100;
constexpr size_t FILE_BATCH = 64 * 1024;

}  // namespace

RecordOutput::RecordOutput(int fd, const volatile std::sig_atomic_t &stop) : fd_(fd), stop_(stop) {
    struct stat status {};
    const bool pipe = ::fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
    each_record_ = ::isatty(fd) == 1;
    batch_ = pipe ? PIPE_BUF : FILE_BATCH;
    // What can block (a pipe, a socket, a terminal) is written PIPE_BUF bytes at a time, each
    // after poll saw room for it, so no write waits on the reader.
    largest_write_ = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) ? SIZE_MAX : PIPE_BUF;
}

bool RecordOutput::add(const char *text, size_t size) {
    if (state_ != State::open) return false;
    if (!pending_.empty() && pending_.size() + size > batch_ && !flush()) return false;
    pending_.append(text, size);
    if (each_record_ || pending_.size() >= batch_) return flush();
    return true;
}

bool RecordOutput::flush() {
    if (state_ != State::open) return false;
    const bool written = write_out(pending_.data(), pending_.size());
    pending_.clear();
    return written;
}

bool RecordOutput::write_out(const char *data, size_t size) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point stopped_at{};
    bool stopping = false;
    while (size > 0) {
        if (stop_ != 0 && !stopping) {
            stopping = true;
            stopped_at = Clock::now();
        }
        if (stopping && Clock::now() - stopped_at > GIVE_UP_AFTER_STOP) {
            state_ = State::abandoned;
            return false;
        }
        // Waits for room with a timeout, so a stop is seen while the reader takes nothing;
        // POLLOUT on a pipe means a PIPE_BUF write goes in at once, whole.
        pollfd ready{fd_, POLLOUT, 0};
        const int polled = ::poll(&ready, 1, POLL_MILLISECONDS);
        if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
        const ssize_t written = ::write(fd_, data, size < largest_write_ ? size : largest_write_);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            error_number_ = errno;
            state_ = errno == EPIPE ? State::closed : State::failed;
            return false;
        }
        if (written == 0) {
            error_number_ = EIO;
            state_ = State::failed;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace sonara_cli
