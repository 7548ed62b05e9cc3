// SPDX-License-Identifier: Apache-2.0
#include "mpeg_stream.h"

#include <mpg123.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace sonara_decoding {
namespace {

// Copies at most what remains; at the end it returns 0, which libmpg123 takes as the end of input.
mpg123_ssize_t source_read(void *user, void *buffer, size_t bytes) {
    auto *source = static_cast<MpegStream::Source *>(user);
    const size_t taken = std::min(bytes, source->size - source->position);
    if (taken > 0) std::memcpy(buffer, source->data + source->position, taken);
    source->position += taken;
    return static_cast<mpg123_ssize_t>(taken);
}

off_t source_seek(void *user, off_t offset, int whence) {
    auto *source = static_cast<MpegStream::Source *>(user);
    off_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<off_t>(source->position);
    else if (whence == SEEK_END) base = static_cast<off_t>(source->size);
    else if (whence != SEEK_SET) return -1;
    // Unlike memory_seek, a target outside [0, size] is refused with -1 and the position is left
    // as it was.
    if (offset < -base || offset > static_cast<off_t>(source->size) - base) return -1;
    source->position = static_cast<size_t>(base + offset);
    return static_cast<off_t>(source->position);
}

// A handle reading `source`, configured as libsndfile configures its own.
mpg123_handle *open_handle(MpegStream::Source &source, bool read_info_frame, std::string &error) {
    static std::once_flag initialised;
    // The library is set up once per process, even when several threads open streams at the same
    // moment.
    std::call_once(initialised, [] { mpg123_init(); });
    int code = MPG123_OK;
    mpg123_handle *handle = mpg123_new(nullptr, &code);
    if (handle == nullptr) {
        error = std::string("libmpg123: ") + mpg123_plain_strerror(code);
        return nullptr;
    }
    // Without automatic resampling, the samples stay at the stream's own rate, so the rate
    // mpg123_getformat reports is the one the data has.
    mpg123_param(handle, MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 0);
    long flags = MPG123_FORCE_FLOAT | MPG123_GAPLESS | MPG123_QUIET;
#if MPG123_API_VERSION >= 45
    flags |= MPG123_NO_FRANKENSTEIN;
#endif
    // When told not to read the info frame, libmpg123 decodes a Xing/Info frame as an ordinary
    // audio frame; open relies on this to detect one by counting.
    if (!read_info_frame) flags |= MPG123_IGNORE_INFOFRAME;
    mpg123_param(handle, MPG123_ADD_FLAGS, flags, 0);
    // On either failure the handle is deleted here, so the caller receives null and owns nothing.
    if (mpg123_replace_reader_handle(handle, source_read, source_seek, nullptr) != MPG123_OK ||
        mpg123_open_handle(handle, &source) != MPG123_OK) {
        error = std::string("libmpg123: ") + mpg123_strerror(handle);
        mpg123_delete(handle);
        return nullptr;
    }
    return handle;
}

}  // namespace

// Returns the offset of "Xing" or "Info" in the Layer III frame at start, else SIZE_MAX; version 1
// is reserved and refused. For MPEG-1 stereo without CRC the tag is at start + 4 + 32.
size_t find_info_tag(const unsigned char *content, size_t size, size_t start) {
    if (content == nullptr || start > size || size - start < 4) return SIZE_MAX;
    const unsigned char *header = content + start;
    if (header[0] != 0xFF || (header[1] & 0xE0) != 0xE0) return SIZE_MAX;
    const int version = (header[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const int layer = (header[1] >> 1) & 3;    // 1: Layer III
    if (version == 1 || layer != 1) return SIZE_MAX;
    // A protection bit of 0 means a 16-bit CRC follows the 4-byte header, moving the tag 2 bytes
    // further.
    const bool crc = (header[1] & 1) == 0;
    const bool mono = ((header[3] >> 6) & 3) == 3;
    // The tag follows the frame header, its CRC and the side information.
    const size_t side_info = version == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    const size_t at = start + 4 + (crc ? 2 : 0) + side_info;
    if (at > size || size - at < 4) return SIZE_MAX;
    if (std::memcmp(content + at, "Xing", 4) != 0 && std::memcmp(content + at, "Info", 4) != 0) return SIZE_MAX;
    return at;
}

MpegStream::~MpegStream() {
    if (handle_ != nullptr) mpg123_delete(handle_);
}

// The handle reads through a pointer to source_, so this object must stay where it is for as long
// as handle_ lives.
bool MpegStream::open(const unsigned char *content, size_t size, std::string &error) {
    source_ = {content, size, 0};
    handle_ = open_handle(source_, true, error);
    if (handle_ == nullptr) return false;
    int encoding = 0;
    if (mpg123_getformat(handle_, &sample_rate_, &channels_, &encoding) != MPG123_OK) {
        error = std::string("libmpg123: ") + mpg123_strerror(handle_);
        return false;
    }
    // Before the scan, length and frame count are a Xing/Info frame's when there is one.
    const off_t told = mpg123_length(handle_);
    const off_t declared_mpeg_frames = mpg123_framelength(handle_);
    // The scan reads the whole stream, after which mpg123_framelength reports the frames actually
    // counted.
    if (mpg123_scan(handle_) != MPG123_OK) {
        error = std::string("libmpg123: ") + mpg123_strerror(handle_);
        return false;
    }
    // Counting again with a Xing/Info frame taken as audio tells whether there is one: that count
    // is then one more than the scan's, the same when there is none.
    const off_t counted = mpg123_framelength(handle_);
    // A second handle over its own Source starting at 0 leaves handle_'s position untouched.
    Source again{content, size, 0};
    std::string ignored;
    mpg123_handle *all = open_handle(again, false, ignored);
    // If the second handle cannot be opened or scanned, held stays -1, the comparison below fails
    // and the declared length is left untouched.
    off_t held = -1;
    if (all != nullptr) {
        if (mpg123_scan(all) == MPG123_OK) held = mpg123_framelength(all);
        mpg123_delete(all);
    }
    // Example: an Info frame declaring 100 frames; the scan counts 100, the second handle counts
    // 101, audio_frames is 100 and matches, so the length told before the scan is taken. With no
    // Info frame both counts are equal and nothing is declared.
    if (counted >= 0 && held > counted) {
        // The frame's count must be the stream's: short of it loses the end, past it is a cut or
        // forged stream whose declared length would be believed.
        const off_t audio_frames = held - 1;
        if (declared_mpeg_frames != audio_frames) {
            error = "MP3: its Xing/Info frame declares " + std::to_string(declared_mpeg_frames) +
                    " MPEG frames, the stream holds " + std::to_string(audio_frames);
            return false;
        }
        // A negative length means libmpg123 could not tell one, so the count stays unknown.
        declared_known_ = told >= 0;
        declared_frames_ = declared_known_ ? static_cast<uint64_t>(told) : 0;
    }
    // Clearing every format and allowing only 32-bit float at the stream's rate and channels makes
    // the output match read's float block; any change of format then surfaces as
    // MPG123_NEW_FORMAT.
    mpg123_format_none(handle_);
    if (mpg123_format(handle_, sample_rate_, channels_, MPG123_ENC_FLOAT_32) != MPG123_OK) {
        error = std::string("libmpg123: ") + mpg123_strerror(handle_);
        return false;
    }
    return true;
}

// Loops because one mpg123_read may return fewer bytes than asked for; once MPG123_DONE is seen,
// done_ makes every later call return 0.
long MpegStream::read(float *block, size_t frames) {
    if (done_) return 0;
    const size_t frame_bytes = static_cast<size_t>(channels_) * sizeof(float);
    size_t filled = 0;
    while (filled < frames) {
        size_t got = 0;
        const int code = mpg123_read(handle_, reinterpret_cast<unsigned char *>(block) + filled * frame_bytes,
                                     (frames - filled) * frame_bytes, &got);
        // Bytes are counted in whole frames: with 2 channels a frame is 8 bytes, so 64 bytes
        // advance filled by 8.
        filled += got / frame_bytes;
        if (code == MPG123_DONE) {
            done_ = true;
            break;
        }
        if (code == MPG123_NEW_FORMAT) {
            error_ = "MP3: the stream changes its rate or channel count";
            return -1;
        }
        if (code != MPG123_OK) {
            error_ = std::string("libmpg123: ") + mpg123_strerror(handle_);
            return -1;
        }
        // An OK read of zero bytes ends this call with what is filled so far, instead of looping
        // without progress.
        if (got == 0) break;
    }
    return static_cast<long>(filled);
}

}  // namespace sonara_decoding
