// SPDX-License-Identifier: Apache-2.0
#include "duplicate_groups.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <numeric>

namespace sonara_archive {
namespace {

// add sets has_hash for a well-formed hash. Grouping sets exact_member and scored, and group
// clears them again.
enum Flag : uint8_t { has_hash = 1, exact_member = 2, scored = 4 };

// Returns -1 for any character that is not a hex digit, which add takes as "no hash".
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The file's number is the count added so far. A bad hex digit clears the flags and ends the loop,
// so a partly filled hash is stored but, lacking has_hash, is never compared. A fingerprint is cut
// to ITEM_BLOCK items and starts a new block when it won't fit in the rest of the last one,
// keeping each file's items contiguous. For example, with 65530 used and 10 items, a new block
// opens.
void DuplicateGroups::add(const std::string &audio_sha256, const std::vector<uint32_t> &fingerprint) {
    const auto file = static_cast<uint32_t>(parent_.size());
    std::array<unsigned char, 32> hash{};
    uint8_t flags = audio_sha256.size() == 64 ? has_hash : 0;
    for (size_t i = 0; flags != 0 && i < 32; ++i) {
        const int high = hex_value(audio_sha256[2 * i]);
        const int low = hex_value(audio_sha256[2 * i + 1]);
        if (high < 0 || low < 0) flags = 0;
        hash[i] = static_cast<unsigned char>(high << 4 | low);
    }
    const size_t count = std::min(fingerprint.size(), ITEM_BLOCK);
    // block_used_ starts at ITEM_BLOCK, so the first file with items opens the first block.
    if (count > ITEM_BLOCK - block_used_) {
        blocks_.push_back(std::make_unique<uint32_t[]>(ITEM_BLOCK));
        block_used_ = 0;
    }
    if (count > 0) std::copy_n(fingerprint.begin(), count, blocks_.back().get() + block_used_);
    // A file without items before any block exists gets position 0. Only files with at least
    // MIN_OVERLAP_ITEMS items are ever looked up by items_of.
    print_at_.push_back(blocks_.empty() ? 0 : (blocks_.size() - 1) * ITEM_BLOCK + block_used_);
    print_size_.push_back(static_cast<uint32_t>(count));
    block_used_ += count;
    hashes_.push_back(hash);
    parent_.push_back(file);
    name_.push_back(file);
    score_.push_back(0.0f);
    flags_.push_back(flags);
}

// Path halving: each step points a file at its grandparent, shortening later walks.
uint32_t DuplicateGroups::root(uint32_t file) {
    while (parent_[file] != file) {
        parent_[file] = parent_[parent_[file]];
        file = parent_[file];
    }
    return file;
}

void DuplicateGroups::join(uint32_t a, uint32_t b) {
    a = root(a);
    b = root(b);
    // The lower number becomes the root, so a group's root is always its lowest-numbered member,
    // whatever the order of joins.
    if (a != b) parent_[std::max(a, b)] = std::min(a, b);
}

void DuplicateGroups::group_exact() {
    std::vector<uint32_t> order;
    for (uint32_t f = 0; f < flags_.size(); ++f) {
        if ((flags_[f] & has_hash) != 0) order.push_back(f);
    }
    // Sorting puts equal hashes side by side. Joining each neighbour pair then links a whole run:
    // three equal hashes take two joins.
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return hashes_[a] < hashes_[b]; });
    for (size_t i = 1; i < order.size(); ++i) {
        if (hashes_[order[i]] != hashes_[order[i - 1]]) continue;
        join(order[i], order[i - 1]);
        flags_[order[i]] |= exact_member;
        flags_[order[i - 1]] |= exact_member;
    }
}

std::optional<double> DuplicateGroups::fingerprint_score(const uint32_t *a, size_t a_size, const uint32_t *b,
                                                         size_t b_size) {
    // Needed overlap is the larger of MIN_OVERLAP_ITEMS and half the shorter, rounded up. For
    // example, sizes 40 and 20 need 16, so offsets run from -4 to 24, and every offset overlaps by
    // at least 16 items.
    const size_t needed = std::max(MIN_OVERLAP_ITEMS, (std::min(a_size, b_size) + 1) / 2);
    if (a_size < needed || b_size < needed) return std::nullopt;
    // b shifted by offset against a: b[i - offset] beside a[i].
    const auto a_n = static_cast<int64_t>(a_size);
    const auto b_n = static_cast<int64_t>(b_size);
    const auto need = static_cast<int64_t>(needed);
    uint64_t best_errors = 0;
    uint64_t best_bits = 0;
    for (int64_t offset = need - b_n; offset <= a_n - need; ++offset) {
        const int64_t from = std::max<int64_t>(0, offset);
        const int64_t to = std::min(a_n, offset + b_n);
        uint64_t errors = 0;
        for (int64_t i = from; i < to; ++i) errors += static_cast<uint64_t>(std::popcount(a[i] ^ b[i - offset]));
        const auto bits = static_cast<uint64_t>(32 * (to - from));
        // errors / bits below best_errors / best_bits
        if (best_bits == 0 || errors * best_bits < best_errors * bits) {
            best_errors = errors;
            best_bits = bits;
        }
    }
    return 1.0 - static_cast<double>(best_errors) / static_cast<double>(best_bits);
}

void DuplicateGroups::sub_values(uint32_t file, std::vector<uint32_t> &keys) const {
    const uint32_t *items = items_of(file);
    keys.assign(items, items + print_size_[file]);
    // Keeps each item's top 20 bits. Duplicates are removed so a file is posted once per
    // sub-value, and candidate counts become distinct shared sub-values.
    for (uint32_t &key : keys) key >>= SUB_VALUE_SHIFT;
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

void DuplicateGroups::group_acoustic() {
    const auto files = static_cast<uint32_t>(parent_.size());
    // The inverted index, built in two passes so that it is exactly its size: the files of
    // sub-value k are postings[offsets[k] .. offsets[k + 1]), in file order.
    constexpr size_t sub_value_count = size_t{1} << (32 - SUB_VALUE_SHIFT);
    // 2^20 + 1 counters, built in two steps: the first pass counts each sub-value into the next
    // slot, and the prefix sum turns the counts into start offsets.
    std::vector<uint32_t> offsets(sub_value_count + 1, 0);
    std::vector<uint32_t> keys;
    for (uint32_t f = 0; f < files; ++f) {
        if (print_size_[f] < MIN_OVERLAP_ITEMS) continue;
        sub_values(f, keys);
        for (const uint32_t key : keys) ++offsets[key + 1];
    }
    for (size_t k = 0; k < sub_value_count; ++k) offsets[k + 1] += offsets[k];
    std::vector<uint32_t> postings(offsets[sub_value_count]);
    {
        // Per-sub-value write positions, starting at each start offset, so files land in
        // increasing order within each list.
        std::vector<uint32_t> filled(offsets.begin(), offsets.end() - 1);
        for (uint32_t f = 0; f < files; ++f) {
            if (print_size_[f] < MIN_OVERLAP_ITEMS) continue;
            sub_values(f, keys);
            for (const uint32_t key : keys) postings[filled[key]++] = f;
        }
    }

    std::vector<uint32_t> candidates;
    for (uint32_t f = 0; f < files; ++f) {
        if (print_size_[f] < MIN_OVERLAP_ITEMS) continue;
        sub_values(f, keys);
        candidates.clear();
        for (const uint32_t key : keys) {
            const uint32_t first = offsets[key], last = offsets[key + 1];
            if (last - first > COMMON_SUB_VALUE_FILES) continue;
            // Each pair once: the files after f (postings are in file order).
            const auto from = std::upper_bound(postings.begin() + first, postings.begin() + last, f);
            // A candidate appears once per shared distinct sub-value, so the length of its run
            // after sorting is the number of sub-values the two files share.
            candidates.insert(candidates.end(), from, postings.begin() + last);
        }
        std::sort(candidates.begin(), candidates.end());
        for (size_t i = 0; i < candidates.size();) {
            size_t j = i;
            while (j < candidates.size() && candidates[j] == candidates[i]) ++j;
            const uint32_t other = candidates[i];
            if (j - i >= MIN_SHARED_SUB_VALUES) {
                const std::optional<double> score =
                    fingerprint_score(items_of(f), print_size_[f], items_of(other), print_size_[other]);
                // A match needs a score of at least 0.85. Each member keeps its best score across
                // all its matches.
                if (score && *score >= 1.0 - MAX_BIT_ERROR_RATE) {
                    join(f, other);
                    for (const uint32_t member : {f, other}) {
                        flags_[member] |= scored;
                        score_[member] = std::max(score_[member], static_cast<float>(*score));
                    }
                }
            }
            i = j;
        }
    }
}

void DuplicateGroups::group(const std::function<bool(uint32_t, uint32_t)> &before) {
    // Every call rebuilds the groups from scratch: each file is its own root again, and only
    // has_hash survives.
    std::iota(parent_.begin(), parent_.end(), 0u);
    for (uint8_t &flags : flags_) flags &= has_hash;  // a second call starts afresh
    std::fill(score_.begin(), score_.end(), 0.0f);
    group_exact();
    group_acoustic();
    const auto files = static_cast<uint32_t>(parent_.size());
    // Each root's name starts as itself. The second loop replaces it with any member that before
    // puts first, ending on the group's first file in path order.
    for (uint32_t f = 0; f < files; ++f) name_[f] = root(f);
    for (uint32_t f = 0; f < files; ++f) {
        const uint32_t r = root(f);
        if (before(f, name_[r])) name_[r] = f;
    }
}

std::optional<DuplicateMark> DuplicateGroups::mark(uint32_t file) const {
    // Only flagged files have a group. join is only called alongside setting a flag, so any file
    // that has a partner carries one.
    if (file >= parent_.size() || (flags_[file] & (exact_member | scored)) == 0) return std::nullopt;
    uint32_t r = file;
    while (parent_[r] != r) r = parent_[r];
    const bool exact = (flags_[file] & exact_member) != 0;
    // Four decimals: the rate is over a few thousand bits at most, and the float holding it
    // would print more digits than it means.
    const double score = exact ? 1.0 : std::round(static_cast<double>(score_[file]) * 1e4) / 1e4;
    return DuplicateMark{name_[r], exact, score};
}

size_t DuplicateGroups::group_count(const std::function<bool(uint32_t)> &counted) const {
    std::vector<uint32_t> names;
    for (uint32_t f = 0; f < parent_.size(); ++f) {
        if (counted && !counted(f)) continue;
        // Counts the distinct group names among the selected files that have a mark.
        if (const auto m = mark(f)) names.push_back(m->group);
    }
    std::sort(names.begin(), names.end());
    return static_cast<size_t>(std::unique(names.begin(), names.end()) - names.begin());
}

size_t DuplicateGroups::grouped_files(const std::function<bool(uint32_t)> &counted) const {
    size_t count = 0;
    for (uint32_t f = 0; f < parent_.size(); ++f) {
        if ((!counted || counted(f)) && mark(f)) ++count;
    }
    return count;
}

size_t DuplicateGroups::memory_bytes() const {
    // Counts vector capacities rather than sizes, and every block at its full ITEM_BLOCK size,
    // since blocks are allocated whole.
    return hashes_.capacity() * sizeof(hashes_[0]) + print_at_.capacity() * sizeof(uint64_t) +
           print_size_.capacity() * sizeof(uint32_t) + blocks_.size() * ITEM_BLOCK * sizeof(uint32_t) +
           parent_.capacity() * sizeof(uint32_t) +
           name_.capacity() * sizeof(uint32_t) + score_.capacity() * sizeof(float) + flags_.capacity();
}

}  // namespace sonara_archive
