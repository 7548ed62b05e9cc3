// SPDX-License-Identifier: Apache-2.0
// The readable format: one line per file, the evaluated values with their units.
//   PATH: passed STATE_OK (0); length 52.7 KiB ok; sample_rate 16000 Hz ok; ...
// A value that failed is marked FAILED, one whose check is switched off "off"; slots that were
// not evaluated are left out.
#include <cmath>
#include <cstdio>

#include "escape.h"
#include "output.h"

namespace sonara_archive {
namespace {

std::string number(double value) {
    if (std::isnan(value)) return "nan";
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

std::string slot_text(const SlotReport &slot) {
    std::string text = slot.name + " " + number(slot.value);
    // "channels 2", not "channels 2 channels": a unit that only repeats the name is left out.
    const char *unit = slot_unit(slot.name);
    if (unit != nullptr && slot.name != unit) text += std::string(" ") + unit;
    if (slot.has_channels && slot.channels.size() > 1) {
        text += " [";
        for (size_t i = 0; i < slot.channels.size(); ++i) {
            text += (i == 0 ? "" : ", ") + number(slot.channels[i]);
        }
        text += "]";
    }
    if (slot.state == 2) return text + " FAILED";
    return text + (slot.enabled ? " ok" : " off");
}

}  // namespace

std::string text_record(const FileReport &report) {
    std::string line = escape_control(report.path) + ": ";
    if (!report.checked()) return line + "error: " + escape_control(report.error.value()) + "\n";
    line += report.result.value() ? "passed " : "failed ";
    line += report.state_name.value() + " (" + std::to_string(report.state.value()) + ")";
    for (const SlotReport &slot : report.slots) {
        if (slot.state != 0) line += "; " + slot_text(slot);
    }
    if (report.source_format.has_value()) {
        line += "; source " + escape_control(report.source_format.value()) +
                (report.converted.value() ? ", converted" : "");
    }
    if (report.unmeasured.has_value()) line += "; unmeasured: " + escape_control(report.unmeasured.value());
    if (report.hint.has_value()) line += "; hint: " + escape_control(report.hint.value());
    if (report.duplicate_group.has_value()) {
        // Appended piece by piece: GCC 12 misreads a chain of + here (-Wrestrict).
        line.append("; duplicate ").append(report.duplicate_kind.value());
        if (report.duplicate_kind.value() != "exact") line.append(" ").append(number(report.duplicate_score.value()));
        line.append(", group ").append(escape_control(report.duplicate_group.value()));
    }
    if (report.strict_failed.present()) {
        line += report.strict_failed.value() ? "; strict FAILED:" : "; strict ok";
        const std::vector<std::string> &reasons = report.strict_reasons.value();
        for (size_t i = 0; i < reasons.size(); ++i) line += (i == 0 ? " " : ", ") + reasons[i];
    }
    if (report.policy_passed.present()) {
        line += "; policy " + escape_control(report.policy_name.value()) +
                (report.policy_passed.value() ? " ok" : " FAILED:");
        const std::vector<std::string> &reasons = report.policy_reasons.value();
        for (size_t i = 0; i < reasons.size(); ++i) line += (i == 0 ? " " : ", ") + reasons[i];
    }
    return line + "\n";
}

}  // namespace sonara_archive
