// SPDX-License-Identifier: Apache-2.0
// Scans over blocks of decoded samples, two samples at a time where SSE2 is there: the compiler
// does not vectorise a maximum or a comparison's mask over doubles by itself (it may not reorder
// them around a NaN), and these run over every sample.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The largest |x| of count samples; 0 for none.
inline double largest_magnitude(const double *x, uint64_t count) {
    double largest = 0.0;
    uint64_t k = 0;
#if defined(__SSE2__)
    const __m128d sign = _mm_set1_pd(-0.0);
    __m128d lanes[2] = {_mm_setzero_pd(), _mm_setzero_pd()};
    for (; k + 4 <= count; k += 4) {
        lanes[0] = _mm_max_pd(lanes[0], _mm_andnot_pd(sign, _mm_loadu_pd(x + k)));
        lanes[1] = _mm_max_pd(lanes[1], _mm_andnot_pd(sign, _mm_loadu_pd(x + k + 2)));
    }
    double out[2];
    _mm_storeu_pd(out, _mm_max_pd(lanes[0], lanes[1]));
    largest = std::max(out[0], out[1]);
#endif
    for (; k < count; ++k) largest = std::max(largest, std::fabs(x[k]));
    return largest;
}

// Bit k (k < 32) set where x[k] differs from x[k - 1] (x[-1] must be readable), for count <= 32.
inline uint32_t changes_from_the_last(const double *x, uint32_t count) {
    uint32_t mask = 0;
    uint32_t k = 0;
#if defined(__SSE2__)
    for (; k + 2 <= count; k += 2) {
        const __m128d differ = _mm_cmpneq_pd(_mm_loadu_pd(x + k), _mm_loadu_pd(x + k - 1));
        mask |= static_cast<uint32_t>(_mm_movemask_pd(differ)) << k;
    }
#endif
    for (; k < count; ++k) mask |= (x[k] != x[k - 1] ? 1u : 0u) << k;
    return mask;
}
