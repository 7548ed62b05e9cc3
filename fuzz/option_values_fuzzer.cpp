// SPDX-License-Identifier: Apache-2.0
// The option values every front end reads through the engine (sizes and numbers typed by a
// user): any bytes are answered, never a crash, and what is read keeps its promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sonara_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);  // a NUL ends the C string early
    uint64_t bytes = 0;
    if (sonara_archive_parse_size(text.c_str(), &bytes)) {
        if (bytes == 0) std::abort();  // 0 is refused, never read
        // A value below no limit reads back the same when written out in bytes.
        if (bytes != UINT64_MAX) {
            uint64_t again = 0;
            if (!sonara_archive_parse_size(std::to_string(bytes).c_str(), &again) || again != bytes) std::abort();
        }
    }
    for (const bool whole : {false, true}) {
        double value = -1.0;
        if (sonara_archive_parse_number(text.c_str(), 0.0, 1000000.0, whole, &value)) {
            if (!(value >= 0.0 && value <= 1000000.0)) std::abort();
            if (whole && value != static_cast<double>(static_cast<uint64_t>(value))) std::abort();
        }
    }
    return 0;
}
