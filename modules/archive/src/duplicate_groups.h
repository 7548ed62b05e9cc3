// SPDX-License-Identifier: Apache-2.0
// Groups the recordings of a run (and those a results store knows) that are the same audio: by
// equal audio hashes ("exact"), and by fingerprints that line up ("acoustic"). Candidates come
// from an inverted index of fingerprint sub-values, so the work grows with the files and their
// near matches, never with every pair; each candidate pair is then verified.
//
// The acoustic rule: two fingerprints match when, at some alignment, they overlap by at least
// MIN_OVERLAP_ITEMS items and half the shorter one, and over that overlap at most
// MAX_BIT_ERROR_RATE of their bits differ. The score is 1 minus that bit-error rate.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sonara_archive {

constexpr size_t MIN_OVERLAP_ITEMS = 16;     // about 2 s of audio
constexpr double MAX_BIT_ERROR_RATE = 0.15;  // copies stay under 0.08, distinct speech over 0.3
// The sub-value indexed: an item's top 20 bits, which a re-encoded copy keeps far more often
// than the whole item.
constexpr unsigned SUB_VALUE_SHIFT = 12;
// Candidates share at least this many distinct sub-values with a file.
constexpr uint32_t MIN_SHARED_SUB_VALUES = 2;
// A sub-value this many files share says nothing (silence, a tone) and picks no candidate.
constexpr uint32_t COMMON_SUB_VALUE_FILES = 256;
// Fingerprints are held in blocks of this many items, a file's items in one block (so a
// fingerprint longer than this is cut to it: 2.3 hours of audio, never one the engine makes).
constexpr size_t ITEM_BLOCK = size_t{1} << 16;

struct DuplicateMark {
    uint32_t group;  // the member that names the group: the first in path order
    bool exact;      // another member has the same decoded samples
    double score;    // 1.0 when exact; else the best fingerprint score with a member
};

class DuplicateGroups {
public:
    // The next file's identities; audio_sha256 empty or not 64 hex digits: none; fingerprint:
    // its raw items (empty: none, never matched acoustically). Files are numbered from 0 in the
    // order added.
    void add(const std::string &audio_sha256, const std::vector<uint32_t> &fingerprint);
    size_t size() const { return parent_.size(); }

    // Groups every file added; before(a, b) orders two files by path (a group is named by its
    // first). Adding files afterwards needs another call.
    void group(const std::function<bool(uint32_t, uint32_t)> &before);

    // The file's group, when it has one.
    std::optional<DuplicateMark> mark(uint32_t file) const;
    // Groups of two or more, and the files in them, among the files selected (all when null).
    size_t group_count(const std::function<bool(uint32_t)> &counted = nullptr) const;
    size_t grouped_files(const std::function<bool(uint32_t)> &counted = nullptr) const;

    // The fingerprint score of a against b (1 - the best aligned bit-error rate), or nothing when
    // they don't overlap enough; public for the tests.
    static std::optional<double> fingerprint_score(const uint32_t *a, size_t a_size, const uint32_t *b,
                                                   size_t b_size);
    // The bytes held, for the benchmark.
    size_t memory_bytes() const;

private:
    uint32_t root(uint32_t file);
    void join(uint32_t a, uint32_t b);
    void group_exact();
    void group_acoustic();
    const uint32_t *items_of(uint32_t file) const {
        return blocks_[print_at_[file] / ITEM_BLOCK].get() + print_at_[file] % ITEM_BLOCK;
    }
    // The distinct sub-values of file's fingerprint, sorted, into keys.
    void sub_values(uint32_t file, std::vector<uint32_t> &keys) const;

    // Per file: 32 bytes of hash, 8 of fingerprint position and 4 of its length, 4 each of
    // parent, name and score, and a flags byte: 57 bytes. The fingerprints' items sit in blocks
    // filled one after another (no slack of a growing array); the index made while grouping
    // takes 4 bytes per distinct sub-value of each file and 4 MiB of offsets.
    std::vector<std::array<unsigned char, 32>> hashes_;
    std::vector<uint64_t> print_at_;      // block * ITEM_BLOCK + offset of the file's first item
    std::vector<uint32_t> print_size_;
    std::vector<std::unique_ptr<uint32_t[]>> blocks_;
    size_t block_used_ = ITEM_BLOCK;  // items taken in the last block
    std::vector<uint32_t> parent_;
    std::vector<uint32_t> name_;
    std::vector<float> score_;
    std::vector<uint8_t> flags_;
};

}  // namespace sonara_archive
