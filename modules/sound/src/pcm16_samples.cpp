// SPDX-License-Identifier: Apache-2.0
// v_pcm16_reader: a file's decoded samples held whole, interleaved, for a report to play. The
// walk hands the channels over one after another; each lands at its place in the frames.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "sample_walk.h"
#include "sonara.h"

namespace {

// The object handed to callers: buffer owns the samples, and the public samples pointer is set to
// the same memory, so one delete of this object frees both.
struct OwnedPcm16 : SonaraPcm16 {
    std::unique_ptr<int16_t[]> buffer;
};

class Pcm16Samples final : public SampleConsumer {
public:
    explicit Pcm16Samples(uint64_t max_bytes) : max_bytes_(max_bytes) {}

    bool begin(const Head &head) override {
        // walk_reader_samples calls begin only after payload_decodable, so block_align is taken as
        // nonzero here.
        const uint64_t frames = head.data_size / head.block_align;
        // frames < 2^32 and channels < 2^16: the product fits.
        const uint64_t bytes = 2 * frames * head.channels;
        // The refusal text is kept in reason_ and becomes the caller's error through
        // sample_walk_error's refused case.
        if (bytes > max_bytes_) {
            reason_ = "the decoded samples take " + std::to_string(bytes) + " bytes, over the " +
                      std::to_string(max_bytes_) + " allowed";
            return false;
        }
        result_.reset(new (std::nothrow) OwnedPcm16{});
        // An empty payload still gets one element, so a null buffer means only a failed
        // allocation; the trailing () zero-fills it.
        if (result_ != nullptr) result_->buffer.reset(new (std::nothrow) int16_t[bytes == 0 ? 1 : bytes / 2]());
        if (result_ == nullptr || result_->buffer == nullptr) {
            reason_ = "not enough memory for the decoded samples";
            return false;
        }
        result_->channel_count = head.channels;
        result_->sample_rate = head.sample_rate;
        result_->frames = frames;
        result_->samples = result_->buffer.get();
        return true;
    }

    void add(uint64_t channel, const double *samples, uint64_t count) override {
        // channel_ starts at UINT64_MAX, so the first add (channel 0) also resets position. Each
        // later channel restarts at frame 0. With 2 channels, channel 1's sample i lands at index
        // 2i + 1.
        if (channel != channel_) {
            channel_ = channel;
            position_ = 0;
        }
        const uint64_t channels = result_->channel_count;
        int16_t *out = result_->buffer.get() + position_ * channels + channel;
        // Decoded samples are whole 16-bit values.
        for (uint64_t i = 0; i < count; ++i) out[i * channels] = static_cast<int16_t>(samples[i]);
        position_ += count;
    }

    // Ownership passes to the caller, who frees the result with v_free_pcm16.
    SonaraPcm16 *release() { return result_.release(); }
    const std::string &reason() const { return reason_; }

private:
    uint64_t max_bytes_;
    uint64_t channel_ = UINT64_MAX;
    uint64_t position_ = 0;
    std::unique_ptr<OwnedPcm16> result_;
    std::string reason_;
};

}  // namespace

extern "C" {

bool v_pcm16_reader(SonaraReader *reader, uint64_t max_bytes, SonaraPcm16 **out, char *error, size_t error_size) {
    // Cleared first, so every failed return leaves *out null.
    if (out != nullptr) *out = nullptr;
    try {
        if (reader == nullptr || reader->read_at == nullptr || out == nullptr) {
            if (reader != nullptr) reader->error = EINVAL;
            put_walk_error(error, error_size, "no reader or no place for the samples");
            return false;
        }
        Pcm16Samples samples(max_bytes);
        uint64_t failed_at = 0;
        const SampleWalk outcome = walk_reader_samples(reader, samples, &failed_at);
        if (outcome != SampleWalk::done) {
            put_walk_error(error, error_size,
                      sample_walk_error(outcome, *reader, failed_at, samples.reason(), "the decoded samples"));
            return false;
        }
        *out = samples.release();
        return true;
    } catch (...) {
        put_walk_error(error, error_size, "not enough memory for the decoded samples");
        return false;
    }
}

// The cast back to the allocated type makes the owned buffer go with it; a null pcm is a no-op.
void v_free_pcm16(SonaraPcm16 *pcm) { delete static_cast<OwnedPcm16 *>(pcm); }

}  // extern "C"
