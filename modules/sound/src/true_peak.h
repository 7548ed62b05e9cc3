// SPDX-License-Identifier: Apache-2.0
// The true peak of one channel as BS.1770 defines it: the largest magnitude of the signal
// oversampled four times through the recommendation's 48-tap interpolation filter. A stretch of
// samples is interpolated only when its largest sample could still give an interpolated value
// above the peak found so far (every output is at most the filter's largest phase gain times the
// largest input it reads), so quiet stretches cost one comparison per sample.
#pragma once

#include <cstdint>

class TruePeak {
public:
    static constexpr int taps = 12;  // per phase
    static constexpr int phases = 4;

    void add(const double *samples, uint64_t count);
    // 20·log10(true peak / 32768); NaN for silence.
    double dbtp() const;

private:
    void interpolate(const double *window, uint64_t count);

    double history_[taps - 1] = {};  // the last samples before the next block, oldest first
    double history_largest_ = 0.0;  // at least the largest magnitude in history_
    double peak_ = 0.0;
};
