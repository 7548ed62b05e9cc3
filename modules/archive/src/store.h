// SPDX-License-Identifier: Apache-2.0
// The results store: one SQLite file holding, per file, its identity (device, inode, size,
// modification and change times), the key of everything that changes its record, and the
// record itself, plus one row per run. A file whose identity and key are unchanged is not
// opened again: its stored record stands for it. docs/store-schema.md describes the tables.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "file_identity.h"
#include "record.h"

namespace sonara_archive {

// What a run's closing row holds.
struct RunCounts {
    size_t files = 0;
    size_t checked = 0;
    size_t reused = 0;
    size_t failed = 0;
    size_t not_checked = 0;
    int exit_status = 0;
};

class Store {
public:
    // Opens (creating when missing) the store at path; null with why when it can't be, or when
    // it was written by a newer schema.
    static std::unique_ptr<Store> open(const std::string &path, std::string &why);
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Starts this run's row. key names every setting that changes a record.
    bool begin_run(const std::string &key, const std::string &options_json, std::string &why);
    int64_t run() const { return run_; }

    // The stored record of path when its identity and the key are unchanged: its JSON Lines
    // text and what a run's summary counts of it, read from their columns. Safe from any thread
    // (its own read connection, under a lock).
    struct Stored {
        std::string jsonl;
        bool checked = false;
        bool result = false;
        int64_t state = 0;
        bool strict = false;  // strict rules judged it
        bool strict_failed = false;
        double audio_seconds = 0.0;
    };
    std::optional<Stored> reusable(const std::string &path, const FileIdentity &identity);

    // The audio hash and fingerprint of every path's latest record that has them, except the
    // paths skip answers true for; false with why when the store can't be read.
    bool each_identity(const std::function<bool(const std::string &path)> &skip,
                       const std::function<void(std::string path, const std::string &audio_sha256,
                                                const std::string &fingerprint)> &emit,
                       std::string &why);

    // Keeps a checked file's record (from the thread that hands records out); written in
    // batches, each one transaction.
    bool add(const FileReport &report, const std::optional<FileIdentity> &identity, const std::string &jsonl);
    // Commits what is pending and closes the run's row.
    bool finish_run(const RunCounts &counts);
    const std::string &error() const { return error_; }

private:
    Store() = default;
    bool commit();

    sqlite3 *db_ = nullptr;    // the writer
    sqlite3 *read_ = nullptr;  // the workers' lookups
    sqlite3_stmt *lookup_ = nullptr;
    sqlite3_stmt *insert_ = nullptr;
    sqlite3_stmt *latest_ = nullptr;
    std::mutex read_mutex_;
    std::string key_;
    int64_t run_ = 0;
    size_t pending_ = 0;
    std::chrono::steady_clock::time_point batch_start_;
    std::string error_;
};

// The store's queries, for `sonara results`: the latest record of every path (or those
// failing, or those whose verdict changed since a run or a date), in path order, each as its
// JSON Lines text. false with why when the store can't be read.
struct StoreQuery {
    bool failing = false;
    std::string changed_since;  // a run number, or a date "YYYY-MM-DD[ HH:MM[:SS]]" (UTC)
};
bool query_store(const std::string &path, const StoreQuery &query,
                 const std::function<bool(const std::string &path, const std::string &jsonl)> &emit,
                 std::string &why);

}  // namespace sonara_archive
