// SPDX-License-Identifier: Apache-2.0
// Integrated loudness (BS.1770 gating) and loudness range of one channel, measured as a mono
// programme (channel weight 1), through libebur128 in its histogram mode: the memory stays the
// same whatever the length. The true peak is kept beside it by TruePeak, which is cheaper than
// libebur128's own oversampling of every sample.
#pragma once

#include <cstdint>

#include "true_peak.h"

#include <ebur128.h>

class LoudnessMeter {
public:
    LoudnessMeter() = default;
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter &) = delete;
    LoudnessMeter &operator=(const LoudnessMeter &) = delete;

    // false when the meter can't be had (the rate refused or no memory): its values stay NaN.
    bool start(uint32_t sample_rate);
    void add(const double *samples, uint64_t count);

    // LUFS; NaN when not measured or when every block fell under the absolute gate.
    double loudness_lufs() const;
    // LU; NaN when not measured.
    double loudness_range_lu() const;
    double true_peak_dbtp() const { return true_peak_.dbtp(); }

private:
    ebur128_state *state_ = nullptr;
    bool failed_ = false;
    TruePeak true_peak_;
};
