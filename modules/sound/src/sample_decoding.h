// SPDX-License-Identifier: Apache-2.0
// Decoding the data chunk a Head points at into samples on the signed 16-bit scale: one channel a
// block at a time for the streaming analysis, or every channel whole into an Unpack. Writes no
// log line itself: what refuses a header is answered, and the caller logs it.
#pragma once

#include <cstdint>

#include "wav_container.h"

// Decoded samples on the signed 16-bit scale, one malloc'd array of doubles per channel.
struct Unpack {
    double *times;
    uint64_t times_count;
    double **payload;
    uint64_t channel_count;
    uint64_t frames;
};

// Why decoding head's payload would cost work or memory out of proportion to its bytes.
struct DecodeBound {
    enum Kind {
        bounded,               // it would not
        samples_over_bytes,    // more samples than payload bytes (samples, data_size)
        thin_channels,         // beyond 32 channels, under 16 KiB of payload each (channels, data_size)
        low_rate,              // a rate the 8000 Hz measurements multiply more than 8-fold
    } kind;
    uint64_t samples;
    uint32_t data_size;
    uint32_t channels;
    uint32_t sample_rate;
};
constexpr uint32_t payload_bytes_per_extra_channel = 16384;
constexpr uint32_t lowest_bounded_rate = 1000;

// Whether decoding and measuring head's payload costs work and memory in proportion to its bytes:
// at most one sample per payload byte, beyond 32 channels at least 16 KiB of payload per channel
// (the resampler's state per channel is fixed), and a sample rate that the 8000 Hz measurements
// multiply at most 8-fold (rate 0 is let through: resampling reports it). head->block_align must
// not be 0.
DecodeBound decode_bound(const Head *head);

// Whether head's payload can be decoded: a frame size (block_align not 0), a header decode_bound
// accepts (bound gets why not; it reads bounded for every other reason), and, when the payload is
// to be read from memory, the payload itself.
bool payload_decodable(const Head *head, bool in_memory, DecodeBound *bound);

// count samples of channel, from frame first on, into samples: the signed 16-bit little-endian
// number where the channel's sample begins in each frame (deeper samples give their two most
// significant bytes), a byte past the payload counting as 0. The payload must be decodable and
// the frames inside it.
void decode_channel(const Head *head, uint64_t channel, uint64_t first, uint64_t count,
                    double *samples);
// Every channel of a decodable head's payload into unpack, which is overwritten, not released.
// false (nothing left allocated) when memory runs out.
bool decode_all(const Head *head, Unpack *unpack);

// Releases every array of unpack; null and repeated calls are fine. Always true.
bool free_unpack(Unpack *unpack);
// Deep copy; destination's previous contents are overwritten, not released.
void copy_unpack(Unpack *destination, const Unpack *source);

// count new malloc'd arrays of frames doubles each (zeroed or not); null (nothing left
// allocated) when memory runs out. Released with free_channels.
double **allocate_channel_arrays(uint64_t count, uint64_t frames, bool zeroed);
void free_channels(double **channels, uint64_t count);
