// SPDX-License-Identifier: Apache-2.0
#include "true_peak.h"

#include "sample_scan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

// The polyphase interpolation filter of ITU-R BS.1770-4, Annex 2.
constexpr double filter[TruePeak::phases][TruePeak::taps] = {
    {0.0017089843750, 0.0109863281250, -0.0196533203125, 0.0332031250000, -0.0594482421875,
     0.1373291015625, 0.9721679687500, -0.1022949218750, 0.0476074218750, -0.0266113281250,
     0.0148925781250, -0.0083007812500},
    {-0.0291748046875, 0.0292968750000, -0.0517578125000, 0.0891113281250, -0.1665039062500,
     0.4650878906250, 0.7797851562500, -0.2003173828125, 0.1015625000000, -0.0582275390625,
     0.0330810546875, -0.0189208984375},
    {-0.0189208984375, 0.0330810546875, -0.0582275390625, 0.1015625000000, -0.2003173828125,
     0.7797851562500, 0.4650878906250, -0.1665039062500, 0.0891113281250, -0.0517578125000,
     0.0292968750000, -0.0291748046875},
    {-0.0083007812500, 0.0148925781250, -0.0266113281250, 0.0476074218750, -0.1022949218750,
     0.9721679687500, 0.1373291015625, -0.0594482421875, 0.0332031250000, -0.0196533203125,
     0.0109863281250, 0.0017089843750},
};

// The largest sum of |coefficients| of one phase (phases 1 and 2): no output exceeds it times
// the largest input magnitude the phase reads.
constexpr double largest_gain = 2.023;

constexpr uint64_t stretch = 64;

#if defined(__x86_64__) || defined(__i386__)
// The four phases in one register (AVX, without FMA: each phase's sum is taken in the same
// order and with the same roundings as below), two outputs at a time so that one output's
// chain of adds does not wait for the other's. The largest magnitude of the count outputs.
[[gnu::target("avx")]] double interpolate_four_phases(const double *window, uint64_t count, double peak) {
    __m256d coefficients[TruePeak::taps];
    for (int k = 0; k < TruePeak::taps; ++k) {
        coefficients[k] = _mm256_set_pd(filter[3][k], filter[2][k], filter[1][k], filter[0][k]);
    }
    const __m256d sign = _mm256_set1_pd(-0.0);
    __m256d largest = _mm256_set1_pd(peak);
    uint64_t n = 0;
    for (; n + 2 <= count; n += 2) {
        const double *newest = window + n + TruePeak::taps - 1;
        __m256d first = _mm256_setzero_pd();
        __m256d second = _mm256_setzero_pd();
        for (int k = 0; k < TruePeak::taps; ++k) {
            first = _mm256_add_pd(first, _mm256_mul_pd(coefficients[k], _mm256_broadcast_sd(newest - k)));
            second = _mm256_add_pd(second, _mm256_mul_pd(coefficients[k], _mm256_broadcast_sd(newest + 1 - k)));
        }
        largest = _mm256_max_pd(largest, _mm256_max_pd(_mm256_andnot_pd(sign, first), _mm256_andnot_pd(sign, second)));
    }
    for (; n < count; ++n) {
        const double *newest = window + n + TruePeak::taps - 1;
        __m256d out = _mm256_setzero_pd();
        for (int k = 0; k < TruePeak::taps; ++k) {
            out = _mm256_add_pd(out, _mm256_mul_pd(coefficients[k], _mm256_broadcast_sd(newest - k)));
        }
        largest = _mm256_max_pd(largest, _mm256_andnot_pd(sign, out));
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, largest);
    return std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
}
#endif

}  // namespace

void TruePeak::interpolate(const double *window, uint64_t count) {
    // window holds taps - 1 samples of history, then count new ones.
    uint64_t n = 0;
#if defined(__x86_64__) || defined(__i386__)
    static const bool four = __builtin_cpu_supports("avx");
    if (four) {
        peak_ = interpolate_four_phases(window, count, peak_);
        return;
    }
#endif
#if defined(__SSE2__)
    // Two phases to a register, each phase's sum taken in the same order as below.
    const __m128d sign = _mm_set1_pd(-0.0);
    __m128d largest = _mm_set1_pd(peak_);
    for (; n < count; ++n) {
        const double *newest = window + n + taps - 1;
        __m128d early = _mm_setzero_pd();  // phases 0 and 1
        __m128d late = _mm_setzero_pd();   // phases 2 and 3
        for (int k = 0; k < taps; ++k) {
            const __m128d x = _mm_set1_pd(newest[-k]);
            early = _mm_add_pd(early, _mm_mul_pd(_mm_set_pd(filter[1][k], filter[0][k]), x));
            late = _mm_add_pd(late, _mm_mul_pd(_mm_set_pd(filter[3][k], filter[2][k]), x));
        }
        largest = _mm_max_pd(largest, _mm_max_pd(_mm_andnot_pd(sign, early), _mm_andnot_pd(sign, late)));
    }
    double lanes[2];
    _mm_storeu_pd(lanes, largest);
    peak_ = std::max(lanes[0], lanes[1]);
#endif
    for (; n < count; ++n) {
        const double *newest = window + n + taps - 1;
        for (int p = 0; p < phases; ++p) {
            double y = 0.0;
            for (int k = 0; k < taps; ++k) y += filter[p][k] * newest[-k];
            peak_ = std::max(peak_, std::fabs(y));
        }
    }
}

void TruePeak::add(const double *samples, uint64_t count) {
    if (count == 0) return;
    for (uint64_t first = 0; first < count; first += stretch) {
        const uint64_t n = std::min(stretch, count - first);
        const double *fresh = samples + first;
        // The largest input the stretch's outputs read: its samples and the history before it.
        const double stretch_largest = largest_magnitude(fresh, n);
        const double largest = std::max(stretch_largest, history_largest_);
        if (largest * largest_gain > peak_) {
            // The sample values themselves are peak candidates too.
            peak_ = std::max(peak_, stretch_largest);
            if (first >= taps - 1) {
                // The history is the block's own samples before the stretch: read in place.
                interpolate(fresh - (taps - 1), n);
            } else {
                double window[taps - 1 + stretch];
                std::copy(history_, history_ + taps - 1, window);
                std::copy(fresh, fresh + n, window + taps - 1);
                interpolate(window, n);
            }
        }
        // The next stretch's history is this one's last taps - 1 samples when it has them (a
        // shorter stretch is the block's last, settled below).
        history_largest_ = stretch_largest;
    }
    // The history for the next block: its last taps - 1 inputs, some maybe from before it.
    if (count >= taps - 1) {
        std::copy(samples + count - (taps - 1), samples + count, history_);
    } else {
        std::copy(history_ + count, history_ + taps - 1, history_);
        std::copy(samples, samples + count, history_ + (taps - 1 - count));
    }
    const uint64_t last = (count - 1) % stretch + 1;
    if (last < taps - 1) {
        history_largest_ = 0.0;
        for (const double h : history_) history_largest_ = std::max(history_largest_, std::fabs(h));
    }
}

double TruePeak::dbtp() const {
    if (peak_ == 0.0) return std::numeric_limits<double>::quiet_NaN();
    return 20.0 * std::log10(peak_ / 32768.0);
}
