// SPDX-License-Identifier: Apache-2.0
// The library's log lines of one check, taken on the checking thread for that check's record:
// a libcommon sink on this thread alone, so checks running at once on other workers keep their
// own lines and the process-wide logger is left as it is.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "libcommon.h"

namespace sonara_archive {

// The largest log level a record can ask for: LOG_ERROR + 1 keeps no line (and writes none).
constexpr int RECORD_LOG_NONE = LOG_ERROR + 1;

class RecordLog {
public:
    // level 0: nothing is taken and the lines go to the process-wide logger as always;
    // 1 ... RECORD_LOG_NONE: the lines from that level on are kept, and only here.
    explicit RecordLog(int level);
    // Gives back the sink that was set before.
    ~RecordLog();
    RecordLog(const RecordLog &) = delete;
    RecordLog &operator=(const RecordLog &) = delete;

    bool active() const { return active_; }
    std::vector<std::string> take() { return std::move(lines_); }

private:
    static void write(void *user, int level, const char *line, size_t length);

    bool active_ = false;
    LogSink sink_{};
    const LogSink *before_ = nullptr;
    std::vector<std::string> lines_;
};

}  // namespace sonara_archive
