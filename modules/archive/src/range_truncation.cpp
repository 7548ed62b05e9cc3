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

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

}  // namespace

std::vector<std::string> range_truncation_warnings(const std::string &configuration_text,
                                                   const std::function<bool(const char *, SonaraLimit *)> &limit) {
    std::vector<std::string> warnings;
    const nlohmann::json document = nlohmann::json::parse(configuration_text, nullptr, false);
    if (!document.is_object()) return warnings;
    for (const auto &range : RANGES) {
        const auto entry = document.find(range[0]);
        SonaraLimit judged{};
        if (entry == document.end() || !entry->is_object() || !limit(range[0], &judged) || !judged.range) continue;
        for (const char *bound : {"min", "max"}) {
            const auto written = entry->find(bound);
            if (written == entry->end() || !written->is_number()) continue;
            const double value = written->get<double>();
            const double read = bound[1] == 'i' ? judged.minimum : judged.maximum;
            if (value == read) continue;
            std::string text = "configuration: " + std::string(range[0]) + "." + bound + " is written " + number(value) +
                               " but the library reads " + number(read) + " (its ranges take whole numbers)";
            if (range[1] != nullptr) {
                text += "; for a limit in real units use the policy rule " + std::string(bound) + "_" + range[1];
            }
            warnings.push_back(std::move(text));
        }
    }
    return warnings;
}

std::string configuration_text_of(const std::string &configuration, const std::string &text) {
    if (configuration.empty()) return text;
    std::error_code error;
    const std::string file = std::filesystem::is_directory(configuration, error)
                                 ? configuration + "/cv_configuration.json"
                                 : configuration;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    if (!in || !(content << in.rdbuf())) return {};
    return content.str();
}

}  // namespace sonara_archive
