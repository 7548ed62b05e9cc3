// SPDX-License-Identifier: Apache-2.0
// sonara_archive_group_records: the run's grouping over records checked elsewhere, so the Dask
// command's client groups through the engine rather than a second implementation.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "duplicate_run.h"
#include "output.h"
#include "record_json.h"
#include "sonara_archive.h"
#include "sources.h"
#include "store.h"

namespace {

using namespace sonara_archive;

// snprintf cuts the text to error_size and ends it with a NUL. Every refusal returns the usage
// code.
int refuse(char *error, size_t error_size, const std::string &why) {
    if (error != nullptr && error_size > 0) std::snprintf(error, error_size, "%s", why.c_str());
    return SONARA_ARCHIVE_EXIT_USAGE;
}

// Each non-empty line is parsed and kept, stored identities are optionally added, everything is
// grouped, and the records are then taken back in order and emitted.
int group_records(const char *records, const char *store_path, const SonaraArchiveSink *sink, size_t *groups,
                  size_t *files, char *error, size_t error_size) {
    std::ifstream in(records, std::ios::binary);
    if (!in) return refuse(error, error_size, std::string("cannot read the records in ") + records);
    DuplicateRun run;
    std::vector<Item> items;
    std::string line;
    std::string why;
    while (std::getline(in, line)) {
        // Blank lines are skipped, so "record N" counts only non-empty lines.
        if (line.empty()) continue;
        FileReport report;
        if (!record_from_json(line, report, why)) {
            const std::string which = "record " + std::to_string(items.size() + 1) + " of " + records;
            return refuse(error, error_size, which + ": " + why);
        }
        // The path is not a table field: the record's own "path", null for a nameless buffer.
        const nlohmann::json path = nlohmann::json::parse(line).at("path");
        report.path_known = path.is_string();
        if (report.path_known) report.path = path.get<std::string>();
        Item item;
        item.path = report.path;
        item.path_known = report.path_known;
        items.push_back(std::move(item));
        // The line end is added so the spool holds JSON Lines; take strips it again.
        if (!run.keep(report, line + "\n", why)) return refuse(error, error_size, why);
    }
    // bad() reports a failed read, not the end of the file.
    if (in.bad()) return refuse(error, error_size, std::string("cannot read the records in ") + records);
    if (store_path != nullptr) {
        std::unique_ptr<Store> store = Store::open(store_path, why);
        if (!store) return refuse(error, error_size, why);
        // items lets the store skip files that are already among this run's records.
        if (!run.add_stored(*store, items, why)) return refuse(error, error_size, why);
    }
    run.group(items);
    // The counts are ready as soon as group has run, before any record is taken.
    if (groups != nullptr) *groups = run.groups();
    if (files != nullptr) *files = run.grouped_files();
    for (size_t i = 0; i < run.records(); ++i) {
        FileReport report;
        if (!run.take(i, report, why)) return refuse(error, error_size, why);
        const std::string text = jsonl_record(report);
        // A sink that refuses a record stops the output. Records already emitted stay emitted.
        if (sink != nullptr && sink->emit != nullptr && !sink->emit(sink->user, text.data(), text.size())) {
            return SONARA_ARCHIVE_EXIT_NOT_CHECKED;
        }
    }
    return SONARA_ARCHIVE_EXIT_PASSED;
}

}  // namespace

extern "C" {

SONARA_ARCHIVE_API int sonara_archive_group_records(const char *records, const char *store,
                                                    const SonaraArchiveSink *sink, size_t *groups,
                                                    size_t *files, char *error, size_t error_size) {
    if (records == nullptr) return refuse(error, error_size, "no records named");
    // No C++ exception crosses the C boundary. Memory exhaustion has its own code, and any other
    // exception becomes a usage error with its text.
    try {
        return group_records(records, store, sink, groups, files, error, error_size);
    } catch (const std::bad_alloc &) {
        return SONARA_ARCHIVE_OUT_OF_MEMORY;
    } catch (const std::exception &caught) {
        return refuse(error, error_size, caught.what());
    }
}

}  // extern "C"
