// SPDX-License-Identifier: Apache-2.0
// A small JSON text read into plain containers, for the engine's own inputs (a policy). Unlike a
// nlohmann document, whose destructor allocates, releasing one allocates nothing, so running out
// of memory while it is read unwinds cleanly instead of ending the process.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sonara_archive {

struct JsonValue {
    enum class Kind { null, boolean, number, text, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    double number = 0.0;
    std::string text;
    std::vector<std::string> keys;   // an object's keys, in the order written (repeats kept)
    std::vector<JsonValue> values;   // an array's items, or the values of an object's keys

    // The value of an object's first key named key, or null.
    const JsonValue *find(const std::string &key) const;
    // "a number", "an object", ...: for a refusal.
    const char *kind_text() const;
};

// Reads text (one JSON value, nesting at most max_depth arrays and objects): true, or false with
// why.
bool read_json(const std::string &text, size_t max_depth, JsonValue &out, std::string &why);

}  // namespace sonara_archive
