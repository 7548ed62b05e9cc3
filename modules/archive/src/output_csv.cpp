// SPDX-License-Identifier: Apache-2.0
// CSV: one header row, then one row per file; the path, then the results schema's fields in
// the table's order (the slots and the details spread over columns of their own).
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "escape.h"
#include "output.h"
#include "sonara_vocabulary.h"
#include "worst.h"

namespace sonara_archive {
namespace {

using sonara_vocabulary::CsvWhen;
using sonara_vocabulary::DETAIL_CSV_CHANNELS;
using sonara_vocabulary::DETAIL_FIELD_COUNT;
using sonara_vocabulary::DETAIL_FIELDS;
using sonara_vocabulary::FieldType;
using sonara_vocabulary::RECORD_FIELD_COUNT;
using sonara_vocabulary::RECORD_FIELDS;
using sonara_vocabulary::SLOTS;

// A cell a spreadsheet would take for a formula, unless it is a plain number.
bool looks_like_formula(const std::string &text) {
    if (text.empty() || (text[0] != '=' && text[0] != '+' && text[0] != '-' && text[0] != '@')) return false;
    double value = 0.0;
    const char *end = text.data() + text.size();
    const char *start = text[0] == '+' ? text.data() + 1 : text.data();
    const std::from_chars_result read = std::from_chars(start, end, value);
    return !(read.ec == std::errc() && read.ptr == end);
}

// Control characters escaped (so no field holds a newline), formula-like text made inert with a
// leading ', then RFC 4180 quoting.
std::string field(const std::string &text) {
    std::string escaped = escape_control(text);
    if (looks_like_formula(escaped)) {
        std::string inert(1, '\'');
        inert.append(escaped);
        escaped.swap(inert);
    }
    if (escaped.find_first_of(",\"") == std::string::npos) return escaped;
    std::string quoted = "\"";
    for (const char c : escaped) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// The shortest text that reads back as the same double; empty when not finite.
std::string number(double value) {
    if (!std::isfinite(value)) return "";
    char text[32];
    const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}

std::string joined(const std::vector<std::string> &items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i != 0) text += ';';
        text += items[i];
    }
    return text;
}

std::string row(const std::vector<std::string> &fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i != 0) line += ',';
        line += field(fields[i]);
    }
    return line + "\n";
}

// A field's cell: empty when absent, null or not finite; lists joined by ";".
std::string cell(const FieldView &view) {
    if (!view.present || view.null) return "";
    switch (view.type) {
    case FieldType::boolean: return view.boolean ? "true" : "false";
    case FieldType::integer: return std::to_string(view.integer);
    case FieldType::count: return std::to_string(view.count);
    case FieldType::real: return number(view.real);
    case FieldType::text: return *view.text;
    case FieldType::texts: return joined(*view.texts);
    case FieldType::slots:
    case FieldType::details: break;
    }
    return "";
}

// As a number that orders the channels; NaN when there is none.
double ordered(const FieldView &view) {
    if (!view.present || view.null) return NAN;
    if (view.type == FieldType::count) return static_cast<double>(view.count);
    if (view.type == FieldType::integer) return static_cast<double>(view.integer);
    return view.type == FieldType::real ? view.real : NAN;
}

// The worst of every channel for one evidence field, in the table's direction.
std::string worst_cell(const Evidence &evidence, size_t field_index) {
    std::vector<double> values;
    for (const ChannelEvidence &channel : evidence.channels) values.push_back(ordered(channel.view(field_index)));
    const std::optional<size_t> worst = worst_channel(field_index, values);
    return worst ? cell(evidence.channels[*worst].view(field_index)) : "";
}

// Whether a run of this shape has the field's column.
bool has_column(const sonara_vocabulary::FieldWord &word, const RecordShape &shape) {
    if (word.csv == nullptr) return false;
    switch (word.csv_when) {
    case CsvWhen::always: return true;
    case CsvWhen::strict: return shape.strict;
    case CsvWhen::decode: return shape.decode;
    case CsvWhen::policy: return shape.policy;
    case CsvWhen::duplicates: return shape.duplicates;
    }
    return false;
}

// The columns that stand where the slots and the details do in the record.
void slot_names(std::vector<std::string> &names) {
    for (const auto &slot : SLOTS) {
        names.push_back(slot.name);
        std::string state = slot.name;
        state.append("_state");
        names.push_back(std::move(state));
    }
    names.push_back("signal_noise_channels");
}

void detail_names(std::vector<std::string> &names) {
    for (size_t c = 1; c <= DETAIL_CSV_CHANNELS; ++c) {
        for (const auto &detail : DETAIL_FIELDS) {
            std::string name = "ch";
            name.append(std::to_string(c)).append("_").append(detail.name);
            names.push_back(std::move(name));
        }
    }
    for (const auto &detail : DETAIL_FIELDS) {
        std::string name = "worst_";
        name.append(detail.name);
        names.push_back(std::move(name));
    }
}

void slot_cells(const FileReport &report, std::vector<std::string> &fields) {
    std::string channels;
    for (const auto &word : SLOTS) {
        const SlotReport *found = nullptr;
        for (const SlotReport &slot : report.slots) {
            if (slot.name == word.name) found = &slot;
        }
        const bool reached = found != nullptr && found->state != 0;
        fields.push_back(reached ? number(found->value) : "");
        fields.push_back(found != nullptr ? slot_state_text(found->state) : "");
        if (reached && found->has_channels) {
            std::vector<std::string> values;
            for (const double value : found->channels) values.push_back(number(value));
            channels = joined(values);
        }
    }
    fields.push_back(channels);
}

void detail_cells(const FileReport &report, std::vector<std::string> &fields) {
    for (size_t c = 0; c < DETAIL_CSV_CHANNELS; ++c) {
        for (size_t f = 0; f < DETAIL_FIELD_COUNT; ++f) {
            const bool known = report.evidence && c < report.evidence->channels.size();
            fields.push_back(known ? cell(report.evidence->channels[c].view(f)) : "");
        }
    }
    for (size_t f = 0; f < DETAIL_FIELD_COUNT; ++f) fields.push_back(report.evidence ? worst_cell(*report.evidence, f) : "");
}

}  // namespace

std::string csv_header(const RecordShape &shape) {
    std::vector<std::string> names = {"path"};
    for (const auto &word : RECORD_FIELDS) {
        if (word.type == FieldType::slots) {
            slot_names(names);
        } else if (word.type == FieldType::details) {
            detail_names(names);
        } else if (has_column(word, shape)) {
            names.push_back(word.csv);
        }
    }
    return row(names);
}

std::string csv_record(const FileReport &report, const RecordShape &shape) {
    const bool checked = report.checked();
    std::vector<std::string> fields = {report.path};
    for (size_t f = 0; f < RECORD_FIELD_COUNT; ++f) {
        const auto &word = RECORD_FIELDS[f];
        if (word.type == FieldType::slots) {
            slot_cells(report, fields);
        } else if (word.type == FieldType::details) {
            detail_cells(report, fields);
        } else if (has_column(word, shape)) {
            fields.push_back(checked || word.on_error ? cell(report.view(f)) : "");
        }
    }
    return row(fields);
}

}  // namespace sonara_archive
