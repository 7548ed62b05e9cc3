// SPDX-License-Identifier: Apache-2.0
#include "summary.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "escape.h"

#include "output.h"

namespace sonara_archive {
namespace {

// Zero when no time has passed, so a run measured at 0 s reports a rate of 0 rather than an
// infinity or NaN.
double per_second(double amount, double seconds) { return seconds > 0.0 ? amount / seconds : 0.0; }

// The shortest text that reads back as the same double; null for what is not finite.
std::string json_number(double value) {
    // JSON has no form for NaN or the infinities, so these are written as null.
    if (!std::isfinite(value)) return "null";
    char text[64];
    // to_chars with no format or precision gives the shortest text that reads back exactly (0.1
    // becomes "0.1"), and 64 chars are more than any double needs.
    const auto written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}

// 22720 as "22,720": counts a reader takes in at a glance.
std::string grouped(size_t count) {
    const std::string digits = std::to_string(count);
    std::string out;
    for (size_t at = 0; at < digits.size(); ++at) {
        // A comma goes before each digit whose distance from the end is a multiple of three: for
        // "22720" (size 5), at 2 leaves 3, which gives "22,720".
        if (at > 0 && (digits.size() - at) % 3 == 0) out += ',';
        out += digits[at];
    }
    return out;
}

}  // namespace

void Summary::add(const FileReport &report) {
    // Reuse is counted whether or not the report was checked.
    if (report.reused) ++reused_;
    if (!report.checked()) {
        // An unchecked report counts only as a file and an error: it adds no state, audio, bytes
        // or failure. So failed_ never includes an unchecked file.
        ++files_;
        ++errors_;
        return;
    }
    // The one step that allocates, first: a throw leaves no count changed.
    ++states_[static_cast<int32_t>(report.state.value())];
    ++files_;
    if (report.failed()) ++failed_;
    if (report.strict_failed.value()) ++strict_failed_;
    if (report.failed_policy()) ++policy_failed_;
    audio_seconds_ += report.audio_seconds;
    bytes_ += report.bytes;
}

std::string Summary::text(const Run &run) const {
    const double wall_seconds = run.wall_seconds;
    // Passed is derived, not counted. Failures are only counted past the unchecked return in add,
    // so the subtraction never counts a file twice: 10 files with 1 error and 2 failed give 7
    // passed.
    std::string out = "sonara: " + std::to_string(files_) + " files: " +
                      std::to_string(files_ - errors_ - failed_) + " passed, " +
                      std::to_string(failed_) + " failed, " + std::to_string(errors_) +
                      " not checked\n";
    // Counts from add set against those the run found, only when a cancel stopped the run.
    if (run.stopped) out += "  stopped after " + grouped(files_) + " of " + grouped(run.found) + " files\n";
    for (const auto &[state, count] : states_) {
        out += "  " + std::to_string(count) + " " + state_name_of(state) + " (" +
               std::to_string(state) + ")\n";
    }
    if (strict_failed_ > 0) out += "  " + std::to_string(strict_failed_) + " failed strict checks\n";
    if (policy_failed_ > 0) out += "  " + std::to_string(policy_failed_) + " failed the policy\n";
    if (errors_ > 0) out += "  " + std::to_string(errors_) + " could not be checked\n";
    if (reused_ > 0) out += "  " + std::to_string(reused_) + " unchanged: their stored records reused\n";
    if (duplicates_) {
        out += "  " + std::to_string(duplicate_files_) + (duplicate_files_ == 1 ? " file in " : " files in ") +
               std::to_string(duplicate_groups_) + (duplicate_groups_ == 1 ? " group" : " groups") +
               " of duplicates\n";
    }
    char line[256];
    // The line is formatted into a fixed 256-byte buffer. MiB/s divides bytes by 1,048,576 before
    // taking the rate, and "job" is singular only for exactly one.
    std::snprintf(line, sizeof line,
                  "  %.3f audio hours in %.2f s with %u %s: %.1f audio s/s, %.1f files/s, %.1f MiB/s\n",
                  audio_seconds_ / 3600.0, wall_seconds, run.jobs, run.jobs == 1 ? "job" : "jobs",
                  per_second(audio_seconds_, wall_seconds),
                  per_second(static_cast<double>(files_), wall_seconds),
                  per_second(static_cast<double>(bytes_) / (1024.0 * 1024.0), wall_seconds));
    return out + line;
}

// Written by hand rather than through a JSON document: a document's destructor allocates, and
// one that runs out of memory while a failure unwinds ends the process.
std::string Summary::json(const Run &run, int exit_status) const {
    const double wall_seconds = run.wall_seconds;
    std::string states = "{";
    for (const auto &[state, count] : states_) {
        // The separator goes in only once something follows the opening brace, so the first state
        // has no leading comma.
        if (states.size() > 1) states += ", ";
        states += json_string(state_name_of(state)) + ": " + std::to_string(count);
    }
    states += "}";
    // Each value here is already JSON text: numbers and booleans bare, the states object built
    // above, and non-finite doubles as null.
    const std::pair<const char *, std::string> fields[] = {
        {"schema", "1"},
        {"files", std::to_string(files_)},
        {"files_found", std::to_string(run.found)},
        {"stopped", run.stopped ? "true" : "false"},
        {"passed", std::to_string(files_ - errors_ - failed_)},
        {"failed", std::to_string(failed_)},
        {"not_checked", std::to_string(errors_)},
        {"strict_failed", std::to_string(strict_failed_)},
        {"reused", std::to_string(reused_)},
        {"states", states},
        {"audio_seconds", json_number(audio_seconds_)},
        {"audio_hours", json_number(audio_seconds_ / 3600.0)},
        {"bytes", std::to_string(bytes_)},
        {"wall_seconds", json_number(wall_seconds)},
        {"jobs", std::to_string(run.jobs)},
        {"audio_seconds_per_second", json_number(per_second(audio_seconds_, wall_seconds))},
        {"files_per_second", json_number(per_second(static_cast<double>(files_), wall_seconds))},
        {"exit_status", std::to_string(exit_status)},
    };
    std::string out = "{\n";
    for (const auto &[name, value] : fields) {
        // out starts as "{\n", two bytes, so a comma and newline go before every field but the
        // first.
        if (out.size() > 2) out += ",\n";
        out += std::string("  \"") + name + "\": " + value;
        // policy_failed is placed right after strict_failed, and only after judge_by_policy.
        // Otherwise the key is absent rather than 0.
        if (policy_ && std::strcmp(name, "strict_failed") == 0) {
            out += ",\n  \"policy_failed\": " + std::to_string(policy_failed_);
        }
    }
    // Only from a run that grouped them: absent, not 0, otherwise.
    if (duplicates_) {
        out += ",\n  \"duplicate_groups\": " + std::to_string(duplicate_groups_) +
               ",\n  \"duplicate_files\": " + std::to_string(duplicate_files_);
    }
    return out + "\n}\n";
}

}  // namespace sonara_archive
