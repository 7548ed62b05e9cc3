// SPDX-License-Identifier: Apache-2.0
// What an upload asks for, read from its target and headers, and the files a multipart/form-data
// body holds. No sockets here: the server and the request fuzzer drive the same code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonara_serve {

// A request answered with an error: the HTTP status and the fault, as the JSON error names it.
struct Refusal {
    int status = 400;
    std::string message;
};

// The query of POST /v1/check.
struct CheckQuery {
    std::optional<std::string> name;  // the record's path; none: null
    bool all = false;
    bool segments = false;
    std::string policy;  // a preset name (never a file: no '/', no .json); empty: none
};

// Reads "name=...&all=1&segments=true&policy=...". Flags take no value, 1/0 or true/false. An
// unknown parameter, a bad value, a repeated parameter or a bad %-escape is refused (400).
bool parse_check_query(std::string_view query, CheckQuery &out, Refusal &refusal);

// Splits a request target into its path and its query (after '?', empty when none).
void split_target(std::string_view target, std::string_view &path, std::string_view &query);

// The boundary of a multipart/form-data Content-Type; false (and refusal) for a multipart type
// without a usable boundary. A type that is not multipart answers false with refusal.status 0.
bool multipart_boundary(std::string_view content_type, std::string &boundary, Refusal &refusal);

// Random access to a body, held in memory or spooled to a file.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t size() const = 0;
    // Copies up to count bytes from offset; answers how many (fewer only at the end), or -1 when
    // the bytes can't be read.
    virtual long long read(uint64_t offset, char *out, size_t count) const = 0;
};

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    uint64_t size() const override { return bytes_.size(); }
    long long read(uint64_t offset, char *out, size_t count) const override;

private:
    std::string_view bytes_;
};

// One file of a multipart body: its bytes' place in the body, and the filename its part gives.
struct Part {
    std::optional<std::string> filename;
    uint64_t offset = 0;
    uint64_t size = 0;
};

// The most parts, and the most header bytes of one part, a body may have.
constexpr size_t MAX_PARTS = 1000;
constexpr size_t MAX_PART_HEADER_BYTES = 8192;

// The parts of a multipart/form-data body in order; every part is a recording. false (refusal
// 400) for a body that does not follow the multipart rules, has no part, or too many.
bool split_multipart(const ByteSource &body, std::string_view boundary, std::vector<Part> &parts, Refusal &refusal);

}  // namespace sonara_serve
