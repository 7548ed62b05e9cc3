// SPDX-License-Identifier: Apache-2.0
#include "loudness_meter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <ebur128.h>

namespace {

constexpr double not_measured = std::numeric_limits<double>::quiet_NaN();

}  // namespace

LoudnessMeter::~LoudnessMeter() {
    if (state_ != nullptr) ebur128_destroy(&state_);
}

bool LoudnessMeter::start(uint32_t sample_rate) {
    if (state_ != nullptr) ebur128_destroy(&state_);
    true_peak_ = TruePeak();
    state_ = ebur128_init(1, sample_rate, EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_HISTOGRAM);
    failed_ = state_ == nullptr;
    return !failed_;
}

void LoudnessMeter::add(const double *samples, uint64_t count) {
    true_peak_.add(samples, count);
    if (state_ == nullptr || failed_) return;
    // libebur128 takes full scale as 1.0.
    constexpr uint64_t piece = 1024;
    double scaled[piece];
    for (uint64_t first = 0; first < count; first += piece) {
        const uint64_t n = std::min(piece, count - first);
        for (uint64_t i = 0; i < n; ++i) scaled[i] = samples[first + i] / 32768.0;
        if (ebur128_add_frames_double(state_, scaled, n) != EBUR128_SUCCESS) {
            failed_ = true;
            return;
        }
    }
}

double LoudnessMeter::loudness_lufs() const {
    double value = 0.0;
    if (state_ == nullptr || failed_ || ebur128_loudness_global(state_, &value) != EBUR128_SUCCESS ||
        !std::isfinite(value)) {
        return not_measured;
    }
    return value;
}

double LoudnessMeter::loudness_range_lu() const {
    double value = 0.0;
    if (state_ == nullptr || failed_ || ebur128_loudness_range(state_, &value) != EBUR128_SUCCESS ||
        !std::isfinite(value)) {
        return not_measured;
    }
    return value;
}
