// SPDX-License-Identifier: Apache-2.0
#include "record_json.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "output.h"
#include "sonara_vocabulary.h"

namespace sonara_archive {
namespace {

using json = nlohmann::json;
using sonara_vocabulary::DETAIL_FIELDS;
using sonara_vocabulary::RECORD_FIELDS;

// The member at a field's JSON name ("group.member" inside a nested object), or null.
const json *member(const json &object, const char *name) {
    // Only the first dot splits: "a.b.c" looks for "b.c" inside "a". A group that is not an object
    // answers null.
    const char *dot = std::strchr(name, '.');
    if (dot == nullptr) {
        const auto found = object.find(name);
        return found != object.end() ? &*found : nullptr;
    }
    const auto group = object.find(std::string(name, dot));
    if (group == object.end() || !group->is_object()) return nullptr;
    const auto found = group->find(dot + 1);
    return found != group->end() ? &*found : nullptr;
}

// Reads value into field by the field's C++ type; a JSON null makes the field null.
struct Reader {
    const json *value = nullptr;
    bool ok = true;

    // Types are checked first: bool needs a boolean, double any number, an integral type an
    // integer (2.0 is refused), a string a string, and any other type an array whose items are all
    // strings.
    template <class T>
    void operator()(size_t, FieldValue<T> &field) {
        if (value->is_null()) {
            field.set_null();
            return;
        }
        if constexpr (std::is_same_v<T, bool>) {
            ok = value->is_boolean();
        } else if constexpr (std::is_same_v<T, double>) {
            ok = value->is_number();
        } else if constexpr (std::is_integral_v<T>) {
            ok = value->is_number_integer();
        } else if constexpr (std::is_same_v<T, std::string>) {
            ok = value->is_string();
        } else {
            ok = value->is_array();
            if (ok) {
                for (const json &item : *value) ok = ok && item.is_string();
            }
        }
        // On a mismatch the field keeps its value and ok is false.
        if (ok) field = value->get<T>();
    }
};

template <class Fields>
bool read_field(Fields &fields, size_t index, const json *value) {
    bool ok = true;
    // each visits every field; only the one at index is read, and ok stays true when no field has
    // that index.
    fields.each([&](size_t at, auto &field) {
        if (at != index) return;
        Reader reader{value};
        reader(at, field);
        ok = reader.ok;
    });
    return ok;
}

// A null value means a special number: no "special" member is a slot not evaluated (0.0), "inf"
// and "-inf" are the infinities, and any other name reads as NaN.
double real_or_special(const json &slot) {
    const json &value = slot.at("value");
    if (!value.is_null()) return value.get<double>();
    const auto special = slot.find("special");
    if (special == slot.end()) return 0.0;  // not evaluated
    const std::string name = special->get<std::string>();
    if (name == "inf") return std::numeric_limits<double>::infinity();
    if (name == "-inf") return -std::numeric_limits<double>::infinity();
    return std::numeric_limits<double>::quiet_NaN();
}

// The inverse of slot_state_text for states 0 to 2; any other text gives -1.
int32_t slot_state_code(const std::string &text) {
    for (int32_t state = 0; state <= 2; ++state) {
        if (text == slot_state_text(state)) return state;
    }
    return -1;
}

void read_slots(const json &slots, FileReport &report) {
    for (const json &object : slots) {
        SlotReport slot;
        slot.name = object.at("name").get<std::string>();
        slot.enabled = object.at("enabled").get<bool>();
        slot.state = slot_state_code(object.at("state").get<std::string>());
        slot.value = real_or_special(object);
        const auto channels = object.find("channels");
        if (channels != object.end()) {
            slot.has_channels = true;
            for (const json &value : *channels) {
                // A null channel value reads back as NaN.
                slot.channels.push_back(value.is_null() ? std::numeric_limits<double>::quiet_NaN() : value.get<double>());
            }
        }
        report.slots.push_back(std::move(slot));
    }
}

bool read_details(const json &details, FileReport &report) {
    Evidence evidence;
    const json &channels = details.at("channels");
    const auto segments = details.find("segments");
    // The mere presence of "segments" marks them as asked for, even where a channel's entry is
    // null.
    evidence.segments = segments != details.end();
    for (size_t c = 0; c < channels.size(); ++c) {
        ChannelEvidence channel;
        for (size_t f = 0; f < sonara_vocabulary::DETAIL_FIELD_COUNT; ++f) {
            const json *value = member(channels[c], DETAIL_FIELDS[f].name);
            if (value != nullptr && !read_field(channel, f, value)) return false;
        }
        // A channel past the end of the list, or with a null entry, keeps segments unset; each run
        // is read as [start, end].
        if (evidence.segments && c < segments->size() && !(*segments)[c].is_null()) {
            channel.segments.emplace();
            for (const json &run : (*segments)[c]) channel.segments->emplace_back(run.at(0).get<double>(), run.at(1).get<double>());
        }
        evidence.channels.push_back(std::move(channel));
    }
    report.evidence = std::move(evidence);
    return true;
}

}  // namespace

bool record_from_json(const std::string &text, FileReport &report, std::string &why) {
    try {
        const json object = json::parse(text);
        // A missing "schema" reads as -1, so it never matches.
        if (!object.is_object() || object.value("schema", -1) != sonara_vocabulary::RESULTS_SCHEMA) {
            why = "not a record of results schema " + std::to_string(sonara_vocabulary::RESULTS_SCHEMA);
            return false;
        }
        // Fields are read in table order; an absent field is skipped and keeps its default.
        for (size_t f = 0; f < sonara_vocabulary::RECORD_FIELD_COUNT; ++f) {
            const auto &word = RECORD_FIELDS[f];
            const json *value = member(object, word.json);
            if (value == nullptr) continue;
            if (word.type == sonara_vocabulary::FieldType::slots) {
                read_slots(*value, report);
            } else if (word.type == sonara_vocabulary::FieldType::details) {
                if (!read_details(*value, report)) {
                    why = "details of another shape";
                    return false;
                }
            } else if (!read_field(report, f, value)) {
                why = std::string("field ") + word.name + " is not of its type";
                return false;
            }
        }
        for (const SlotReport &slot : report.slots) {
            // The duration slot's value fills audio_seconds when the slot was evaluated and its
            // value is finite; with two such slots the later wins.
            if (slot.name == "duration" && slot.state != 0 && std::isfinite(slot.value)) report.audio_seconds = slot.value;
        }
        return true;
    } catch (const std::exception &error) {
        why = std::string("not a record: ") + error.what();
        return false;
    }
}

// Does nothing unless the record is pending. A fresh record is read from the stored text and then
// given the identity, bytes and reused flag, which the stored JSON does not hold; its
// parse_pending is false, so a second call does nothing.
void complete_stored(FileReport &report) {
    if (!report.parse_pending) return;
    FileReport full;
    full.path = report.path;
    std::string why;
    if (!record_from_json(report.stored_jsonl, full, why)) {
        // A stored record that cannot be read becomes an unchecked record naming why.
        full = FileReport::unchecked(report.path, "the stored record can't be read (" + why + "): check it again with --no-reuse");
    }
    full.identity = report.identity;
    full.reused = true;
    full.bytes = report.bytes;
    report = std::move(full);
}

}  // namespace sonara_archive
