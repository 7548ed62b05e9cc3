// SPDX-License-Identifier: Apache-2.0
// sonara serve's reading of a request: the bytes a client sends, through the same HTTP parser and
// limits as the server (Boost.Beast), then the target's query, the Content-Type's boundary and the
// multipart body, as POST /v1/check reads them. No sockets and no engine: a finding here is a
// fault of the request handling alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>  // before Boost 1.74's asio, whose awaitable.hpp uses std::exchange unincluded
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "request_plan.h"

namespace http = boost::beast::http;

namespace {

std::string_view view(boost::beast::string_view text) { return {text.data(), text.size()}; }

void read_upload(std::string_view target, std::string_view content_type, std::string_view body) {
    std::string_view path, query;
    sonara_serve::split_target(target, path, query);
    sonara_serve::CheckQuery check;
    sonara_serve::Refusal refusal;
    sonara_serve::parse_check_query(query, check, refusal);
    std::string boundary;
    if (!sonara_serve::multipart_boundary(content_type, boundary, refusal)) return;
    std::vector<sonara_serve::Part> parts;
    const sonara_serve::MemorySource source(body);
    if (!sonara_serve::split_multipart(source, boundary, parts, refusal)) return;
    for (const sonara_serve::Part &part : parts) {
        // Every part lies inside the body.
        if (part.offset > body.size() || part.size > body.size() - part.offset) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    // A request as a client sends it, within the server's default header limit.
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(1 << 20);
    parser.eager(true);
    boost::beast::error_code error;
    size_t used = 0;
    while (used < bytes.size() && !parser.is_done()) {
        const size_t took = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), error);
        if (error || took == 0) break;
        used += took;
    }
    if (!error && parser.is_done()) {
        const auto &request = parser.get();
        read_upload(view(request.target()), view(request[http::field::content_type]), request.body());
    }
    // The same bytes as a multipart body and as a query, whatever HTTP made of them.
    const size_t line = bytes.find('\n');
    if (line != std::string_view::npos) {
        read_upload(bytes.substr(0, line), "multipart/form-data; boundary=b", bytes.substr(line + 1));
    }
    return 0;
}
