// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes through the archive engine's in-memory item: probed, decoded within a small
// budget when they are not integer PCM WAV, checked with every value obtained, judged by the
// strict rules, with the record keeping every log line. Each record must be one whole JSON
// Lines line, and a second check of the same bytes must give the very same record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sonara_archive.h"

namespace {

const char kEveryday[] = R"({ "version": "fuzz",
    "length": { "min": 1, "max": 20480 }, "duration": { "min": 2, "max": 600 },
    "depth": { "min": 16, "max": 16 }, "channels": { "min": 1, "max": 2 },
    "sample_rate": { "min": 8000, "max": 48000 }, "telephony_border": { "value": 10 },
    "overload_border": { "value": 0.5 }, "signal_noise": { "value": 15 },
    "voice_duration": { "value": 1.0 } })";

SonaraArchive *make_archive() {
    SonaraArchiveOptions options;
    sonara_archive_options_init(&options);
    options.configuration_text = kEveryday;
    options.format = SONARA_ARCHIVE_JSONL;
    options.jobs = 1;
    options.all = true;
    options.strict = true;
    options.decode = true;
    options.segments = true;
    options.max_size = 8 << 20;  // decoding's budget: far below the fuzzer's memory limit
    options.log_level = 1;
    SonaraArchive *archive = nullptr;
    char error[256] = "";
    if (sonara_archive_create(&options, &archive, error, sizeof error) != 0) {
        std::fprintf(stderr, "archive refused: %s\n", error);
        std::abort();
    }
    return archive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static SonaraArchive *archive = make_archive();
    SonaraArchiveRecord record{};
    if (sonara_archive_check_bytes(archive, "fuzz.wav", data, size, &record) != 0) std::abort();
    const std::string first(record.text, record.text_size);
    if (first.empty() || first.back() != '\n' || first.find('\n') != first.size() - 1 ||
        std::strlen(record.text) != record.text_size || std::strcmp(record.path, "fuzz.wav") != 0) {
        std::abort();
    }
    if (sonara_archive_check_bytes(archive, "fuzz.wav", data, size, &record) != 0) std::abort();
    if (first != std::string(record.text, record.text_size)) std::abort();
    return 0;
}
