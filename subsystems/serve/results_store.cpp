// SPDX-License-Identifier: Apache-2.0
#include "results_store.h"

#include <cstdio>

namespace sonara_serve {

// One mutex guards every run. The first record for a key opens that key's store handle through
// archive. If opening fails, the empty entry is erased so that a later add tries again. Each kept
// record counts in files, and then either in not_checked or in checked. failed counts checked
// records that did not pass.
bool ResultsStore::add(const std::string &key, const SonaraArchive *archive, const SonaraArchiveRecord &record,
                       std::string &why) {
    const std::lock_guard<std::mutex> lock(mutex_);
    char error[512] = "";
    Run &run = runs_[key];
    if (run.handle == nullptr &&
        sonara_archive_store_open(archive, path_.c_str(), &run.handle, error, sizeof error) != 0) {
        runs_.erase(key);
        why = error;
        return false;
    }
    // A record without a path is stored under an empty path.
    const char *path = record.path != nullptr ? record.path : "";
    if (sonara_archive_store_add(run.handle, path, std::char_traits<char>::length(path), record.text, record.text_size,
                                 false, 0, 0, 0, 0, 0, error, sizeof error) != 0) {
        why = error;
        return false;
    }
    ++run.files;
    if (!record.checked) {
        ++run.not_checked;
    } else {
        ++run.checked;
        if (!record.passed) ++run.failed;
    }
    return true;
}

void ResultsStore::close() {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto &[key, run] : runs_) {
        char error[512] = "";
        // The status follows a fixed order: any unchecked file gives NOT_CHECKED, then any failed
        // file gives FAILED, and otherwise the run PASSED.
        const int status = run.not_checked > 0 ? SONARA_ARCHIVE_EXIT_NOT_CHECKED
                           : run.failed > 0    ? SONARA_ARCHIVE_EXIT_FAILED
                                               : SONARA_ARCHIVE_EXIT_PASSED;
        if (sonara_archive_store_close(run.handle, true, run.files, run.checked, run.failed, run.not_checked, status,
                                       error, sizeof error) != 0) {
            std::fprintf(stderr, "sonara: %s\n", error);
        }
    }
    // Clearing the runs makes a later close(), such as the destructor's, do nothing.
    runs_.clear();
}

}  // namespace sonara_serve
