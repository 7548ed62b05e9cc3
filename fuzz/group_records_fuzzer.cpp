// SPDX-License-Identifier: Apache-2.0
// The grouping of records checked elsewhere (sonara_archive_group_records): a records file is
// bytes from another process, and its fingerprints are read by the fingerprinter's decoder. Any
// bytes are answered, never a crash; each record that comes back is a whole line.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sonara_archive.h"

namespace {

bool whole_line(void *user, const char *text, size_t size) {
    if (size == 0 || text[size - 1] != '\n') std::abort();
    ++*static_cast<size_t *>(user);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::string path = [] {
        char name[] = "/tmp/group_records_fuzzer_XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) std::abort();
        close(fd);
        return std::string(name);
    }();
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);
    size_t emitted = 0;
    SonaraArchiveSink sink{whole_line, &emitted};
    size_t groups = 0, files = 0;
    char error[256];
    const int code = sonara_archive_group_records(path.c_str(), nullptr, &sink, &groups, &files, error, sizeof error);
    if (code == SONARA_ARCHIVE_EXIT_PASSED && (files > emitted || groups > files)) std::abort();
    return 0;
}
