// SPDX-License-Identifier: Apache-2.0
#include "escape.h"

#include <cstdint>
#include <cstdio>

namespace sonara_archive {
namespace {

// The length of the UTF-8 character starting at text[at], or 0 when the bytes there are not one
// (overlong forms, surrogates and values past U+10FFFF included).
size_t character_length(const std::string &text, size_t at, uint32_t *code_point) {
    // Bytes are read as unsigned so the comparisons with 0x80 and the masks never see a negative
    // char.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    if (first < 0x80) {
        *code_point = first;
        return 1;
    }
    size_t length = 0;
    uint32_t value = 0;
    uint32_t minimum = 0;
    // The lead byte gives the length: 110xxxxx is two bytes, 1110xxxx three, 11110xxx four.
    // minimum is the smallest value that length may encode.
    if ((first & 0xE0) == 0xC0) {
        length = 2, value = first & 0x1F, minimum = 0x80;
    } else if ((first & 0xF0) == 0xE0) {
        length = 3, value = first & 0x0F, minimum = 0x800;
    } else if ((first & 0xF8) == 0xF0) {
        length = 4, value = first & 0x07, minimum = 0x10000;
    } else {
        // A stray continuation byte (10xxxxxx) or a byte F8 to FF cannot start a character.
        return 0;
    }
    // A character cut short by the end of the text is not a character.
    if (text.size() - at < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    // Overlong forms fail the minimum check: C0 80 decodes to 0, which is below 0x80. ED A0 80
    // decodes to 0xD800, a surrogate, and is refused.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *code_point = value;
    return length;
}

// C1 controls (U+0080 to U+009F: NEL ends a line for many readers, CSI starts a terminal's
// escape sequence) and the line and paragraph separators U+2028 and U+2029, which Python's
// splitlines() and JavaScript treat as line ends.
bool breaks_lines_or_terminals(uint32_t code_point) {
    return (code_point >= 0x80 && code_point <= 0x9F) || code_point == 0x2028 || code_point == 0x2029;
}

std::string hex_escape(const char *format, unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

std::string escape_control(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        uint32_t code_point = 0;
        const size_t length = character_length(text, at, &code_point);
        const unsigned char byte = static_cast<unsigned char>(text[at]);
        // An invalid byte or an ASCII control takes one byte only, so the next byte is judged
        // afresh. For example, a tab becomes \x09.
        if (length == 0 || byte < 0x20 || byte == 0x7f) {
            out += hex_escape("\\x%02x", byte);
            ++at;
        } else if (breaks_lines_or_terminals(code_point)) {
            // Every byte of the character is escaped so it can be recovered. For example, NEL
            // U+0085 (C2 85) becomes \xc2\x85.
            for (size_t i = 0; i < length; ++i) {
                out += hex_escape("\\x%02x", static_cast<unsigned char>(text[at + i]));
            }
            at += length;
        } else if (byte == '\\') {
            // The backslash is doubled so a literal \x in the text cannot be read as one of these
            // escapes.
            out += "\\\\";
            ++at;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    return out;
}

std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (size_t at = 0; at < text.size();) {
        uint32_t code_point = 0;
        const size_t length = character_length(text, at, &code_point);
        if (length == 0) {
            out += hex_escape("\\udc%02x", static_cast<unsigned char>(text[at]));
            ++at;
            continue;
        }
        at += length;
        switch (code_point) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        if (code_point < 0x20 || (code_point >= 0x7f && code_point < 0x10000)) {
            out += hex_escape("\\u%04x", code_point);
        } else if (code_point >= 0x10000) {
            const uint32_t offset = code_point - 0x10000;
            out += hex_escape("\\u%04x", 0xD800 + (offset >> 10));
            out += hex_escape("\\u%04x", 0xDC00 + (offset & 0x3FF));
        } else {
            // Only printable ASCII reaches this branch, so one byte is enough.
            out += static_cast<char>(code_point);
        }
    }
    return out + "\"";
}

std::string without_partial_character(const std::string &text) {
    // Step back over at most three continuation bytes to the last lead byte.
    size_t lead = text.size();
    for (size_t back = 0; back < 4 && lead > 0; ++back) {
        --lead;
        if ((static_cast<unsigned char>(text[lead]) & 0xC0) != 0x80) break;
    }
    // lead stays at size only for an empty text.
    if (lead >= text.size()) return text;
    uint32_t code_point = 0;
    const unsigned char first = static_cast<unsigned char>(text[lead]);
    // The last lead byte is ASCII, so nothing after it is partial.
    if (first < 0x80) return text;
    // The text is kept only when the character at lead ends exactly at the text's end. For
    // "a\xE2\x82", the E2 character is too short, so the result is "a".
    return character_length(text, lead, &code_point) == text.size() - lead ? text : text.substr(0, lead);
}

std::string valid_utf8(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        uint32_t code_point = 0;
        const size_t length = character_length(text, at, &code_point);
        if (length == 0) {
            // U+FFFD as UTF-8 bytes, once for each bad byte.
            out += "\xEF\xBF\xBD";
            ++at;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    return out;
}

}  // namespace sonara_archive
