// SPDX-License-Identifier: Apache-2.0
#include "level_distribution.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Dividing a frame's mean square by this squared 16-bit full scale gives its power with full scale
// as 1.
constexpr double full_scale_power = 32768.0 * 32768.0;
constexpr double not_measured = std::numeric_limits<double>::quiet_NaN();

double decibels(double power) { return 10.0 * std::log10(power); }

}  // namespace

// The whole object is reset. At 48000 Hz a frame is 960 samples; a rate below 50 Hz would give 0
// samples, so it is raised to 1.
void LevelDistribution::start(uint32_t sample_rate) {
    *this = LevelDistribution();
    rate_ = sample_rate;
    frame_length_ = std::max<uint32_t>(1, static_cast<uint32_t>(sample_rate * frame_seconds));
}

void LevelDistribution::add(const double *samples, uint64_t count) {
    // Before start the frame length is 0, and samples are ignored.
    if (frame_length_ == 0) return;
    uint64_t i = 0;
    while (i < count) {
        // n stops at what the open frame still lacks, so a piece is split at frame boundaries. A
        // partial frame left when the samples end is never closed.
        const uint64_t n = std::min<uint64_t>(count - i, frame_length_ - filled_);
        // Four running sums the compiler can keep in vector lanes. Samples decoded from a payload
        // are whole 16-bit values: every partial sum is then exact, the order changes nothing.
        double sums[4] = {};
        const double *x = samples + i;
        uint64_t k = 0;
        for (; k + 4 <= n; k += 4) {
            for (int lane = 0; lane < 4; ++lane) sums[lane] += x[k + lane] * x[k + lane];
        }
        for (; k < n; ++k) sums[0] += x[k] * x[k];
        square_sum_ += (sums[0] + sums[1]) + (sums[2] + sums[3]);
        filled_ += static_cast<uint32_t>(n);
        i += n;
        if (filled_ == frame_length_) close_frame();
    }
}

void LevelDistribution::close_frame() {
    // A sum of squares is 0 only when every sample is (none is small enough for its square to
    // vanish: samples are on the 16-bit scale).
    if (square_sum_ == 0.0) {
        ++zero_frames_;
    } else {
        const double power = square_sum_ / frame_length_ / full_scale_power;
        const double level = decibels(power);
        // Example: power 0.001 is -30 dBFS and falls in bin (−30 + 140) / 0.25 = 440. Levels
        // outside the range go to bin 0 or bin 599.
        const int bin = std::clamp(static_cast<int>(std::floor((level - lowest_dbfs) / bin_db)), 0,
                                   bin_count - 1);
        ++bins_[bin];
        bin_power_[bin] += power;
        ++counted_;
    }
    filled_ = 0;
    square_sum_ = 0.0;
}

double LevelDistribution::level_at(double percentile) const {
    const double wanted = percentile / 100.0 * static_cast<double>(counted_);
    uint64_t below = 0;
    for (int b = 0; b < bin_count; ++b) {
        below += bins_[b];
        // The answer is the first bin whose running count reaches the wanted share. Example: with
        // 200 frames, the 10th percentile wants 20. The below != 0 test keeps percentile 0 from
        // landing on an empty leading bin.
        if (static_cast<double>(below) >= wanted && below != 0) {
            return lowest_dbfs + (b + 0.5) * bin_db;
        }
    }
    return lowest_dbfs + bin_count * bin_db;
}

double LevelDistribution::noise_power() const {
    if (counted_ == 0) return not_measured;
    const double top = level_at(noise_percentile) + noise_band_db;
    double power = 0.0;
    uint64_t frames = 0;
    // Bins are averaged from the bottom while their centre is within 6 dB above the percentile
    // level. The percentile's own bin holds frames and its centre lies within that limit, so
    // frames is never zero here.
    for (int b = 0; b < bin_count && lowest_dbfs + (b + 0.5) * bin_db <= top; ++b) {
        power += bin_power_[b];
        frames += bins_[b];
    }
    return power / static_cast<double>(frames);
}

double LevelDistribution::noise_floor_dbfs() const {
    const double power = noise_power();
    return std::isnan(power) ? not_measured : decibels(power);
}

double LevelDistribution::speech_level_dbfs() const {
    if (counted_ == 0) return not_measured;
    const double median = level_at(speech_percentile);
    double power = 0.0;
    uint64_t frames = 0;
    for (int b = 0; b < bin_count; ++b) {
        if (lowest_dbfs + (b + 0.5) * bin_db <= median) continue;
        power += bin_power_[b];
        frames += bins_[b];
    }
    if (frames == 0) return not_measured;
    // The speech frames carry the noise under them; its power is taken off.
    const double speech = power / static_cast<double>(frames) - noise_power();
    return speech > 0.0 ? decibels(speech) : not_measured;
}

double LevelDistribution::snr_estimate_db() const {
    const double speech = speech_level_dbfs();
    const double noise = noise_floor_dbfs();
    if (std::isnan(speech) || std::isnan(noise)) return not_measured;
    return speech - noise;
}

double LevelDistribution::digital_silence_seconds() const {
    if (rate_ == 0) return not_measured;
    // Example: 50 zero frames of 960 samples at 48000 Hz give 50 · 960 / 48000 = 1.0 s.
    return static_cast<double>(zero_frames_ * frame_length_) / rate_;
}
