// SPDX-License-Identifier: Apache-2.0
#include "request_plan.h"

#include <algorithm>
#include <cstring>

namespace sonara_serve {

namespace {

// It fills refusal and returns false, so a caller can write `return refuse(...)`. The status is
// 400 unless one is given.
bool refuse(Refusal &refusal, std::string message, int status = 400) {
    refusal.status = status;
    refusal.message = std::move(message);
    return false;
}

// Returns -1 for any character that is not a hex digit, and percent_decode refuses on that.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding: %XX and '+' for a space. false for a bad escape or a NUL.
bool percent_decode(std::string_view text, std::string &out) {
    // Example: "a%20b+c" decodes to "a b c". A decoded '+' from "%2B" stays a literal '+', because
    // the '+' test runs only on raw characters. A '%' followed by fewer than two characters is
    // refused. "%00" and a raw NUL are refused alike.
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            if (i + 2 >= text.size()) return false;
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high < 0 || low < 0) return false;
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        if (c == '\0') return false;
        out.push_back(c);
    }
    return true;
}

// An empty value, as in "all" or "all=", counts as true.
bool read_flag(const std::string &name, const std::string &value, bool &out, Refusal &refusal) {
    if (value.empty() || value == "1" || value == "true") {
        out = true;
    } else if (value == "0" || value == "false") {
        out = false;
    } else {
        return refuse(refusal, "query parameter " + name + ": '" + value + "' is not 1, 0, true or false");
    }
    return true;
}

// The case fold is ASCII only: adding 32 turns 'A'..'Z' into 'a'..'z', and every other byte must
// match exactly.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

// Only spaces and tabs are trimmed, not CR or LF.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The value of parameter name in a header value of ';'-separated parameters ("form-data;
// name=x; filename="a.wav""): quoted or not, backslash escapes inside quotes. none when absent.
std::optional<std::string> header_parameter(std::string_view value, std::string_view name) {
    // The search starts at the first ';', so the leading item (the media type or "form-data") is
    // never taken as a parameter. Trace for `form-data; name=x; filename="a.wav"` looking for
    // filename: key "name" has the unquoted value "x", which ends at the next ';'. Then key
    // "filename" has the quoted value "a.wav", which matches. A parameter with no '=' after it
    // ends the whole search with none.
    size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        const size_t equals = value.find('=', i);
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string_view key = trim(value.substr(i, equals - i));
        size_t j = equals + 1;
        std::string found;
        if (j < value.size() && value[j] == '"') {
            for (++j; j < value.size() && value[j] != '"'; ++j) {
                // A backslash inside quotes is dropped, and the next byte is kept as it is, even a
                // quote.
                if (value[j] == '\\' && j + 1 < value.size()) ++j;
                found.push_back(value[j]);
            }
            if (j >= value.size()) return std::nullopt;  // unterminated quote
            ++j;
        } else {
            // Text between a closing quote and the next ';' is skipped by the find at the bottom
            // of the loop.
            const size_t end = std::min(value.find(';', j), value.size());
            found = std::string(trim(value.substr(j, end - j)));
            j = end;
        }
        if (iequals(key, name)) return found;
        i = value.find(';', j);
    }
    return std::nullopt;
}

// The first place of pattern in body at or after from; none when absent.
std::optional<uint64_t> find(const ByteSource &body, std::string_view pattern, uint64_t from) {
    // Each read takes up to BLOCK plus the pattern's length.
    constexpr size_t BLOCK = 64 * 1024;
    const uint64_t size = body.size();
    // An empty pattern, or a start too close to the end for the pattern to fit, answers none
    // without reading.
    if (pattern.empty() || from > size || size - from < pattern.size()) return std::nullopt;
    std::string block(BLOCK + pattern.size(), '\0');
    for (uint64_t at = from; at + pattern.size() <= size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), size - at));
        const long long got = body.read(at, block.data(), want);
        // A read error (-1) or a read shorter than the pattern also answers none.
        if (got < static_cast<long long>(pattern.size())) return std::nullopt;
        const std::string_view view(block.data(), static_cast<size_t>(got));
        const size_t hit = view.find(pattern);
        if (hit != std::string_view::npos) return at + hit;
        // The next window starts pattern.size() - 1 bytes before the end of this one, so a match
        // split across two reads is still found. For a 4-byte pattern and 65540 bytes read, at
        // moves on by 65537.
        at += static_cast<uint64_t>(got) - pattern.size() + 1;
    }
    return std::nullopt;
}

// The result is cut to the bytes actually read. A failed read gives an empty string, so
// comparisons against it simply fail.
std::string read_text(const ByteSource &body, uint64_t offset, size_t count) {
    std::string text(count, '\0');
    const long long got = body.read(offset, text.data(), count);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
}

}  // namespace

// An offset at or past the end reads 0 bytes, and a read near the end is clipped to what is left.
long long MemorySource::read(uint64_t offset, char *out, size_t count) const {
    if (offset >= bytes_.size()) return 0;
    const size_t n = std::min<size_t>(count, bytes_.size() - static_cast<size_t>(offset));
    std::memcpy(out, bytes_.data() + offset, n);
    return static_cast<long long>(n);
}

// With no '?', substr(0, npos) keeps the whole target as the path, and the query is empty.
void split_target(std::string_view target, std::string_view &path, std::string_view &query) {
    const size_t mark = target.find('?');
    path = target.substr(0, mark);
    query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

bool parse_check_query(std::string_view query, CheckQuery &out, Refusal &refusal) {
    // out is reset first, but a refusal partway through leaves the parameters read so far in out.
    out = CheckQuery{};
    bool seen_name = false, seen_all = false, seen_segments = false, seen_policy = false;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Empty pairs, as in "a&&b" or a trailing '&', are skipped.
        if (pair.empty()) continue;
        const size_t equals = pair.find('=');
        std::string key, value;
        // Keys are decoded before they are compared, so "n%61me" counts as name.
        if (!percent_decode(pair.substr(0, equals), key) ||
            !percent_decode(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), value)) {
            return refuse(refusal, "the query holds a bad %-escape or a NUL byte");
        }
        // seen points at the flag of the key just read. This lets one test refuse any key given
        // twice.
        bool *seen = key == "name"       ? &seen_name
                     : key == "all"      ? &seen_all
                     : key == "segments" ? &seen_segments
                     : key == "policy"   ? &seen_policy
                                         : nullptr;
        if (seen == nullptr) {
            return refuse(refusal, "unknown query parameter '" + key + "' (known: name, all, segments, policy)");
        }
        if (*seen) return refuse(refusal, "query parameter " + key + " given twice");
        *seen = true;
        if (key == "name") {
            // "name=" gives a present but empty name, while leaving name out gives none.
            out.name = value;
        } else if (key == "policy") {
            // A request names a shipped preset, never a file: a client does not choose what the
            // server reads from its disk.
            const bool file = value.find('/') != std::string::npos ||
                              (value.size() >= 5 && value.compare(value.size() - 5, 5, ".json") == 0);
            // For example, "strict" passes, while "a/b", "strict.json" and an empty value are
            // refused.
            if (value.empty() || file) return refuse(refusal, "query parameter policy: give a preset name");
            out.policy = value;
        } else if (!read_flag(key, value, key == "all" ? out.all : out.segments, refusal)) {
            return false;
        }
    }
    return true;
}

bool multipart_boundary(std::string_view content_type, std::string &boundary, Refusal &refusal) {
    // Only the media type before the first ';' is compared, after trimming and ignoring case.
    const std::string_view type = trim(content_type.substr(0, content_type.find(';')));
    if (!iequals(type, "multipart/form-data")) {
        // Status 0 marks a body that is not multipart, which differs from a multipart body that is
        // refused with 400.
        refusal.status = 0;
        return false;
    }
    const std::optional<std::string> found = header_parameter(content_type, "boundary");
    // A boundary that is missing, empty or longer than 70 characters is refused.
    if (!found || found->empty() || found->size() > 70) {
        return refuse(refusal, "multipart/form-data without a boundary of 1 to 70 characters");
    }
    boundary = *found;
    return true;
}

bool split_multipart(const ByteSource &body, std::string_view boundary, std::vector<Part> &parts, Refusal &refusal) {
    parts.clear();
    // Example: boundary "xyz" gives the delimiter "\r\n--xyz".
    const std::string delimiter = "\r\n--" + std::string(boundary);
    // The first delimiter may open the body without the line break before it.
    uint64_t at = 0;
    // delimiter.size() - 2 is the length of "--" plus the boundary. A body that starts "--xyz" is
    // matched here, and at moves to 5.
    if (read_text(body, 0, delimiter.size() - 2) == delimiter.substr(2)) {
        at = delimiter.size() - 2;
    } else {
        const std::optional<uint64_t> first = find(body, delimiter, 0);
        if (!first) return refuse(refusal, "multipart body without its boundary");
        at = *first + delimiter.size();
    }
    for (;;) {
        // After a delimiter: "--" closes the body; else the rest of the line, then the headers.
        const std::string after = read_text(body, at, 2);
        if (after == "--") break;
        const std::optional<uint64_t> line_end = find(body, "\r\n", at);
        // The rest of the boundary line may hold at most 256 bytes before its CRLF.
        if (!line_end || *line_end - at > 256) return refuse(refusal, "multipart boundary line not ended");
        const uint64_t headers_start = *line_end + 2;
        // Near the end of the body this reads fewer than MAX_PART_HEADER_BYTES.
        const std::string headers = read_text(body, headers_start, MAX_PART_HEADER_BYTES);
        const size_t headers_end = headers.find("\r\n\r\n");
        // A part whose bytes begin straight with CRLF has no header fields. Its content starts 2
        // bytes later.
        const bool no_headers = headers.compare(0, 2, "\r\n") == 0;
        if (!no_headers && headers_end == std::string::npos) {
            return refuse(refusal, "multipart part headers not ended within " + std::to_string(MAX_PART_HEADER_BYTES) +
                                       " bytes");
        }
        Part part;
        // Only Content-Disposition's filename is kept, and other fields are ignored. When there
        // are several such lines the last one wins, and one without a filename resets it to none.
        const std::string_view fields(headers.data(), no_headers ? 0 : headers_end);
        for (size_t start = 0; start < fields.size();) {
            const size_t end = std::min(fields.find("\r\n", start), fields.size());
            const std::string_view field = fields.substr(start, end - start);
            const size_t colon = field.find(':');
            if (colon != std::string_view::npos && iequals(trim(field.substr(0, colon)), "content-disposition")) {
                part.filename = header_parameter(field.substr(colon + 1), "filename");
            }
            start = end + 2;
        }
        // The content starts after the CRLF CRLF that ends the headers (4 bytes), or after the
        // single CRLF when there are no headers.
        part.offset = headers_start + (no_headers ? 2 : headers_end + 4);
        const std::optional<uint64_t> next = find(body, delimiter, part.offset);
        if (!next) return refuse(refusal, "multipart part not closed by its boundary");
        // The content ends where the next delimiter starts, so the CRLF before the boundary is not
        // counted in the part.
        part.size = *next - part.offset;
        // The test runs before the push, so exactly MAX_PARTS parts pass and one more is refused.
        if (parts.size() == MAX_PARTS) {
            return refuse(refusal, "more than " + std::to_string(MAX_PARTS) + " parts in one request");
        }
        parts.push_back(std::move(part));
        at = *next + delimiter.size();
    }
    // A body that is closed right after its first delimiter is refused here.
    if (parts.empty()) return refuse(refusal, "multipart body without a part");
    return true;
}

}  // namespace sonara_serve
