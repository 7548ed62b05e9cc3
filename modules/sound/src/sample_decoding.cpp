// SPDX-License-Identifier: Apache-2.0
#include "sample_decoding.h"

#include <cstdlib>
#include <cstring>

namespace {

// malloc/calloc never get a zero size, so a null result always means exhausted memory.
double *allocate_doubles(uint64_t count, bool zeroed) {
    const uint64_t entries = count == 0 ? 1 : count;
    if (entries > SIZE_MAX / sizeof(double)) return nullptr;
    void *memory = zeroed ? std::calloc(entries, sizeof(double))
                          : std::malloc(entries * sizeof(double));
    return static_cast<double *>(memory);
}

// An array of channel pointers, all null.
double **allocate_channels(uint64_t count) {
    const uint64_t entries = count == 0 ? 1 : count;
    if (entries > SIZE_MAX / sizeof(double *)) return nullptr;
    return static_cast<double **>(std::calloc(entries, sizeof(double *)));
}

// One sample as a signed 16-bit little-endian number from the payload at offset; a byte past
// the payload counts as 0.
double decode_sample(const unsigned char *data, uint64_t data_size, uint64_t offset) {
    const unsigned low = offset < data_size ? data[offset] : 0u;
    const unsigned high = offset + 1 < data_size ? data[offset + 1] : 0u;
    return static_cast<double>(static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8))));
}

// Where a channel's samples lie in each frame of the payload.
struct SampleLayout {
    uint64_t bytes_per_sample;
    uint64_t sample_skip;
};

SampleLayout layout_of(const Head *head) {
    const uint64_t bytes_per_sample = head->bits_per_sample / 8;
    // Deeper samples keep their two most significant bytes, the 16-bit view of the value.
    const uint64_t sample_skip =
        head->bits_per_sample > 16 && bytes_per_sample >= 2 ? bytes_per_sample - 2 : 0;
    return {bytes_per_sample, sample_skip};
}

// The resampler keeps a fixed state for every channel, from about 80 KB at common rates to about
// 600 KB for absurd ones, and takes up to ~13 ms to set it up. Up to this many channels that is
// a small constant; beyond it each channel must bring enough payload to pay for its state.
constexpr uint32_t channels_without_minimum = 32;

}  // namespace

DecodeBound decode_bound(const Head *head) {
    DecodeBound bound{DecodeBound::bounded, 0, head->data_size, head->channels, head->sample_rate};
    // Every standard 8-, 16-, 24- and 32-bit layout has at least one payload byte per sample,
    // whatever the channel count; a header that claims more (sub-byte samples over many
    // channels, channels that start outside their frame) would decode far more than it holds.
    const uint64_t frames = head->data_size / head->block_align;
    bound.samples = frames * head->channels;
    if (bound.samples > head->data_size) {
        bound.kind = DecodeBound::samples_over_bytes;
    } else if (head->channels > channels_without_minimum &&
               head->data_size / head->channels < payload_bytes_per_extra_channel) {
        bound.kind = DecodeBound::thin_channels;
    } else if (head->sample_rate != 0 && head->sample_rate < lowest_bounded_rate) {
        bound.kind = DecodeBound::low_rate;
    }
    return bound;
}

bool payload_decodable(const Head *head, bool in_memory, DecodeBound *bound) {
    *bound = DecodeBound{DecodeBound::bounded, 0, head->data_size, head->channels, head->sample_rate};
    if (head->block_align == 0) return false;
    *bound = decode_bound(head);
    if (bound->kind != DecodeBound::bounded) return false;
    return !in_memory || head->data != nullptr || head->data_size == 0;
}

void decode_channel(const Head *head, uint64_t channel, uint64_t first, uint64_t count,
                    double *samples) {
    const SampleLayout layout = layout_of(head);
    uint64_t offset =
        first * head->block_align + channel * layout.bytes_per_sample + layout.sample_skip;
    const uint64_t last = count == 0 ? 0 : offset + (count - 1) * head->block_align;
    if (count != 0 && last + 1 < head->data_size) {
        // Every byte inside the payload: the same values without the test for each.
        const unsigned char *at = head->data + offset;
        for (uint64_t i = 0; i < count; ++i, at += head->block_align) {
            samples[i] = static_cast<double>(
                static_cast<int16_t>(static_cast<uint16_t>(at[0] | (at[1] << 8))));
        }
        return;
    }
    for (uint64_t i = 0; i < count; ++i, offset += head->block_align) {
        samples[i] = decode_sample(head->data, head->data_size, offset);
    }
}

bool decode_all(const Head *head, Unpack *unpack) {
    std::memset(unpack, 0, sizeof(*unpack));
    const uint64_t frames = head->data_size / head->block_align;
    const uint64_t channels = head->channels;

    double *times = allocate_doubles(frames, false);
    double **payload = allocate_channel_arrays(channels, frames, false);
    if (times == nullptr || payload == nullptr) {
        std::free(times);
        free_channels(payload, channels);
        return false;
    }
    for (uint64_t i = 0; i < frames; ++i) times[i] = static_cast<double>(i) / head->sample_rate;
    for (uint64_t c = 0; c < channels; ++c) decode_channel(head, c, 0, frames, payload[c]);

    unpack->times = times;
    unpack->times_count = frames;
    unpack->payload = payload;
    unpack->channel_count = channels;
    unpack->frames = frames;
    return true;
}

bool free_unpack(Unpack *unpack) {
    if (unpack == nullptr) return true;
    std::free(unpack->times);
    unpack->times = nullptr;
    unpack->times_count = 0;
    if (unpack->payload == nullptr) return true;
    for (uint64_t c = 0; c < unpack->channel_count; ++c) {
        std::free(unpack->payload[c]);
        unpack->payload[c] = nullptr;
    }
    std::free(unpack->payload);
    unpack->payload = nullptr;
    unpack->channel_count = 0;
    unpack->frames = 0;
    return true;
}

void copy_unpack(Unpack *destination, const Unpack *source) {
    if (destination == nullptr) return;
    std::memset(destination, 0, sizeof(*destination));
    if (source == nullptr) return;

    double **payload = nullptr;
    if (source->payload != nullptr) {
        payload = allocate_channel_arrays(source->channel_count, source->frames, false);
        if (payload == nullptr) return;
        for (uint64_t c = 0; c < source->channel_count; ++c) {
            if (source->payload[c] != nullptr && source->frames != 0) {
                std::memcpy(payload[c], source->payload[c], source->frames * sizeof(double));
            }
        }
    }
    double *times = nullptr;
    if (source->times != nullptr) {
        times = allocate_doubles(source->times_count, false);
        if (times == nullptr) {
            free_channels(payload, source->channel_count);
            return;
        }
        if (source->times_count != 0) {
            std::memcpy(times, source->times, source->times_count * sizeof(double));
        }
    }

    destination->payload = payload;
    destination->channel_count = source->channel_count;
    destination->frames = source->frames;
    destination->times = times;
    destination->times_count = source->times_count;
}

void free_channels(double **channels, uint64_t count) {
    if (channels == nullptr) return;
    for (uint64_t c = 0; c < count; ++c) std::free(channels[c]);
    std::free(channels);
}

double **allocate_channel_arrays(uint64_t count, uint64_t frames, bool zeroed) {
    double **channels = allocate_channels(count);
    if (channels == nullptr) return nullptr;
    for (uint64_t c = 0; c < count; ++c) {
        channels[c] = allocate_doubles(frames, zeroed);
        if (channels[c] == nullptr) {
            free_channels(channels, c);
            return nullptr;
        }
    }
    return channels;
}
