// SPDX-License-Identifier: Apache-2.0
// A policy's text, as every front end hands it to the engine: any bytes are answered (taken or
// refused with a reason), never a crash, and a policy taken reads back from its canonical text as
// the same policy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sonara_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Given as text (its first character a '{'), never as a file or preset name to look up.
    std::string text = "{" + std::string(reinterpret_cast<const char *>(data), size);
    for (char &c : text) {
        if (c == '\0') c = ' ';  // a NUL would end the C string early
    }
    static char canonical[1 << 16];
    char error[512];
    const int code = sonara_archive_policy_check(text.c_str(), canonical, sizeof canonical, error, sizeof error);
    if (code != 0) {
        if (code != 2 || error[0] == '\0') std::abort();  // refused with a reason
        return 0;
    }
    static char again[1 << 16];
    if (sonara_archive_policy_check(canonical, again, sizeof again, error, sizeof error) != 0) std::abort();
    if (std::strcmp(canonical, again) != 0) std::abort();
    return 0;
}
