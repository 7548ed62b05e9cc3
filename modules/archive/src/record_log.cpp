// SPDX-License-Identifier: Apache-2.0
#include "record_log.h"

#include <new>

namespace sonara_archive {

RecordLog::RecordLog(int level) : active_(level > 0) {
    if (!active_) return;
    sink_ = LogSink{&RecordLog::write, this, level};
    before_ = log_set_thread_sink(&sink_);
}

RecordLog::~RecordLog() {
    if (active_) log_set_thread_sink(before_);
}

void RecordLog::write(void *user, int /*level*/, const char *line, size_t length) {
    auto *self = static_cast<RecordLog *>(user);
    try {
        self->lines_.emplace_back(line, length);
    } catch (const std::bad_alloc &) {
        // Called from inside the library: nothing may be thrown there. The line is lost, the
        // check goes on.
    }
}

}  // namespace sonara_archive
