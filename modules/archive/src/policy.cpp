// SPDX-License-Identifier: Apache-2.0
#include "policy.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "escape.h"
#include "json_tree.h"
#include "sonara_vocabulary.h"

namespace sonara_archive {

// The presets' texts, embedded at build time from config/policies/ (policy_presets.cpp).
struct PresetText {
    // The name load_policy looks up when its argument holds no '/' and does not end in .json; text
    // is handed to parse_policy with that name as its source.
    const char *name;
    const char *text;
};
// Read from index 0 up to POLICY_PRESET_COUNT, so presets are listed in array order and the first
// one whose name matches is the one used.
extern const PresetText POLICY_PRESETS[];
extern const size_t POLICY_PRESET_COUNT;

namespace {

using Kind = JsonValue::Kind;

// Deeper than this, a text is no policy.
constexpr size_t MAX_DEPTH = 8;

// A value a rule can limit: its name carries its unit's word, so a limit written in another
// unit names no field and is refused.
struct Limitable {
    std::string name;
    const char *unit;  // as the schema table writes it; null: a count or a share
    // True for the four HEADER_VALUES entries: judge_policy then reads the WAV header for the
    // rule, not the channels' evidence.
    bool header;
    // The field's index in DETAIL_FIELDS, passed on to ChannelEvidence::view; 0 and unread for a
    // header value.
    size_t detail;
};

// The header values a rule can limit, read from the header of the WAV judged.
constexpr const char *HEADER_VALUES[][2] = {
    {"duration_seconds", "s"}, {"sample_rate_hz", "Hz"}, {"channels", nullptr}, {"bits_per_sample", nullptr}};

// What names a policy given as its text, in a refusal.
constexpr const char *INLINE_SOURCE = "text";

// Evidence every record whose samples were decoded carries; the fields after these are measured
// only when asked (--evidence).
constexpr const char *ALWAYS_MEASURED[] = {"peak_dbfs", "rms_dbfs", "dc_offset", "clipped_samples", "speech_seconds"};

// The word a unit of the schema table takes at the end of a field's name.
const char *unit_word(const char *unit) {
    // A count or a share has no unit, so it has no word: stem keeps its whole name and
    // unknown_field never suggests it.
    if (unit == nullptr) return nullptr;
    // A unit missing from this map also gives null, so its fields are treated like counts when a
    // misnamed rule is explained.
    static const std::map<std::string, const char *> words = {
        {"s", "seconds"}, {"dBFS", "dbfs"}, {"dB", "db"},   {"LUFS", "lufs"},
        {"LU", "lu"},     {"dBTP", "dbtp"}, {"Hz", "hz"}};
    const auto found = words.find(unit);
    return found == words.end() ? nullptr : found->second;
}

// Built once, on the first call: the header values first, then the detail fields in table order.
// That order is the order of the names listed in unknown_field's refusal.
const std::vector<Limitable> &limitables() {
    static const std::vector<Limitable> all = [] {
        std::vector<Limitable> values;
        for (const auto &header : HEADER_VALUES) values.push_back({header[0], header[1], true, 0});
        for (size_t k = 0; k < sonara_vocabulary::DETAIL_FIELD_COUNT; ++k) {
            const auto &field = sonara_vocabulary::DETAIL_FIELDS[k];
            values.push_back({field.name, field.unit, false, k});
        }
        return values;
    }();
    return all;
}

// True only for an evidence field outside ALWAYS_MEASURED. parse sets Policy::needs_measures when
// any rule limits such a field, so that the run measures it.
bool needs_measures(const Limitable &value) {
    if (value.header) return false;
    for (const char *name : ALWAYS_MEASURED) {
        if (value.name == name) return false;
    }
    return true;
}

// The name without its unit's word, when it has one ("duration" of "duration_seconds").
std::string stem(const Limitable &value) {
    const char *word = unit_word(value.unit);
    if (word == nullptr) return value.name;
    const std::string suffix = std::string("_") + word;
    const std::string &name = value.name;
    // The suffix must be strictly shorter than the name. For "duration_seconds" (16 characters)
    // and "_seconds" (8), characters 8 to 15 match, so the stem is "duration".
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return name.substr(0, name.size() - suffix.size());
    }
    return name;
}

// Why a rule names no value: a known value in another unit, or none at all.
std::string unknown_field(const std::string &rule, const std::string &prefix, const std::string &field) {
    // The value whose name, less its unit, begins the field the longest way ("speech_level" of
    // "speech_level_db", not "speech").
    const Limitable *meant = nullptr;
    // Starts empty, so the first base that matches replaces it; afterwards only a strictly longer
    // base does, and on a tie the earlier value in limitables() is kept.
    std::string meant_base;
    for (const Limitable &value : limitables()) {
        const std::string base = stem(value);
        // A value whose name keeps no unit word cannot be the meant one: it is only listed in the
        // refusal below.
        if (base == value.name) continue;  // no unit in its name
        // Either the field is the bare stem or the stem followed by '_'. "duration_ms" matches
        // "duration", so the refusal reads "duration is limited in seconds: min_duration_seconds".
        if ((field == base || field.compare(0, base.size() + 1, base + "_") == 0) && base.size() > meant_base.size()) {
            meant = &value;
            meant_base = base;
        }
    }
    if (meant != nullptr) {
        // Only "s" is spelled out as "seconds"; every other unit is shown as the schema table
        // writes it, for example "dBFS".
        const std::string unit = std::strcmp(meant->unit, "s") == 0 ? "seconds" : meant->unit;
        return "rule " + rule + ": " + meant_base + " is limited in " + unit + ": " + prefix + meant->name;
    }
    std::string names;
    // With no likely match, every limitable name is listed, comma-separated, in limitables()
    // order.
    for (const Limitable &value : limitables()) names += (names.empty() ? "" : ", ") + value.name;
    return "rule " + rule + ": no value named " + field + " (min_ or max_ of: " + names + ")";
}

// The shortest text that reads back as exactly value.
std::string exact(double value) {
    // std::to_chars with no precision writes the shortest form that reads back to the same double;
    // parse uses it for the canonical text, so reading that text back gives the same limits bit
    // for bit.
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}

std::string number(double value) {
    // Six significant digits for messages only: 0.333333333 is shown as "0.333333", which may not
    // read back as the same value.
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// A type of its own, so parse_policy catches only refusals of the policy's content; every other
// exception leaves parse_policy.
class Refusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A rule's value is either a bare number or an object {"limit": NUMBER, "channels":
// "every"|"any"}; both end up in the same PolicyLimit.
PolicyLimit parse_rule(const std::string &rule, const JsonValue &value) {
    PolicyLimit limit;
    limit.rule = rule;
    const std::string shown = escape_control(rule);  // a refusal is written to a terminal
    // rfind at position 0 matches only at the start: a prefix test.
    const bool min = rule.rfind("min_", 0) == 0;
    const bool max = rule.rfind("max_", 0) == 0;
    if (!min && !max) throw Refusal("rule " + shown + ": a rule's name begins with min_ or max_");
    limit.minimum = min;
    // Both prefixes are four characters long, so the field is what follows either one.
    limit.field = rule.substr(4);
    const std::string prefix = rule.substr(0, 4);
    const Limitable *target = nullptr;
    // The scan runs through the whole list, so if two values shared a name the last one would be
    // kept.
    for (const Limitable &known : limitables()) {
        if (known.name == limit.field) target = &known;
    }
    // Escaped before it enters the message, just as the rule's name was above.
    if (target == nullptr) throw Refusal(unknown_field(shown, prefix, escape_control(limit.field)));
    limit.header = target->header;
    limit.detail = target->detail;
    const JsonValue *number_value = &value;
    if (value.kind == Kind::object) {
        for (size_t k = 0; k < value.keys.size(); ++k) {
            const std::string &key = value.keys[k];
            const JsonValue &member = value.values[k];
            // "limit" is read after the loop, so it may come before or after "channels".
            if (key == "limit") continue;
            if (key != "channels") throw Refusal("rule " + shown + ": unknown key \"" + escape_control(key) + "\" (limit, channels)");
            // A header value is one number per file, so a channels mode on it is refused.
            if (limit.header) throw Refusal("rule " + shown + ": a header value has no channels to count");
            if (member.kind != Kind::text || (member.text != "every" && member.text != "any")) {
                throw Refusal("rule " + shown + ": channels must be \"every\" or \"any\"");
            }
            // Without a "channels" key any_channel stays false: every channel must hold the limit.
            limit.any_channel = member.text == "any";
        }
        number_value = value.find("limit");
        if (number_value == nullptr) throw Refusal("rule " + shown + ": no \"limit\"");
    }
    if (number_value->kind != Kind::number) {
        throw Refusal("rule " + shown + ": the limit must be a number, not " + number_value->kind_text());
    }
    limit.limit = number_value->number;
    // NaN and the infinities are refused here; a NaN limit would make holds false for every value.
    if (!std::isfinite(limit.limit)) throw Refusal("rule " + shown + ": the limit must be finite");
    return limit;
}

// Unnamed, a policy is named after its file: "gate" for "rules/gate.json".
std::string default_name(const std::string &source) {
    // With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole source is kept:
    // "gate.json" gives "gate".
    std::string name = source.substr(source.rfind('/') + 1);
    // The name must be longer than ".json", so a file named just ".json" keeps its name.
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) name.resize(name.size() - 5);
    return name;
}

// default_name stands as the policy's name unless the text gives "name"; any key other than the
// five listed is refused.
Policy parse(const JsonValue &document, const std::string &default_name) {
    if (document.kind != Kind::object) throw Refusal("a policy is a JSON object");
    Policy policy;
    policy.name = default_name;
    for (size_t k = 0; k < document.keys.size(); ++k) {
        const std::string &key = document.keys[k];
        const JsonValue &value = document.values[k];
        // If find(key) answers with a member other than the k-th, another member carries the same
        // key.
        if (document.find(key) != &value) throw Refusal("\"" + escape_control(key) + "\" is given twice");
        if (key == "name") {
            // An empty name is refused as well as a name that is not text.
            if (value.kind != Kind::text || value.text.empty()) throw Refusal("name must be a text");
            policy.name = value.text;
        } else if (key == "comment") {
            // The writer's notes, not judged.
        } else if (key == "strict") {
            // false leaves strict_rules as they are; the canonical text then writes "strict":
            // false whatever they hold.
            if (value.kind == Kind::boolean) {
                policy.strict = value.boolean;
            } else if (value.kind == Kind::object) {
                // The object form turns strict on; an empty object {} keeps StrictRules' own
                // max_clipped.
                policy.strict = true;
                for (size_t m = 0; m < value.keys.size(); ++m) {
                    const JsonValue &share = value.values[m];
                    if (value.keys[m] != "max_clipped") {
                        throw Refusal("strict: unknown key \"" + escape_control(value.keys[m]) + "\" (max_clipped)");
                    }
                    // Written as a negated range test, so a NaN share is refused too.
                    if (share.kind != Kind::number || !(share.number >= 0.0 && share.number <= 1.0)) {
                        throw Refusal("strict: max_clipped must be a share from 0 to 1");
                    }
                    policy.strict_rules.max_clipped = share.number;
                }
            } else {
                throw Refusal(std::string("strict must be true, false or {\"max_clipped\": SHARE}, not ") +
                              value.kind_text());
            }
        } else if (key == "allow_duplicates") {
            if (value.kind != Kind::boolean) {
                throw Refusal(std::string("allow_duplicates must be a boolean, not ") + value.kind_text());
            }
            policy.allow_duplicates = value.boolean;
        } else if (key == "rules") {
            if (value.kind != Kind::object) throw Refusal("rules must be an object of min_/max_ rules");
            for (size_t r = 0; r < value.keys.size(); ++r) {
                if (value.find(value.keys[r]) != &value.values[r]) {
                    throw Refusal("rule " + escape_control(value.keys[r]) + " is given twice");
                }
                // Limits keep their written order, which is the order judge_policy gives its
                // reasons in.
                policy.limits.push_back(parse_rule(value.keys[r], value.values[r]));
            }
        } else {
            throw Refusal("unknown key \"" + escape_control(key) + "\" (name, comment, strict, allow_duplicates, rules)");
        }
    }
    // A minimum above a maximum on the same field can never hold: min_channels 2 with max_channels
    // 1 is refused as "rule min_channels: 2 is above max_channels 1". Equal limits are allowed.
    for (const PolicyLimit &low : policy.limits) {
        if (!low.minimum) continue;
        for (const PolicyLimit &high : policy.limits) {
            if (!high.minimum && high.field == low.field && low.limit > high.limit) {
                throw Refusal("rule " + low.rule + ": " + number(low.limit) + " is above " + high.rule + " " +
                              number(high.limit));
            }
        }
    }
    // The canonical text is itself a policy that reads back as this one, rules in their order.
    std::string rules;
    // Each rule is written in its object form, and an evidence rule always with its channels mode,
    // so 3, {"limit": 3} and {"limit": 3, "channels": "every"} all give one text; "comment" never
    // enters it.
    for (const PolicyLimit &limit : policy.limits) {
        rules += (rules.empty() ? "" : ", ") + json_string(limit.rule) + ": {\"limit\": " + exact(limit.limit) +
                 (limit.header ? std::string() : limit.any_channel ? ", \"channels\": \"any\"" : ", \"channels\": \"every\"") +
                 "}";
        for (const Limitable &known : limitables()) {
            // Turns needs_measures on when the rule's field is measured only on request; it never
            // turns it off.
            if (known.name == limit.field && needs_measures(known)) policy.needs_measures = true;
        }
    }
    // The name is always written, the default one included, and strict always takes its object
    // form, so true and {"max_clipped": X}, with X the default, give the same key.
    const std::string canonical =
        "{\"name\": " + json_string(policy.name) + ", \"strict\": " +
        (policy.strict ? "{\"max_clipped\": " + exact(policy.strict_rules.max_clipped) + "}" : std::string("false")) +
        ", \"allow_duplicates\": " + (policy.allow_duplicates ? "true" : "false") + ", \"rules\": {" + rules + "}}";
    policy.canonical = canonical;
    return policy;
}

// A header value of the WAV judged; nullopt when the header did not give it.
std::optional<double> header_value(const std::string &field, const SonaraWavFormat *header) {
    // No header, or one without a format, makes every header rule fail as "not measured".
    if (header == nullptr || !header->has_format) return std::nullopt;
    if (field == "duration_seconds") {
        // The duration also needs a usable head and a finite value.
        if (!header->head_usable || !std::isfinite(header->duration)) return std::nullopt;
        return header->duration;
    }
    if (field == "sample_rate_hz") return header->sample_rate;
    if (field == "channels") return header->channels;
    if (field == "bits_per_sample") return header->bits_per_sample;
    // parse_rule sets header only for the four names above, so judge_policy does not reach this
    // line.
    return std::nullopt;
}

// An absent or null field, a real that is not finite, or a field of another type is nullopt, which
// the rule reports as not measured.
std::optional<double> channel_value(const ChannelEvidence &channel, size_t detail) {
    const FieldView view = channel.view(detail);
    if (!view.present || view.null) return std::nullopt;
    switch (view.type) {
    case sonara_vocabulary::FieldType::real:
        return std::isfinite(view.real) ? std::optional<double>(view.real) : std::nullopt;
    case sonara_vocabulary::FieldType::count: return static_cast<double>(view.count);
    case sonara_vocabulary::FieldType::integer: return static_cast<double>(view.integer);
    default: return std::nullopt;
    }
}

// Both bounds are inclusive: min 0.5 holds for 0.5.
bool holds(const PolicyLimit &limit, double value) {
    return limit.minimum ? value >= limit.limit : value <= limit.limit;
}

std::string bound(const PolicyLimit &limit) {
    return std::string(limit.minimum ? "min " : "max ") + number(limit.limit);
}

// "duration_seconds 0.31 < min 0.5", or, for a value not measured, "... not measured (min 0.5)".
std::string failure(const PolicyLimit &limit, const std::optional<double> &value) {
    // A missing value fails the rule with its own wording instead of a comparison.
    if (!value) return limit.field + " not measured (" + bound(limit) + ")";
    return limit.field + " " + number(*value) + (limit.minimum ? " < " : " > ") + bound(limit);
}

// Appends to reasons, so reasons already there, the strict ones for instance, stay first.
void judge_channels(const PolicyLimit &limit, const FileReport &report, std::vector<std::string> &reasons) {
    const std::vector<ChannelEvidence> none;
    // none lives for the whole call, so the reference stays valid when the record has no evidence.
    const std::vector<ChannelEvidence> &channels = report.evidence ? report.evidence->channels : none;
    // No evidence at all fails the rule once, not once per channel.
    if (channels.empty()) {
        reasons.push_back(failure(limit, std::nullopt));
        return;
    }
    // Every mode: each failing channel gives its own reason, numbered from 1, and a channel that
    // lacks the value fails too.
    if (!limit.any_channel) {
        for (size_t c = 0; c < channels.size(); ++c) {
            const std::optional<double> value = channel_value(channels[c], limit.detail);
            if (!value || !holds(limit, *value)) {
                reasons.push_back("channel " + std::to_string(c + 1) + ": " + failure(limit, value));
            }
        }
        return;
    }
    // One channel holding the limit is enough; else the best channel's value is the one named.
    std::optional<double> best;
    for (const ChannelEvidence &channel : channels) {
        const std::optional<double> value = channel_value(channel, limit.detail);
        if (!value) continue;
        if (holds(limit, *value)) return;
        if (!best || (limit.minimum ? *value > *best : *value < *best)) best = value;
    }
    reasons.push_back(best ? failure(limit, best) + " in every channel"
                           : limit.field + " not measured in any channel (" + bound(limit) + ")");
}

}  // namespace

std::vector<std::string> policy_preset_names() {
    std::vector<std::string> names;
    for (size_t k = 0; k < POLICY_PRESET_COUNT; ++k) names.emplace_back(POLICY_PRESETS[k].name);
    return names;
}

const char *policy_preset_text(const std::string &name) {
    for (size_t k = 0; k < POLICY_PRESET_COUNT; ++k) {
        if (name == POLICY_PRESETS[k].name) return POLICY_PRESETS[k].text;
    }
    return nullptr;
}

// Never lets a Refusal out: a refusal or a syntax error is written to why and nullopt returned.
// MAX_DEPTH limits how deeply the text may nest.
std::optional<Policy> parse_policy(const std::string &text, const std::string &source, std::string &why) {
    try {
        // Rules are judged (and their reasons given) in the order written.
        JsonValue document;
        std::string syntax;
        if (!read_json(text, MAX_DEPTH, document, syntax)) {
            why = "policy " + escape_control(source) + ": not JSON: " + syntax;
            return std::nullopt;
        }
        // A text given inline is named "policy"; a file or preset is named after its source,
        // "rules/gate.json" as "gate".
        return parse(document, source == INLINE_SOURCE ? "policy" : default_name(source));
    } catch (const Refusal &refusal) {
        why = "policy " + escape_control(source) + ": " + refusal.what();
    }
    return std::nullopt;
}

std::optional<Policy> load_policy(const std::string &file_or_preset, std::string &why) {
    // The first character after leading whitespace decides: '{' means the argument is itself the
    // policy's text. An empty or blank argument finds none and falls to the preset lookup, which
    // refuses it with the presets' names.
    const size_t first = file_or_preset.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && file_or_preset[first] == '{') {
        return parse_policy(file_or_preset, INLINE_SOURCE, why);
    }
    // "gate" is a preset, "./gate" and "gate.json" are files; a bare ".json" (size 5) counts as a
    // file too.
    const bool file = file_or_preset.find('/') != std::string::npos ||
                      (file_or_preset.size() >= 5 && file_or_preset.compare(file_or_preset.size() - 5, 5, ".json") == 0);
    if (!file) {
        const char *text = policy_preset_text(file_or_preset);
        if (text == nullptr) {
            std::string names;
            for (const std::string &name : policy_preset_names()) names += (names.empty() ? "" : ", ") + name;
            why = "no policy preset named " + escape_control(file_or_preset) + " (presets: " + names +
                  "; a policy file's name holds a '/' or ends in .json)";
            return std::nullopt;
        }
        return parse_policy(text, file_or_preset, why);
    }
    std::ifstream in(file_or_preset, std::ios::binary);
    std::ostringstream text;
    // An open or read failure is reported with the errno message; the text is read whole, as
    // bytes.
    if (!in || !(text << in.rdbuf())) {
        why = "policy " + escape_control(file_or_preset) + ": cannot be read (" + std::strerror(errno) + ")";
        return std::nullopt;
    }
    return parse_policy(text.str(), file_or_preset, why);
}

// Strict reasons come first, then each rule's in written order; unread is reported only when
// strict is on.
void judge_policy(const Policy &policy, FileReport &report, const SonaraWavFormat *header,
                  const std::string &unread) {
    std::vector<std::string> reasons;
    if (policy.strict) {
        reasons = judge_strictly(report, header, policy.strict_rules).reasons;
        if (!unread.empty()) reasons.push_back("header: not read (" + unread + ")");
    }
    for (const PolicyLimit &limit : policy.limits) {
        if (limit.header) {
            const std::optional<double> value = header_value(limit.field, header);
            // A header rule fails when the header did not give the value or the value breaks the
            // limit.
            if (!value || !holds(limit, *value)) reasons.push_back(failure(limit, value));
        } else {
            judge_channels(limit, report, reasons);
        }
    }
    report.policy_name = policy.name;
    // Passed exactly when no reason was found; this overwrites any earlier policy verdict on the
    // record.
    report.policy_passed = reasons.empty();
    report.policy_reasons = std::move(reasons);
}

// Must run after judge_policy: a record never judged by policy (policy_passed absent) or outside
// any group is left alone, as is every record when duplicates are allowed.
void judge_duplicate(const Policy &policy, FileReport &report) {
    if (policy.allow_duplicates || !report.policy_passed.present() || !report.duplicate_group.has_value()) return;
    // The group's first file (its path names the group) is the one kept; the others are copies of it.
    if (report.path_known && report.duplicate_group.value() == report.path) return;
    std::string reason = "duplicate of group " + report.duplicate_group.value();
    if (report.duplicate_kind.has_value()) reason += " (" + report.duplicate_kind.value() + ")";
    report.policy_reasons.edit().push_back(std::move(reason));
    // The reason is appended to the earlier ones, so a record that had already failed gets one
    // reason more.
    report.policy_passed = false;
}

}  // namespace sonara_archive
