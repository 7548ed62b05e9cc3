// SPDX-License-Identifier: Apache-2.0
// The server's records kept in a results store (--store): one run row for each set of settings
// that makes records (the configuration loaded, all, segments), finished when the server stops.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "sonara_archive.h"

namespace sonara_serve {

class ResultsStore {
public:
    explicit ResultsStore(std::string path) : path_(std::move(path)) {}
    ~ResultsStore() { close(); }
    ResultsStore(const ResultsStore &) = delete;
    ResultsStore &operator=(const ResultsStore &) = delete;

    // Keeps record, made by archive under the settings named key; false and why on failure.
    bool add(const std::string &key, const SonaraArchive *archive, const SonaraArchiveRecord &record,
             std::string &why);
    // Ends every run row with its figures.
    void close();

private:
    struct Run {
        SonaraArchiveStore *handle = nullptr;
        size_t files = 0, checked = 0, failed = 0, not_checked = 0;
    };
    std::string path_;
    std::mutex mutex_;
    std::map<std::string, Run> runs_;
};

}  // namespace sonara_serve
