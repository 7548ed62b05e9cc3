// SPDX-License-Identifier: Apache-2.0
// The log lines of the measurements and of decoding, as calls the streaming analysis makes
// wherever it meets their condition. The library's sound module (sound.cpp) writes them, so each
// line names that module whichever unit found the cause.
#pragma once

#include <cstdint>

#include "sample_decoding.h"

struct MeasurementLog {
    // A resampling failure of the sound called name (null: "unknown").
    void (*resample_error)(const char *name, const char *error);
    // The detector can't be used (or a measurement's working memory can't be had).
    void (*bad_sample_rate)();
    // A frame the detector could not classify; position is its first sample's index.
    void (*frame_error)(uint32_t position);
    // The overload estimate's working memory can't be had.
    void (*overload_memory)();
    // A channel's samples span a range no histogram can hold, or aren't all finite.
    void (*samples_too_wide)();
    // A header whose payload decoding refuses, and why.
    void (*decode_refused)(const DecodeBound &bound);
};
