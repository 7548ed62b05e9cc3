// SPDX-License-Identifier: Apache-2.0
#include "range_truncation.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace sonara_archive {
namespace {

// The range entries, and the policy rule that takes the same value in real units (none for the
// length, which no rule limits).
constexpr const char *RANGES[][2] = {{"duration", "duration_seconds"},
                                     {"sample_rate", "sample_rate_hz"},
                                     {"channels", "channels"},
                                     {"depth", "bits_per_sample"},
                                     {"length", nullptr}};

// The numbers written as an entry's "min" or "max", in the order written.
struct Bound {
    // The top-level member the bound was written in, for example "duration".
    std::string entry;
    bool minimum;
    double value;
};

// Collects each number written directly as "min" or "max" inside a top-level member: {"duration":
// {"min": 0.5}} gives {"duration", true, 0.5}. A bound written as text, or nested deeper, is not
// collected.
class WrittenBounds : public nlohmann::json_sax<nlohmann::json> {
public:
    std::vector<Bound> bounds;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t value) override { return number(static_cast<double>(value)); }
    bool number_unsigned(number_unsigned_t value) override { return number(static_cast<double>(value)); }
    bool number_float(number_float_t value, const string_t &) override { return number(value); }
    bool string(string_t &) override { return true; }
    bool binary(binary_t &) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t &name) override {
        // Depth 1 is inside the top-level object, so its keys name the member; depth 2 keys are
        // the member's own, such as "min".
        if (depth_ == 1) member_ = name;
        if (depth_ == 2) key_ = name;
        return true;
    }
    // Returning false stops the parse, and sax_parse then returns false.
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override {
        return false;
    }

private:
    bool number(double value) {
        // key_ still names the most recent depth-2 key, so a number is taken only as that key's
        // own value.
        if (depth_ == 2 && (key_ == "min" || key_ == "max")) bounds.push_back({member_, key_ == "min", value});
        return true;
    }
    bool open() {
        ++depth_;
        // Entering a depth-2 container clears the last key, so a number inside a top-level array
        // is not taken for the previous member's bound.
        if (depth_ == 2) key_.clear();
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    int depth_ = 0;
    std::string member_;
    std::string key_;
};

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

}  // namespace

std::vector<std::string> range_truncation_warnings(const std::string &configuration_text,
                                                   const std::function<bool(const char *, SonaraLimit *)> &limit) {
    std::vector<std::string> warnings;
    WrittenBounds written;
    // Events, not a document: a document's destructor allocates, and one that runs out of
    // memory while an exception unwinds ends the process.
    if (!nlohmann::json::sax_parse(configuration_text, &written, nlohmann::json::input_format_t::json, false)) {
        // A text that does not parse gives no warnings.
        return warnings;
    }
    for (const auto &range : RANGES) {
        SonaraLimit judged{};
        // An entry the session does not report, or one that is no range, is skipped.
        if (!limit(range[0], &judged) || !judged.range) continue;
        for (const Bound &bound : written.bounds) {
            if (bound.entry != range[0]) continue;
            const double read = bound.minimum ? judged.minimum : judged.maximum;
            // Compared exactly: 1 written and 1 read passes silently; 0.5 written and 0 read warns
            // "duration.min is written 0.5 but the library reads 0", and adds the rule
            // min_duration_seconds as the way to limit it in real units.
            if (bound.value == read) continue;
            const char *side = bound.minimum ? "min" : "max";
            std::string text = "configuration: " + bound.entry + "." + side + " is written " + number(bound.value) +
                               " but the library reads " + number(read) + " (its ranges take whole numbers)";
            if (range[1] != nullptr) {
                // The length entry has no rule in real units, so its warning ends before this
                // hint.
                text += "; for a limit in real units use the policy rule " + std::string(side) + "_" + range[1];
            }
            warnings.push_back(std::move(text));
        }
    }
    return warnings;
}

std::string configuration_text_of(const std::string &configuration, const std::string &text) {
    if (configuration.empty()) return text;
    std::error_code error;
    // Given an error_code, is_directory does not throw; on an error it answers false and the path
    // is read as a file.
    const std::string file = std::filesystem::is_directory(configuration, error)
                                 ? configuration + "/cv_configuration.json"
                                 : configuration;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    // An unreadable file gives empty text, which does not parse, so it gives no warnings.
    if (!in || !(content << in.rdbuf())) return {};
    return content.str();
}

}  // namespace sonara_archive
