// SPDX-License-Identifier: Apache-2.0
#include "channel_evidence.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace {

constexpr double full_scale = 32768.0;
constexpr double not_measured = std::numeric_limits<double>::quiet_NaN();

}  // namespace

void ChannelEvidence::add(const double *samples, uint64_t count) {
    // Pieces small enough that sums of whole 16-bit values and their squares stay exact in
    // doubles (under 2^53), summed in four lanes the compiler can vectorise.
    constexpr uint64_t piece = 1024;
    for (uint64_t first = 0; first < count; first += piece) {
        const uint64_t n = std::min(piece, count - first);
        const double *x = samples + first;
        double sums[4] = {};
        double squares[4] = {};
        double largest = 0.0;
        uint64_t k = 0;
        for (; k + 4 <= n; k += 4) {
            for (int lane = 0; lane < 4; ++lane) {
                // Decoded samples are whole 16-bit values; anything else counts by its whole part.
                const double v = static_cast<double>(static_cast<int32_t>(x[k + lane]));
                sums[lane] += v;
                squares[lane] += v * v;
                const double magnitude = std::fabs(v);
                largest = magnitude > largest ? magnitude : largest;
            }
        }
        for (; k < n; ++k) {
            const double v = static_cast<double>(static_cast<int32_t>(x[k]));
            sums[0] += v;
            squares[0] += v * v;
            largest = std::max(largest, std::fabs(v));
        }
        sum_ += static_cast<int64_t>((sums[0] + sums[1]) + (sums[2] + sums[3]));
        square_sum_ += static_cast<uint64_t>((squares[0] + squares[1]) + (squares[2] + squares[3]));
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
