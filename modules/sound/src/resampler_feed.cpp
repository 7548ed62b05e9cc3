// SPDX-License-Identifier: Apache-2.0
#include "resampler_feed.h"

#include <cmath>
#include <new>

#include "sample_decoding.h"

namespace {

// What one call can hand back beyond its block's share: the filter's delay comes out in the
// first calls.
constexpr uint64_t output_slack = 4096;

}  // namespace

// Both sides use separate channels of doubles; the error text from soxr_create is dropped, so a
// failure shows up only as a null resampler.
soxr_t create_resampler(uint32_t from, uint32_t to, unsigned channels) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io_spec = soxr_io_spec(SOXR_FLOAT64_S, SOXR_FLOAT64_S);
    return soxr_create(from, to, channels, &error, &io_spec, nullptr, nullptr);
}

// Room is one block's output at the ratio, rounded up, plus output_slack, capped at the whole
// output and never below 1. For example, 48000 to 44100 gives ceil(65536 × 44100 / 48000) = 60212,
// plus 4096 = 64308.
uint64_t one_channel_output_room(uint64_t frames, uint32_t from, uint32_t to) {
    uint64_t output_length = 0;
    if (from == 0 || !resampled_length(frames, from, to, &output_length)) return 1;
    const double per_block = std::ceil(static_cast<double>(resample_block_frames_for(from, to)) *
                                       to / static_cast<double>(from));
    return std::max<uint64_t>(
        1, std::min(output_length, static_cast<uint64_t>(per_block) + output_slack));
}

ResampledChannels resample_channels(double *const *input, uint64_t channels, uint64_t frames,
                                    uint32_t from, uint32_t to) {
    ResampledChannels result{nullptr, 0, nullptr};
    if (from == 0) {
        result.error = resample_error_rate_zero;
        return result;
    }
    uint64_t output_length = 0;
    const bool representable = resampled_length(frames, from, to, &output_length);
    soxr_t resampler = create_resampler(from, to, static_cast<unsigned>(channels));

    // The output is zeroed and sized for the whole resampled length; a length past 64 bits is
    // reported as a memory error.
    double **output = representable ? allocate_channel_arrays(channels, output_length, true)
                                    : nullptr;
    // Where the next block starts in each channel: soxr takes separate channels as an array of
    // pointers.
    const void **in = new (std::nothrow) const void *[channels == 0 ? 1 : channels];
    void **out = new (std::nothrow) void *[channels == 0 ? 1 : channels];
    if (output == nullptr || in == nullptr || out == nullptr) {
        result.error = resample_error_memory;
        // The output arrays, when they were made, go back to the caller as what was produced.
        result.channels = output;
    } else {
        uint64_t produced = 0;
        // Every call may write into all of the output still left. Each step advances the channel
        // pointers by the input consumed and the output made, so deliver has nothing to do.
        result.error = feed_in_blocks(
            resampler, frames, resample_block_frames_for(from, to), output_length,
            [&](uint64_t consumed, uint64_t, uint64_t made_so_far, uint64_t remaining) {
                for (uint64_t c = 0; c < channels; ++c) {
                    in[c] = input[c] + consumed;
                    out[c] = output[c] + made_so_far;
                }
                return FeedStep{in, out, static_cast<size_t>(remaining)};
            },
            [](size_t) {}, &produced);
        result.channels = output;
        result.frames = produced;
    }
    // Both paths get here, so the pointer arrays and the resampler are released whether or not the
    // feed ran.
    delete[] in;
    delete[] out;
    soxr_delete(resampler);
    return result;
}

// The error text is left as it was.
void free_resampled(ResampledChannels *resampled, uint64_t channels) {
    free_channels(resampled->channels, channels);
    resampled->channels = nullptr;
    resampled->frames = 0;
}
