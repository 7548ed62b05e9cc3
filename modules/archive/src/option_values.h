// SPDX-License-Identifier: Apache-2.0
// The value syntax of the front ends' options, one implementation for every language: the
// C interface exports these (sonara_archive_parse_size, sonara_archive_parse_number).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sonara_archive {

// A size in bytes: digits, optionally followed by K, M, G, T, P or E (1024-based; "KiB" and "KB"
// read the same, any letter case). From 1 byte up to 16E (2^64), which does not fit 64 bits and
// means no limit: it answers UINT64_MAX. Nothing for 0, a sign, a fraction, spaces, other text
// or a value past 16E.
std::optional<uint64_t> parse_size(std::string_view text);

// A decimal number within [minimum, maximum] (whole: no fraction and no exponent); nothing for
// other text, a sign, spaces, NaN or a value outside.
std::optional<double> parse_number(std::string_view text, double minimum, double maximum, bool whole);

}  // namespace sonara_archive
