// SPDX-License-Identifier: Apache-2.0
#include "output.h"

#include "sonara_vocabulary.h"

namespace sonara_archive {

// Linear search of the vocabulary's slot states; the first entry with a matching code wins, and a
// code not listed yields "unknown" rather than null.
const char *slot_state_text(int state) {
    for (const auto &entry : sonara_vocabulary::SLOT_STATES) {
        if (entry.code == state) return entry.text;
    }
    return "unknown";
}

const char *state_name_of(int code) {
    for (const auto &entry : sonara_vocabulary::STATES) {
        if (entry.code == code) return entry.name;
    }
    return "STATE_UNKNOWN";
}

// Null when no slot in the vocabulary has this name.
const char *slot_unit(const std::string &name) {
    for (const auto &slot : sonara_vocabulary::SLOTS) {
        if (name == slot.name) return slot.unit;
    }
    return nullptr;
}

// Only CSV carries a header row; the other formats start straight with records.
std::string output_header(OutputFormat format, const RecordShape &shape) {
    return format == OutputFormat::csv ? csv_header(shape) : std::string();
}

std::string output_record(OutputFormat format, const FileReport &report, const RecordShape &shape) {
    switch (format) {
    case OutputFormat::jsonl:
        return jsonl_record(report);
    case OutputFormat::csv:
        return csv_record(report, shape);
    case OutputFormat::text:
        break;
    }
    // Reached for text and for any value outside the three enumerators, so every format yields a
    // record.
    return text_record(report);
}

}  // namespace sonara_archive
