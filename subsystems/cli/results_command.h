// SPDX-License-Identifier: Apache-2.0
// sonara results: what a results store holds, answered without touching the files.
#pragma once

#include <string>

namespace sonara_cli {

struct ResultsOptions {
    std::string store;
    int format = 0;  // enum SonaraArchiveFormat
    bool failing = false;
    std::string changed_since;
};

// The records on standard output; the exit status (0, 2 for a store that can't be read, 3 when
// standard output could not be written).
int run_results(const ResultsOptions &options);

}  // namespace sonara_cli
