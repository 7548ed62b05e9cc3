// SPDX-License-Identifier: Apache-2.0
// One file's outcome as the engine writes it: copied out of the session so that the session can
// check the next file while this one waits for its turn in path order. Its fields are the
// results schema's (vocabulary.json, generated into RecordFields and ChannelFields); the
// writers and the C interface read them by the table, so a field added there reaches them all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "field_value.h"
#include "file_identity.h"
#include "sonara_record_fields.h"

namespace sonara_archive {

// One result slot as the check left it.
struct SlotReport {
    std::string name;
    bool enabled = false;
    int32_t state = 0;  // 0 not evaluated (no value), 1 passed, 2 failed
    double value = 0.0;
    bool has_channels = false;  // signal_noise with per-channel values
    std::vector<double> channels;
};

// Evidence of one channel of the decoded samples; a value that is not finite is null.
struct ChannelEvidence : ChannelFields {
    uint64_t frames = 0;
    // Speech segments in seconds; unset when not asked or when the detector did not run.
    std::optional<std::vector<std::pair<double, double>>> segments;
};

struct Evidence {
    std::vector<ChannelEvidence> channels;
    bool segments = false;  // segments were asked for
};

// What the strict rules add on top of the library's verdict.
struct StrictVerdict {
    bool failed = false;
    std::vector<std::string> reasons;
};

struct FileReport : RecordFields {
    std::string path;
    bool path_known = true;  // false: an in-memory item given without a name (path written null)
    std::vector<SlotReport> slots;  // chain order; empty for an empty file (state 103)
    std::optional<Evidence> evidence;
    uint64_t bytes = 0;
    double audio_seconds = 0.0;  // the header's duration, when the header was read
    // With a results store: the file's identity before it was read, and whether its stored
    // record stands for it (the file was not opened).
    std::optional<FileIdentity> identity;
    bool reused = false;
    bool in_memory = false;  // bytes a caller handed in: nothing a store could find again
    // A reused record whose fields are read from stored_jsonl only when something asks for them
    // (JSON Lines output writes the text as it is): its summary figures are filled already.
    bool parse_pending = false;
    std::string stored_jsonl;

    bool checked() const { return !error.present(); }
    bool failed() const { return checked() && (!result.value() || strict_failed.value() || failed_policy()); }
    bool failed_policy() const { return policy_passed.has_value() && !policy_passed.value(); }
    // The strict verdict, as the record carries it.
    void set_strict(const StrictVerdict &verdict) {
        strict_failed = verdict.failed;
        strict_reasons = verdict.reasons;
    }
    // Makes this the record of a file that could not be checked: its path and why, nothing else.
    void make_unchecked(std::string why) {
        FileReport failed = unchecked(std::move(path), std::move(why));
        failed.path_known = path_known;
        *this = std::move(failed);
    }
    // A record of a file that could not be checked: its path and why, nothing else.
    static FileReport unchecked(std::string path, std::string why) {
        FileReport report;
        report.path = std::move(path);
        report.error = std::move(why);
        return report;
    }
};

}  // namespace sonara_archive
