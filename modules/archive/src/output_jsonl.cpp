// SPDX-License-Identifier: Apache-2.0
// JSON Lines: one object per file, its members in the results schema's order.
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "escape.h"
#include "output.h"
#include "sonara_vocabulary.h"

namespace sonara_archive {
namespace {

using sonara_vocabulary::DETAIL_FIELDS;
using sonara_vocabulary::FieldType;
using sonara_vocabulary::RECORD_FIELDS;

// Members keep the order of the results schema.
using json = nlohmann::ordered_json;

// A number, or null when not finite.
json finite_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

const char *special_name(double value) {
    if (std::isnan(value)) return "nan";
    return value > 0 ? "inf" : "-inf";
}

// A field's value; null when the field is null or a real that is not finite.
json value_of(const FieldView &field) {
    if (field.null) return nullptr;
    switch (field.type) {
    case FieldType::boolean: return field.boolean;
    case FieldType::integer: return field.integer;
    case FieldType::count: return field.count;
    case FieldType::real: return finite_or_null(field.real);
    case FieldType::text: return valid_utf8(*field.text);
    case FieldType::texts: {
        json items = json::array();
        for (const std::string &text : *field.texts) items.push_back(valid_utf8(text));
        return items;
    }
    case FieldType::slots:
    case FieldType::details: break;
    }
    return nullptr;
}

json slot_object(const SlotReport &slot) {
    json object = json::object();
    object["name"] = slot.name;
    object["enabled"] = slot.enabled;
    object["state"] = slot_state_text(slot.state);
    const bool reached = slot.state != 0;
    object["value"] = reached ? finite_or_null(slot.value) : json(nullptr);
    if (reached && !std::isfinite(slot.value)) object["special"] = special_name(slot.value);
    const char *unit = slot_unit(slot.name);
    object["unit"] = unit != nullptr ? json(unit) : json(nullptr);
    if (slot.has_channels) {
        json channels = json::array();
        for (const double value : slot.channels) channels.push_back(finite_or_null(value));
        object["channels"] = channels;
    }
    return object;
}

json details_object(const Evidence &evidence) {
    json channels = json::array();
    json segments = json::array();
    for (const ChannelEvidence &channel : evidence.channels) {
        json object = json::object();
        for (size_t f = 0; f < sonara_vocabulary::DETAIL_FIELD_COUNT; ++f) {
            const FieldView field = channel.view(f);
            object[DETAIL_FIELDS[f].name] = field.present ? value_of(field) : json(nullptr);
        }
        channels.push_back(object);
        if (!channel.segments) {
            segments.push_back(nullptr);
            continue;
        }
        json runs = json::array();
        for (const auto &[start, end] : *channel.segments) runs.push_back(json::array({start, end}));
        segments.push_back(runs);
    }
    json details = {{"channels", channels}};
    if (evidence.segments) details["segments"] = segments;
    return details;
}

// Puts value at the field's JSON name: a member, or "group.member" inside a nested object.
void put(json &object, const char *name, json value) {
    const char *dot = std::strchr(name, '.');
    if (dot == nullptr) {
        object[name] = std::move(value);
        return;
    }
    object[std::string(name, dot)][dot + 1] = std::move(value);
}

}  // namespace

std::string jsonl_record(const FileReport &report) {
    const bool checked = report.checked();
    json object = json::object();
    for (size_t f = 0; f < sonara_vocabulary::RECORD_FIELD_COUNT; ++f) {
        const auto &word = RECORD_FIELDS[f];
        if (!checked && !word.on_error) continue;
        if (word.type == FieldType::slots) {
            json slots = json::array();
            for (const SlotReport &slot : report.slots) slots.push_back(slot_object(slot));
            object[word.json] = slots;
        } else if (word.type == FieldType::details) {
            if (report.evidence) object[word.json] = details_object(*report.evidence);
        } else {
            const FieldView field = report.view(f);
            if (field.present) put(object, word.json, value_of(field));
        }
    }
    // The path is written by hand: its bytes need not be UTF-8, and each stray byte is kept as
    // an escape that reads back into it. Everything else outside ASCII is written escaped.
    const std::string rest = object.dump(-1, ' ', true, json::error_handler_t::replace);
    std::string line = "{\"schema\":";
    line.append(std::to_string(sonara_vocabulary::RESULTS_SCHEMA)).append(",\"path\":");
    line.append(report.path_known ? json_string(report.path) : std::string("null"));  // null: bytes without a name
    if (rest.size() > 2) {
        line.append(",").append(rest, 1, std::string::npos);
    } else {
        line.append("}");
    }
    line.push_back('\n');
    return line;
}

}  // namespace sonara_archive
