// SPDX-License-Identifier: Apache-2.0
// Writes records to standard output (or any descriptor) whole, and never hangs a stopped run:
// once a signal asked the program to stop, a write the reader does not take gives up within
// a second. A reader that went away (EPIPE; SIGPIPE is ignored) closes the output.
#pragma once

#include <csignal>
#include <cstddef>
#include <string>

namespace sonara_cli {

class RecordOutput {
public:
    enum class State {
        open,
        closed,     // the reader went away (EPIPE)
        failed,     // another write error (errno in error_number())
        abandoned,  // blocked after a stop was asked: what was not written is dropped
    };

    // stop: set by the signal handler when the run is to stop.
    RecordOutput(int fd, const volatile std::sig_atomic_t &stop);

    // Adds one whole record; on a pipe, records are gathered up to PIPE_BUF bytes and each batch
    // goes out in one write, which the pipe takes whole or not at all, so a run abandoned while
    // blocked ends on a whole record (a record over PIPE_BUF bytes is the exception: it goes
    // out in pieces). false once the output is no longer open.
    bool add(const char *text, size_t size);
    // Writes what was gathered.
    bool flush();
    State state() const { return state_; }
    int error_number() const { return error_number_; }

private:
    bool write_out(const char *data, size_t size);

    int fd_;
    const volatile std::sig_atomic_t &stop_;
    size_t batch_;          // bytes gathered before a write
    size_t largest_write_;  // bytes one write may hand over
    bool each_record_;  // a terminal: every record at once
    std::string pending_;
    State state_ = State::open;
    int error_number_ = 0;
};

}  // namespace sonara_cli
