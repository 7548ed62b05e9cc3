// SPDX-License-Identifier: Apache-2.0
#include "option_values.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <string>

#include "sonara_archive.h"

namespace sonara_archive {

namespace {

bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The power of 1024 a unit names: "", "B", "K", "KB", "KiB" ... "E"; -1 for anything else.
int unit_power(std::string_view unit) {
    std::string upper;
    for (const char c : unit) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.empty() || upper == "B") return 0;
    if (upper.size() == 3 && upper.substr(1) == "IB") upper.resize(1);
    if (upper.size() == 2 && upper[1] == 'B') upper.resize(1);
    if (upper.size() != 1) return -1;
    const std::string_view units = "KMGTPE";
    const size_t position = units.find(upper[0]);
    return position == std::string_view::npos ? -1 : static_cast<int>(position) + 1;
}

}  // namespace

std::optional<uint64_t> parse_size(std::string_view text) {
    size_t digits = 0;
    while (digits < text.size() && is_digit(text[digits])) ++digits;
    if (digits == 0) return std::nullopt;
    const int power = unit_power(text.substr(digits));
    if (power < 0) return std::nullopt;
    // 16E (2^64) is the largest size; it does not fit 64 bits and means no limit.
    constexpr unsigned __int128 largest = static_cast<unsigned __int128>(1) << 64;
    unsigned __int128 value = 0;
    for (size_t i = 0; i < digits; ++i) {
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        if (value > largest) return std::nullopt;
    }
    value <<= 10u * static_cast<unsigned>(power);  // at most 2^64 * 2^60: no overflow
    if (value == 0 || value > largest) return std::nullopt;
    if (value == largest) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(value);
}

std::optional<double> parse_number(std::string_view text, double minimum, double maximum, bool whole) {
    // Digits with at most one point (and, when not whole, an exponent): no sign, no spaces, no
    // "inf" or "nan", no hexadecimal, which from_chars alone would take.
    if (text.empty() || (!is_digit(text.front()) && text.front() != '.')) return std::nullopt;
    for (const char c : text) {
        const bool allowed = is_digit(c) || (!whole && (c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+'));
        if (!allowed) return std::nullopt;
    }
    double value = 0.0;
    const std::from_chars_result read =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (read.ec != std::errc() || read.ptr != text.data() + text.size()) return std::nullopt;
    if (!(value >= minimum && value <= maximum)) return std::nullopt;
    return value;
}

}  // namespace sonara_archive

extern "C" {

SONARA_ARCHIVE_API bool sonara_archive_parse_size(const char *text, uint64_t *value) {
    if (text == nullptr) return false;
    const std::optional<uint64_t> parsed = sonara_archive::parse_size(text);
    if (!parsed) return false;
    if (value != nullptr) *value = *parsed;
    return true;
}

SONARA_ARCHIVE_API bool sonara_archive_parse_number(const char *text, double minimum, double maximum, bool whole,
                                                    double *value) {
    if (text == nullptr) return false;
    const std::optional<double> parsed = sonara_archive::parse_number(text, minimum, maximum, whole);
    if (!parsed) return false;
    if (value != nullptr) *value = *parsed;
    return true;
}

}  // extern "C"
