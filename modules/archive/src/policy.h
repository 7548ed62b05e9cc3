// SPDX-License-Identifier: Apache-2.0
// The policy: the engine's own verdict beside the library's, from limits on the header values
// and on each channel's evidence, in real units, read from a JSON file or a shipped preset
// (docs/policies.md).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "record.h"
#include "sonara.h"
#include "strict.h"

namespace sonara_archive {

// One min_/max_ rule on one value.
struct PolicyLimit {
    std::string rule;             // as written: "min_duration_seconds"
    std::string field;            // "duration_seconds"
    bool minimum = true;          // min_ (value >= limit) or max_ (value <= limit)
    double limit = 0.0;
    bool header = false;          // a header value; else a per-channel evidence field
    size_t detail = 0;            // the evidence field's index in the table's detail fields
    bool any_channel = false;     // one channel holding the limit is enough (default: every one)
};

struct Policy {
    std::string name;
    std::vector<PolicyLimit> limits;  // in the order written
    bool strict = false;              // the strict rules also judge (their reasons join the policy's)
    StrictRules strict_rules;
    bool allow_duplicates = true;
    // Some rule reads a measure only --evidence computes: the run measures them.
    bool needs_measures = false;
    // The policy as parsed, one text: what enters the results store's key.
    std::string canonical;
};

// The shipped presets' names, in the order documented.
std::vector<std::string> policy_preset_names();
// A preset's JSON text, or null.
const char *policy_preset_text(const std::string &name);

// Parses a policy's JSON text; source names it in a refusal ("policy FILE: rule ...").
std::optional<Policy> parse_policy(const std::string &text, const std::string &source, std::string &why);
// A preset's name (no '/', not ending in ".json") or a policy file.
std::optional<Policy> load_policy(const std::string &file_or_preset, std::string &why);

// Judges a checked record: sets policy.name, policy.passed and policy.reasons. header is the
// header of the WAV judged; null when it could not be read, and then unread says why when a
// read failed (strict's "header: not read (...)").
void judge_policy(const Policy &policy, FileReport &report, const SonaraWavFormat *header,
                  const std::string &unread = {});

// For the duplicates' grouping, once a record judged by policy has its duplicate.group: a
// policy that refuses duplicates fails it with a reason naming the group.
void judge_duplicate(const Policy &policy, FileReport &report);

}  // namespace sonara_archive
