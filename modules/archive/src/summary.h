// SPDX-License-Identifier: Apache-2.0
// The closing figures of a run: files per state, audio checked, time and throughput.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "record.h"

namespace sonara_archive {

class Summary {
public:
    void add(const FileReport &report);

    size_t files() const { return files_; }
    size_t errors() const { return errors_; }
    size_t failed() const { return failed_; }
    size_t strict_failed() const { return strict_failed_; }
    size_t policy_failed() const { return policy_failed_; }
    // A run under a policy: the JSON figures count its failures too.
    void judge_by_policy() { policy_ = true; }
    size_t reused() const { return reused_; }
    double audio_seconds() const { return audio_seconds_; }
    uint64_t bytes() const { return bytes_; }

    // How the run went beyond the records: its workers, the files it found, and whether a
    // cancel stopped it before the last of them.
    struct Run {
        double wall_seconds = 0.0;
        unsigned jobs = 0;
        size_t found = 0;
        bool stopped = false;
    };

    // A run that grouped duplicates: its groups and the files in them.
    void set_duplicates(size_t groups, size_t files) {
        duplicates_ = true;
        duplicate_groups_ = groups;
        duplicate_files_ = files;
    }

    // One paragraph for standard error.
    std::string text(const Run &run) const;
    // The same figures as one JSON object (with its newline).
    std::string json(const Run &run, int exit_status) const;

private:
    size_t files_ = 0;
    size_t errors_ = 0;
    size_t failed_ = 0;
    size_t strict_failed_ = 0;
    size_t policy_failed_ = 0;
    bool policy_ = false;
    size_t reused_ = 0;
    double audio_seconds_ = 0.0;
    uint64_t bytes_ = 0;
    bool duplicates_ = false;
    size_t duplicate_groups_ = 0;
    size_t duplicate_files_ = 0;
    std::map<int32_t, size_t> states_;
};

}  // namespace sonara_archive
