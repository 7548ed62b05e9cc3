// SPDX-License-Identifier: Apache-2.0
// What tells that a file changed between two runs: stat's answer, times to the nanosecond.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sonara_archive {

struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;

    bool operator==(const FileIdentity &) const = default;
};

// stat() of path (links followed, as reading does); nullopt when it fails.
std::optional<FileIdentity> identify(const std::string &path);

}  // namespace sonara_archive
