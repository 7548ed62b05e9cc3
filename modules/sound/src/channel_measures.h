// SPDX-License-Identifier: Apache-2.0
// The channel's evidence beyond its sample sums, one unit per measure, all fed block by block
// from the same decoded samples as ChannelEvidence, and the speech gaps from the detector's
// decisions too.
#pragma once

#include <cstdint>

#include "level_distribution.h"
#include "long_term_power.h"
#include "loudness_meter.h"
#include "speech_gaps.h"

struct ChannelMeasures {
    LevelDistribution levels;
    LoudnessMeter loudness;
    SpeechGaps gaps;
    LongTermSpectrum spectrum;

    // false when the spectrum's transform or buffers can't be had.
    bool start(uint32_t sample_rate) {
        levels.start(sample_rate);
        gaps.start(sample_rate);
        loudness.start(sample_rate);
        return spectrum.start(sample_rate);
    }
    void add(const double *samples, uint64_t count) {
        levels.add(samples, count);
        loudness.add(samples, count);
        gaps.add(samples, count);
        spectrum.add(samples, count);
    }
    void finish() { gaps.finish(); }
};
