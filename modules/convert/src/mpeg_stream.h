// SPDX-License-Identifier: Apache-2.0
// MPEG audio (MP3) decoded with libmpg123 directly, set up as libsndfile sets it up (32-bit float,
// gapless, no resampling), for the one thing libsndfile can't do: reach the stream's end. Over
// our in-memory bytes libsndfile takes mpg123's length estimate (bitrate x size when there is no
// Xing/Info frame) as the frame count and stops every read there, so a VBR file without that
// frame loses its end. Here the whole stream is scanned first, and a Xing/Info frame count that
// differs from the frames the stream holds is refused: short of it loses the end, past it is a
// cut or forged stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct mpg123_handle_struct;

namespace sonara_decoding {

// Where the "Xing"/"Info" tag of a Layer III stream's first frame starts (the stream begins at
// `start`, after any ID3v2 tag), or SIZE_MAX when that frame holds none. libsndfile opens its own
// libmpg123 handle, which can't be told to be quiet and warns on standard error about a tag
// that disagrees with the stream; it is shown the stream with the tag hidden, as it only tells
// the format, and our own quiet handles read the tag.
size_t find_info_tag(const unsigned char *content, size_t size, size_t start);

class MpegStream {
public:
    MpegStream() = default;
    ~MpegStream();
    MpegStream(const MpegStream &) = delete;
    MpegStream &operator=(const MpegStream &) = delete;

    // false with error set when libmpg123 can't open or scan it, or its Xing/Info count lies.
    bool open(const unsigned char *content, size_t size, std::string &error);

    // Up to `frames` interleaved frames into block; 0 at the end of the stream, -1 on an error
    // (error() then says what).
    long read(float *block, size_t frames);
    const std::string &error() const { return error_; }

    int channels() const { return channels_; }
    long sample_rate() const { return sample_rate_; }
    bool declared_known() const { return declared_known_; }  // a Xing/Info frame count
    uint64_t declared_frames() const { return declared_frames_; }

    struct Source {
        const unsigned char *data = nullptr;
        size_t size = 0;
        size_t position = 0;
    };

private:
    mpg123_handle_struct *handle_ = nullptr;
    Source source_;
    int channels_ = 0;
    long sample_rate_ = 0;
    bool declared_known_ = false;
    uint64_t declared_frames_ = 0;
    bool done_ = false;
    std::string error_;
};

}  // namespace sonara_decoding
