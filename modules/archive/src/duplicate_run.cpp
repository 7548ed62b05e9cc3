// SPDX-License-Identifier: Apache-2.0
#include "duplicate_run.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

#include "audio_identity.h"
#include "record_json.h"

namespace sonara_archive {
namespace {

// The three booleans of a kept report are packed into one byte of its Span so that take can
// restore them. For example, a known path that was reused gives 1|2 = 3.
enum SpanFlag : uint8_t { path_known = 1, reused = 2, in_memory = 4 };

}  // namespace

DuplicateRun::DuplicateRun() = default;

DuplicateRun::~DuplicateRun() {
    // The spool is made lazily by the first keep, so a run that kept nothing has no file to close.
    if (spool_ != nullptr) std::fclose(spool_);
}

// Kept records get file numbers 0, 1, 2… in call order, which are their indexes in spans_. group
// and take read any number below spans_.size() as a kept record, so every keep must come before
// add_stored.
bool DuplicateRun::keep(const FileReport &report, const std::string &jsonl, std::string &why) {
    if (spool_ == nullptr) {
        // Unlinked at once: nothing is left behind however the run ends.
        spool_ = std::tmpfile();
        if (spool_ == nullptr) {
            why = std::string("cannot make the temporary file the records wait on while duplicates are grouped: ") +
                  std::strerror(errno);
            return false;
        }
    }
    // The length must fit the Span's 32-bit length field; a larger text is refused before any byte
    // of it is written.
    if (jsonl.size() > std::numeric_limits<uint32_t>::max() ||
        std::fwrite(jsonl.data(), 1, jsonl.size(), spool_) != jsonl.size()) {
        why = std::string("cannot write the temporary file the records wait on: ") + std::strerror(errno);
        return false;
    }
    // For example, a known path kept in memory gives path_known|in_memory = 1|4 = 5.
    const uint8_t flags = static_cast<uint8_t>((report.path_known ? path_known : 0) | (report.reused ? reused : 0) |
                                               (report.in_memory ? in_memory : 0));
    spans_.push_back({written_, static_cast<uint32_t>(jsonl.size()), flags});
    // written_ is the offset of the next record. Records of 120 and 80 bytes sit at offsets 0 and
    // 120, and the next one starts at 200.
    written_ += jsonl.size();
    groups_.add(report.audio_sha256.value(), decode_fingerprint(report.fingerprint.value()));
    return true;
}

bool DuplicateRun::add_stored(Store &store, const std::vector<Item> &items, std::string &why) {
    // Only this run's on-disk paths are collected, so a stored file sharing a path with an
    // in-memory item is still added.
    std::vector<std::string_view> checked;
    checked.reserve(items.size());
    for (const Item &item : items) {
        if (!item.in_memory) checked.emplace_back(item.path);
    }
    // Sorting lets the skip test below use binary_search, with O(log n) per stored path.
    std::sort(checked.begin(), checked.end());
    return store.each_identity(
        [&](const std::string &path) { return std::binary_search(checked.begin(), checked.end(), path); },
        [&](std::string path, const std::string &hash, const std::string &print) {
            groups_.add(hash, decode_fingerprint(print));
            // Stored files are numbered after the kept ones in this order, so file run+k is named
            // by stored_paths_[k].
            stored_paths_.push_back(std::move(path));
        },
        why);
}

void DuplicateRun::group(const std::vector<Item> &items) {
    // Only a pointer is kept: items must outlive every later take.
    items_ = &items;
    const size_t run = spans_.size();
    const auto path_of = [&](uint32_t file) -> const std::string & {
        return file < run ? items[file].path : stored_paths_[file - run];
    };
    // Kept records compare by number, which matches path order. Any pair with a stored file
    // compares by path; for example, a kept "b.wav" sorts after a stored "a.wav".
    groups_.group([&](uint32_t a, uint32_t b) {
        // The run's own records are in path order already.
        if (a < run && b < run) return a < b;
        return path_of(a) < path_of(b);
    });
}

bool DuplicateRun::take(size_t index, FileReport &report, std::string &why) {
    const Span &span = spans_.at(index);
    // The stream was last written, so it is flushed before seeking back to read. fseeko takes an
    // off_t, so offsets past a long's range still work.
    if (std::fflush(spool_) != 0 || ::fseeko(spool_, static_cast<off_t>(span.offset), SEEK_SET) != 0) {
        why = std::string("cannot read back the temporary file of the records: ") + std::strerror(errno);
        return false;
    }
    buffer_.resize(span.length);
    if (std::fread(buffer_.data(), 1, span.length, spool_) != span.length) {
        why = "cannot read back the temporary file of the records";
        return false;
    }
    // Drops the line end that the text given to keep carried.
    if (!buffer_.empty() && buffer_.back() == '\n') buffer_.pop_back();
    report = FileReport();
    report.path = (*items_)[index].path;
    if (!record_from_json(buffer_, report, why)) return false;
    // Set again after parsing so the item's path wins over any path the JSON filled in.
    report.path = (*items_)[index].path;
    report.path_known = (span.flags & path_known) != 0;
    report.reused = (span.flags & reused) != 0;
    report.in_memory = (span.flags & in_memory) != 0;
    // A record kept by an earlier run may carry that run's groups: this run's replace them.
    report.duplicate_group = FieldValue<std::string>();
    report.duplicate_kind = FieldValue<std::string>();
    report.duplicate_score = FieldValue<double>();
    if (const std::optional<DuplicateMark> mark = groups_.mark(static_cast<uint32_t>(index))) {
        const size_t run = spans_.size();
        // A group is named by the path of its file mark->group, looked up among kept items or
        // stored paths by the same numbering as group().
        report.duplicate_group = mark->group < run ? (*items_)[mark->group].path : stored_paths_[mark->group - run];
        report.duplicate_kind = std::string(mark->exact ? "exact" : "acoustic");
        report.duplicate_score = mark->score;
    }
    return true;
}

size_t DuplicateRun::groups() const {
    const size_t run = spans_.size();
    // Only groups with at least one member below run, that is one of this run's records, are
    // counted.
    return groups_.group_count([run](uint32_t f) { return f < run; });
}

size_t DuplicateRun::grouped_files() const {
    const size_t run = spans_.size();
    return groups_.grouped_files([run](uint32_t f) { return f < run; });
}

}  // namespace sonara_archive
