// SPDX-License-Identifier: Apache-2.0
// The distribution of one channel's short-frame levels, independent of the voice detector: the
// noise floor is the power mean of the 20 ms frames up to 6 dB above their 10th percentile level
// (a noise whose frames swing widely, as brown noise does, is not read low), the speech level the
// power mean of the frames above their median level less the noise power. Frames of exact digital zero are counted
// apart and never enter the distribution. Memory is one fixed histogram, whatever the length.
#pragma once

#include <cstdint>

class LevelDistribution {
public:
    static constexpr double frame_seconds = 0.020;
    static constexpr double noise_percentile = 10.0;
    static constexpr double noise_band_db = 6.0;
    static constexpr double speech_percentile = 50.0;
    // Levels are kept in 0.25 dB bins from -140 dBFS (below one 16-bit step) to +10 dBFS.
    static constexpr double lowest_dbfs = -140.0;
    static constexpr double bin_db = 0.25;
    static constexpr int bin_count = 600;

    void start(uint32_t sample_rate);
    void add(const double *samples, uint64_t count);

    // NaN when no frame other than digital zero was measured.
    double noise_floor_dbfs() const;
    double noise_power() const;  // full scale 1; NaN as noise_floor_dbfs
    // NaN with no frame above the noise floor's power.
    double speech_level_dbfs() const;
    // speech level less noise floor; NaN when either is.
    double snr_estimate_db() const;
    double digital_silence_seconds() const;

private:
    void close_frame();
    // The level at percentile of the counted frames (the bin's centre).
    double level_at(double percentile) const;

    uint32_t frame_length_ = 0;
    uint32_t rate_ = 0;
    uint32_t filled_ = 0;
    double square_sum_ = 0.0;
    uint64_t zero_frames_ = 0;
    uint64_t counted_ = 0;
    uint64_t bins_[bin_count] = {};
    double bin_power_[bin_count] = {};  // the frames' powers summed per bin
};
