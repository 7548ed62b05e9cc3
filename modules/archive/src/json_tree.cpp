// SPDX-License-Identifier: Apache-2.0
#include "json_tree.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace sonara_archive {
namespace {

// Builds the tree from the parser's events; only the path from the root to the value being
// read is open, so the pointers held stay valid while siblings are added below it.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    // max_depth bounds how many arrays and objects may be open at once.
    TreeBuilder(JsonValue &root, size_t max_depth) : root_(root), max_depth_(max_depth) {}

    // add never returns null, so this always continues the parse.
    bool null() override { return add(JsonValue::Kind::null) != nullptr; }
    bool boolean(bool value) override {
        add(JsonValue::Kind::boolean)->boolean = value;
        return true;
    }
    // Integers become doubles, so values past 2^53 lose precision: 9007199254740993 reads as
    // 9007199254740992.
    bool number_integer(number_integer_t value) override { return number(static_cast<double>(value)); }
    bool number_unsigned(number_unsigned_t value) override { return number(static_cast<double>(value)); }
    bool number_float(number_float_t value, const string_t &) override { return number(value); }
    bool string(string_t &value) override {
        add(JsonValue::Kind::text)->text = std::move(value);
        return true;
    }
    bool binary(binary_t &) override { return add(JsonValue::Kind::null) != nullptr; }
    bool start_object(std::size_t) override { return open(JsonValue::Kind::object); }
    bool start_array(std::size_t) override { return open(JsonValue::Kind::array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t &name) override {
        key_ = std::move(name);
        return true;
    }
    // Returning false stops the parse, and sax_parse then returns false.
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &error) override {
        // Without the parser's "[json.exception.parse_error.101] " tag.
        error_ = error.what();
        const size_t tag = error_.find("] ");
        if (tag != std::string::npos) error_.erase(0, tag + 2);
        return false;
    }

    const std::string &error() const { return error_; }

private:
    // With nothing open, the value is the root. Otherwise it is appended to the innermost open
    // container, and an object's pending key is moved in so keys[k] names values[k]. Growing
    // parent.values may move earlier siblings, but those are closed and no longer pointed to.
    JsonValue *add(JsonValue::Kind kind) {
        JsonValue *value = &root_;
        if (!open_.empty()) {
            JsonValue &parent = *open_.back();
            if (parent.kind == JsonValue::Kind::object) parent.keys.push_back(std::move(key_));
            parent.values.emplace_back();
            value = &parent.values.back();
        }
        value->kind = kind;
        return value;
    }
    bool number(double value) {
        add(JsonValue::Kind::number)->number = value;
        return true;
    }
    bool open(JsonValue::Kind kind) {
        // With max_depth 2, [[1]] is read but [[[1]]] fails at its third open.
        if (open_.size() >= max_depth_) {
            error_ = "nested deeper than " + std::to_string(max_depth_) + " levels";
            return false;
        }
        JsonValue *value = add(kind);
        open_.push_back(value);
        return true;
    }
    bool close() {
        // The parser reports only balanced ends, so open_ is never empty here.
        open_.pop_back();
        return true;
    }

    JsonValue &root_;
    size_t max_depth_;
    std::vector<JsonValue *> open_;
    std::string key_;
    std::string error_;
};

}  // namespace

// A linear search in which the first of duplicate keys wins.
const JsonValue *JsonValue::find(const std::string &key) const {
    for (size_t k = 0; k < keys.size(); ++k) {
        if (keys[k] == key) return &values[k];
    }
    return nullptr;
}

const char *JsonValue::kind_text() const {
    switch (kind) {
    case Kind::boolean: return "a boolean";
    case Kind::number: return "a number";
    case Kind::text: return "a text";
    case Kind::array: return "a list";
    case Kind::object: return "an object";
    default: return "null";
    }
}

bool read_json(const std::string &text, size_t max_depth, JsonValue &out, std::string &why) {
    out = JsonValue{};
    TreeBuilder builder(out, max_depth);
    // strict parsing makes text left after the value an error.
    if (nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true)) return true;
    // A generic reason is used when the parse stopped without any event recording a text.
    why = builder.error().empty() ? std::string("parsing stopped") : builder.error();
    return false;
}

}  // namespace sonara_archive
