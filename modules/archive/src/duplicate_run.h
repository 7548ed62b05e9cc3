// SPDX-License-Identifier: Apache-2.0
// A run that finds duplicates: its group fields need every record, so each finished record waits
// on an unnamed temporary file (its JSON Lines text) while the run goes on, and only its audio
// identities stay in memory for the grouping. Once the last file is checked the records are
// grouped, then read back one at a time in path order with their group fields set.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "duplicate_groups.h"
#include "record.h"
#include "sources.h"
#include "store.h"

namespace sonara_archive {

class DuplicateRun {
public:
    DuplicateRun();
    ~DuplicateRun();
    DuplicateRun(const DuplicateRun &) = delete;
    DuplicateRun &operator=(const DuplicateRun &) = delete;

    // false with why when the temporary file can't be made or written.
    bool keep(const FileReport &report, const std::string &jsonl, std::string &why);
    // The files an earlier run stored (their latest records' identities) that are not among
    // items, matched against this run's but never written; false with why when the store can't
    // be read.
    bool add_stored(Store &store, const std::vector<Item> &items, std::string &why);
    // Groups every record kept and stored file; items are the run's, in the records' order.
    void group(const std::vector<Item> &items);
    size_t records() const { return spans_.size(); }
    // The run's index-th record as kept, with its group fields; false with why when it can't
    // be read back.
    bool take(size_t index, FileReport &report, std::string &why);

    // The groups with a member in this run, and this run's files in them.
    size_t groups() const;
    size_t grouped_files() const;

private:
    struct Span {
        uint64_t offset;
        uint32_t length;
        uint8_t flags;  // path_known, reused, in_memory
    };
    std::FILE *spool_ = nullptr;
    uint64_t written_ = 0;
    std::vector<Span> spans_;
    std::vector<std::string> stored_paths_;  // files numbered from spans_.size() on
    const std::vector<Item> *items_ = nullptr;
    DuplicateGroups groups_;
    std::string buffer_;
};

}  // namespace sonara_archive
