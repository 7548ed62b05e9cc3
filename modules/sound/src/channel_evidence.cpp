// SPDX-License-Identifier: Apache-2.0
#include "channel_evidence.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr double full_scale = 32768.0;
constexpr double not_measured = std::numeric_limits<double>::quiet_NaN();

struct PieceSums {
    double sum, squares, largest;  // largest magnitude
};

// The sums of a piece, two samples at a time where SSE2 is there (the compiler does not vectorise
// the magnitude's maximum by itself).
PieceSums sums_of(const double *x, uint64_t n) {
    PieceSums out{0.0, 0.0, 0.0};
    uint64_t k = 0;
#if defined(__SSE2__)
    const __m128d sign = _mm_set1_pd(-0.0);
    // Two sets of running sums, so one add does not wait for the last.
    __m128d sum[2] = {_mm_setzero_pd(), _mm_setzero_pd()};
    __m128d squares[2] = {_mm_setzero_pd(), _mm_setzero_pd()};
    __m128d largest[2] = {_mm_setzero_pd(), _mm_setzero_pd()};
    for (; k + 4 <= n; k += 4) {
        for (int set = 0; set < 2; ++set) {
            const __m128d v = _mm_loadu_pd(x + k + 2 * set);
            sum[set] = _mm_add_pd(sum[set], v);
            squares[set] = _mm_add_pd(squares[set], _mm_mul_pd(v, v));
            largest[set] = _mm_max_pd(largest[set], _mm_andnot_pd(sign, v));
        }
    }
    double lanes[2];
    _mm_storeu_pd(lanes, _mm_add_pd(sum[0], sum[1]));
    out.sum = lanes[0] + lanes[1];
    _mm_storeu_pd(lanes, _mm_add_pd(squares[0], squares[1]));
    out.squares = lanes[0] + lanes[1];
    _mm_storeu_pd(lanes, _mm_max_pd(largest[0], largest[1]));
    out.largest = std::max(lanes[0], lanes[1]);
#endif
    for (; k < n; ++k) {
        out.sum += x[k];
        out.squares += x[k] * x[k];
        out.largest = std::max(out.largest, std::fabs(x[k]));
    }
    return out;
}

}  // namespace

void ChannelEvidence::add(const double *samples, uint64_t count) {
    // The walk feeds decoded payloads only: whole 16-bit values. Pieces are small enough that
    // their sums and sums of squares stay exact in doubles (under 2^53), so summing them in
    // lanes, in any order, gives the same integers.
    constexpr uint64_t piece = 1024;
    for (uint64_t first = 0; first < count; first += piece) {
        const uint64_t n = std::min(piece, count - first);
        const double *x = samples + first;
        PieceSums sums = sums_of(x, n);
        const double largest = sums.largest;
        sum_ += static_cast<int64_t>(sums.sum);
        square_sum_ += static_cast<uint64_t>(sums.squares);
        largest_magnitude_ = std::max(largest_magnitude_, static_cast<int32_t>(largest));
        if (largest >= clipping_magnitude) {
            count_clipped(x, n);
        } else {
            // No sample of the piece at full scale: any run ends here.
            run_length_ = 0;
            run_value_ = static_cast<int32_t>(x[n - 1]);
        }
    }
    frames_ += count;
}

void ChannelEvidence::count_clipped(const double *samples, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        const int32_t x = static_cast<int32_t>(samples[i]);
        const int32_t magnitude = x < 0 ? -x : x;
        if (magnitude < clipping_magnitude) {
            run_length_ = 0;
        } else if (run_length_ != 0 && x == run_value_) {
            // The run's first sample counts once a second one joins it.
            clipped_ += run_length_ == 1 ? 2 : 1;
            ++run_length_;
        } else {
            run_length_ = 1;
        }
        run_value_ = x;
    }
}

double ChannelEvidence::peak_dbfs() const {
    if (largest_magnitude_ == 0) return not_measured;
    return 20.0 * std::log10(static_cast<double>(largest_magnitude_) / full_scale);
}

double ChannelEvidence::rms_dbfs() const {
    if (square_sum_ == 0) return not_measured;
    const double mean_square = static_cast<double>(square_sum_) / static_cast<double>(frames_);
    return 10.0 * std::log10(mean_square / (full_scale * full_scale));
}

double ChannelEvidence::dc_offset() const {
    if (frames_ == 0) return not_measured;
    return static_cast<double>(sum_) / static_cast<double>(frames_) / full_scale;
}

SpeechSegments::~SpeechSegments() { delete[] segments_; }

void SpeechSegments::add_frame(uint32_t position, uint32_t length, uint32_t rate, bool speech) {
    if (!speech || failed_) return;
    const uint64_t end = static_cast<uint64_t>(position) + length;
    const double end_seconds = static_cast<double>(end) / static_cast<double>(rate);
    if (count_ != 0 && open_end_ == position) {
        segments_[count_ - 1].end = end_seconds;
        open_end_ = end;
        return;
    }
    if (count_ == room_) {
        const uint64_t room = room_ == 0 ? 16 : room_ * 2;
        SonaraSegment *grown = new (std::nothrow) SonaraSegment[room];
        if (grown == nullptr) {
            failed_ = true;
            return;
        }
        std::copy(segments_, segments_ + count_, grown);
        delete[] segments_;
        segments_ = grown;
        room_ = room;
    }
    segments_[count_++] = {static_cast<double>(position) / static_cast<double>(rate), end_seconds};
    open_end_ = end;
}
