// SPDX-License-Identifier: Apache-2.0
// v_read_format and v_read_format_reader: a file's header fields as the check itself reads them,
// for callers that describe or vet a file (its format, its strict rules) without a second reader
// of the chunks.
#include <cerrno>
#include <cstring>

#include "sonara.h"
#include "sound.h"

namespace {

// KSDATAFORMAT_SUBTYPE_PCM: 00000001-0000-0010-8000-00aa00389b71, as stored.
constexpr unsigned char PCM_SUB_FORMAT[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                              0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
constexpr uint64_t RIFF_HEADER_SIZE = 12;      // "RIFF", size, "WAVE"
constexpr uint64_t FMT_FIELDS_END = 24;        // chunk offset just past bits_per_sample
constexpr uint64_t SUB_FORMAT_AT = 8 + 24;     // chunk offset of the extensible sub-format GUID
constexpr uint16_t FORMAT_EXTENSIBLE = 0xFFFE;

// The bytes of a file held whole in memory.
class MemoryBytes final : public HeadBytes {
public:
    explicit MemoryBytes(const unsigned char *content) : content_(content) {}
    const unsigned char *at(uint64_t position, uint64_t) override { return content_ + position; }

private:
    const unsigned char *content_;
};

// The bytes of a file a SonaraReader serves, read in small blocks where the walk asks for them:
// a chunk the walk skips is never read, whatever its size. A read that fails or comes short sets
// the reader's error and ends the walk.
class ReaderBytes final : public HeadBytes {
public:
    explicit ReaderBytes(SonaraReader *reader) : reader_(reader) {}

    const unsigned char *at(uint64_t position, uint64_t count) override {
        if (reader_->error != 0) return nullptr;
        if (position >= start_ && count <= length_ && position - start_ <= length_ - count) {
            return block_ + (position - start_);
        }
        // The walk asks only for bytes inside the file's size.
        const uint64_t size = reader_->size - position < sizeof block_ ? reader_->size - position : sizeof block_;
        if (size < count) return fail(EIO);
        uint64_t done = 0;
        while (done < size) {
            errno = 0;
            const int64_t got = reader_->read_at(reader_->user, block_ + done, static_cast<size_t>(size - done),
                                                 position + done);
            if (got < 0) return fail(errno != 0 ? errno : EIO);
            // Nothing where the size said there were bytes: the file shrank.
            if (got == 0 || static_cast<uint64_t>(got) > size - done) return fail(EIO);
            done += static_cast<uint64_t>(got);
        }
        start_ = position;
        length_ = size;
        return block_;
    }

private:
    const unsigned char *fail(int error) {
        reader_->error = error;
        length_ = 0;
        return nullptr;
    }

    SonaraReader *reader_;
    unsigned char block_[4096];
    uint64_t start_ = 0;
    uint64_t length_ = 0;
};

// The walk over a file of size bytes that bytes hands out, into out (cleared first).
bool describe(HeadBytes &bytes, uint64_t size, SonaraWavFormat *out) {
    std::memset(out, 0, sizeof *out);
    if (size == 0) return false;
    if (size >= RIFF_HEADER_SIZE) {
        const unsigned char *start = bytes.at(0, RIFF_HEADER_SIZE);
        if (start == nullptr) return false;
        out->riff_wave = std::memcmp(start, "RIFF", 4) == 0 && std::memcmp(start + 8, "WAVE", 4) == 0;
    }
    Head head{};
    uint64_t chunk = 0;
    out->head_usable = read_head_quietly_from(bytes, size, &head, &chunk, &out->reached_data);
    // The walk fills the fields one by one and stops at the first that lies past the end: only
    // a chunk whose fields are all inside the content counts as read.
    out->has_format = chunk != 0 && chunk + FMT_FIELDS_END <= size;
    if (!out->has_format) {
        out->head_usable = false;
        return false;
    }
    out->format_code = static_cast<uint16_t>(head.audio_format);
    out->channels = head.channels;
    out->sample_rate = head.sample_rate;
    out->byte_rate = head.byte_rate;
    out->block_align = head.block_align;
    out->bits_per_sample = head.bits_per_sample;
    out->fmt_size = head.fmt_size;
    if (out->format_code == FORMAT_EXTENSIBLE && head.fmt_size >= 40 && chunk + SUB_FORMAT_AT + 16 <= size) {
        const unsigned char *guid = bytes.at(chunk + SUB_FORMAT_AT, 16);
        out->pcm_sub_format = guid != nullptr && std::memcmp(guid, PCM_SUB_FORMAT, 16) == 0;
    }
    if (out->head_usable) {
        out->data_size = head.data_size;
        out->duration = head.duration;
    }
    return true;
}

}  // namespace

extern "C" bool v_read_format(const unsigned char *content, size_t size, SonaraWavFormat *out) {
    if (out == nullptr) return false;
    if (content == nullptr) {
        std::memset(out, 0, sizeof *out);
        return false;
    }
    MemoryBytes bytes(content);
    return describe(bytes, size, out);
}

extern "C" bool v_read_format_reader(SonaraReader *reader, SonaraWavFormat *out) {
    if (out == nullptr) return false;
    std::memset(out, 0, sizeof *out);
    if (reader == nullptr) return false;
    reader->error = 0;
    if (reader->read_at == nullptr) {
        reader->error = EINVAL;
        return false;
    }
    ReaderBytes bytes(reader);
    const bool has_format = describe(bytes, reader->size, out);
    if (reader->error == 0) return has_format;
    // What a failed read left is not the file's header.
    std::memset(out, 0, sizeof *out);
    return false;
}
