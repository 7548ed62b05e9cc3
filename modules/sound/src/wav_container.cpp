// SPDX-License-Identifier: Apache-2.0
#include "wav_container.h"

#include <cstring>

namespace {

constexpr uint32_t chunk_fmt = 0x20746d66;   // "fmt "
constexpr uint32_t chunk_data = 0x61746164;  // "data"
constexpr uint64_t riff_header_size = 12;    // "RIFF", size, form type
constexpr uint64_t fmt_base_end = 24;        // chunk offset just past bits_per_sample
constexpr uint32_t fmt_size_plain = 16;
constexpr uint32_t fmt_size_with_extension = 18;

uint16_t read_u16(const unsigned char *bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

uint32_t read_u32(const unsigned char *bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// One walk over one file: the guard before every read, and the fields read behind it.
class Walk {
public:
    Walk(HeadBytes &bytes, uint64_t length, WalkReport &report)
        : bytes_(bytes), length_(length), report_(report) {}

    // true when need bytes starting at position lie inside the content. Offsets only, so no
    // pointer is ever formed past the buffer.
    bool guard(uint64_t position, uint64_t need) {
        if (position <= length_ && need <= length_ - position) return true;
        report_.guard_failed(need, length_, position);
        return false;
    }

    // The count bytes at position once guarded; null when they lie past the end (reported) or
    // can't be had.
    const unsigned char *field(uint64_t position, uint64_t count) {
        return guard(position, count) ? bytes_.at(position, count) : nullptr;
    }

    bool u16(uint64_t position, uint16_t *value) {
        const unsigned char *bytes = field(position, 2);
        if (bytes != nullptr) *value = read_u16(bytes);
        return bytes != nullptr;
    }

    bool u32(uint64_t position, uint32_t *value) {
        const unsigned char *bytes = field(position, 4);
        if (bytes != nullptr) *value = read_u32(bytes);
        return bytes != nullptr;
    }

    // The 'fmt ' chunk starting at chunk into head; next gets the position of the chunk after it.
    bool fmt_chunk(uint64_t chunk, Head *head, uint64_t *next) {
        uint16_t audio_format = 0;
        if (!u32(chunk + 4, &head->fmt_size)) return false;
        if (!u16(chunk + 8, &audio_format)) return false;
        head->audio_format = audio_format;
        if (!u16(chunk + 10, &head->channels)) return false;
        if (!u32(chunk + 12, &head->sample_rate)) return false;
        if (!u32(chunk + 16, &head->byte_rate)) return false;
        if (!u16(chunk + 20, &head->block_align)) return false;
        if (!u16(chunk + 22, &head->bits_per_sample)) return false;

        if (head->fmt_size == fmt_size_with_extension) {
            uint16_t extension_size = 0;
            if (!u16(chunk + fmt_base_end, &extension_size)) return false;
            if (!guard(chunk + fmt_base_end + 2, extension_size)) return false;
            *next = chunk + fmt_base_end + 2 + extension_size;
        } else if (head->fmt_size == fmt_size_plain) {
            *next = chunk + fmt_base_end;
        } else {
            // Larger chunks (WAVE_FORMAT_EXTENSIBLE declares 40) end where their size says; a
            // position past the content simply ends the walk.
            const uint64_t declared_end = 8 + static_cast<uint64_t>(head->fmt_size);
            *next = chunk + (declared_end > fmt_base_end ? declared_end : fmt_base_end);
        }
        return true;
    }

    bool walk(Head *head, uint64_t *data_offset) {
        if (length_ < riff_header_size) {
            report_.little_content();
            return false;
        }
        const unsigned char *riff = bytes_.at(0, 4);
        if (riff == nullptr) return false;
        if (std::memcmp(riff, "RIFF", 4) != 0) {
            report_.not_riff();
            return false;
        }
        if (!u32(4, &head->riff_size)) return false;
        if (!u32(8, &head->riff_format)) return false;

        uint64_t position = riff_header_size;
        uint64_t data_at = 0;
        while (position < length_) {
            const uint64_t chunk = position;
            uint32_t id = 0;
            if (!u32(chunk, &id)) return false;
            if (id == chunk_fmt) {
                report_.fmt_chunk(chunk);
                if (!fmt_chunk(chunk, head, &position)) return false;
            } else if (id == chunk_data) {
                report_.data_chunk();
                if (!u32(chunk + 4, &head->data_size)) return false;
                if (!guard(chunk + 8, head->data_size)) return false;
                data_at = chunk + 8;
                break;  // nothing after the first 'data' chunk matters
            } else {
                report_.unknown_chunk(id);
                uint32_t size = 0;
                if (!u32(chunk + 4, &size)) return false;
                if (!guard(chunk + 8, size)) return false;
                position = chunk + 8 + size;
                // RIFF pads odd payloads to an even size with one zero byte.
                if ((size & 1u) != 0 && position < length_) {
                    const unsigned char *pad = bytes_.at(position, 1);
                    if (pad == nullptr) return false;
                    if (pad[0] == 0) ++position;
                }
            }
        }

        if (head->data_size == 0 || head->byte_rate == 0) {
            report_.no_data(head->data_size, head->byte_rate);
            return false;
        }
        *data_offset = data_at;
        // Single-precision division, as the duration has always been computed.
        head->duration = static_cast<double>(static_cast<float>(head->data_size) /
                                             static_cast<float>(head->byte_rate));
        return true;
    }

private:
    HeadBytes &bytes_;
    uint64_t length_;
    WalkReport &report_;
};

}  // namespace

bool walk_head(HeadBytes &bytes, uint64_t length, Head *head, uint64_t *data_offset,
               WalkReport &report) {
    std::memset(head, 0, sizeof(*head));
    *data_offset = 0;
    Walk walk(bytes, length, report);
    return walk.walk(head, data_offset);
}
