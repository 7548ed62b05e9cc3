// SPDX-License-Identifier: Apache-2.0
#include "memory_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sonara_decoding {
namespace {

sf_count_t memory_length(void *user) { return static_cast<MemoryFile *>(user)->size; }

// The base is 0, the current position or the size by whence; the result is the new position, or -1
// for an unknown whence or a target before the start.
sf_count_t memory_seek(sf_count_t offset, int whence, void *user) {
    auto *file = static_cast<MemoryFile *>(user);
    sf_count_t base = 0;
    if (whence == SEEK_CUR) base = file->position;
    else if (whence == SEEK_END) base = file->size;
    else if (whence != SEEK_SET) return -1;
    // Kept within [0, size] without overflowing on an absurd offset.
    if (offset < -base) return -1;
    // A target past the end is clamped rather than refused: with size 100, SEEK_SET to 150 leaves
    // position at 100, and the next read returns 0.
    if (offset > file->size - base) offset = file->size - base;
    file->position = base + offset;
    return file->position;
}

sf_count_t memory_read(void *destination, sf_count_t count, void *user) {
    auto *file = static_cast<MemoryFile *>(user);
    if (count <= 0) return 0;
    const sf_count_t start = file->position;
    // Seeks and reads keep position within [0, size], so taken is never negative and reads at the
    // end copy nothing.
    const sf_count_t taken = std::min(count, file->size - start);
    auto *out = static_cast<unsigned char *>(destination);
    std::memcpy(out, file->data + start, static_cast<size_t>(taken));
    const auto overlay_end = file->overlay_at + static_cast<sf_count_t>(file->overlay_size);
    // Only the overlap of this read with the overlay range is rewritten: overlay at 13 of size 5,
    // a read of 8 bytes at 10 replaces out[3..7]; with overlay_size 0, from is never below to, so
    // nothing changes.
    const sf_count_t from = std::max(start, file->overlay_at);
    const sf_count_t to = std::min(start + taken, overlay_end);
    for (sf_count_t at = from; at < to; ++at) out[at - start] = file->overlay[at - file->overlay_at];
    file->position += taken;
    return taken;
}

// Nothing is ever written; the file is opened for reading only.
sf_count_t memory_write(const void *, sf_count_t, void *) { return 0; }

sf_count_t memory_tell(void *user) { return static_cast<MemoryFile *>(user)->position; }

}  // namespace

SF_VIRTUAL_IO memory_io() { return {memory_length, memory_seek, memory_read, memory_write, memory_tell}; }

}  // namespace sonara_decoding
