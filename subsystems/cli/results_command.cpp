// SPDX-License-Identifier: Apache-2.0
#include "results_command.h"

#include <cstdio>

#include "sonara_archive.h"

namespace sonara_cli {
namespace {

// Ignores its context pointer and reports success only when fwrite took every byte, so a short
// write on standard output fails the sink call.
bool write_out(void *, const char *text, size_t size) { return std::fwrite(text, 1, size, stdout) == size; }

}  // namespace

int run_results(const ResultsOptions &options) {
    char error[512] = "";
    const SonaraArchiveSink sink{write_out, nullptr};
    const int status = sonara_archive_store_results(options.store.c_str(), options.format, options.failing,
                                                    options.changed_since.empty() ? nullptr : options.changed_since.c_str(),
                                                    &sink, error, sizeof error);
    // The flush runs before the status is looked at, so buffered records still go out when the
    // store fails. An error held back in stdio's buffer, or one set earlier by fwrite, turns a
    // passing run into the write failure below.
    const bool flushed = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
    if (status == SONARA_ARCHIVE_EXIT_USAGE) {
        std::fprintf(stderr, "sonara: %s\n", error);
        return status;
    }
    // Any status other than usage or passed, and a passing run whose flush failed, both end in the
    // same generic message and NOT_CHECKED.
    if (status != SONARA_ARCHIVE_EXIT_PASSED || !flushed) {
        std::fprintf(stderr, "sonara: writing the results failed\n");
        return SONARA_ARCHIVE_EXIT_NOT_CHECKED;
    }
    return SONARA_ARCHIVE_EXIT_PASSED;
}

}  // namespace sonara_cli
