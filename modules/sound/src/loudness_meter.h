// SPDX-License-Identifier: Apache-2.0
// Integrated loudness (BS.1770 gating) and loudness range (EBU Tech 3342) of one channel,
// measured as a mono programme (channel weight 1). The K filter's two stages run fused with the
// sum of the filtered squares, closed every 100 ms: a 400 ms gating block is the sum of its four
// 100 ms pieces and a 3 s short-term block that of its thirty, so each sample is filtered and
// squared once. Blocks go into histograms of 0.1 LU from -70 LUFS (the absolute gate), each bin
// with its count and its summed energy, so memory stays the same whatever the length. The true
// peak is kept beside it by TruePeak.
#pragma once

#include <cstdint>

#include "true_peak.h"

// One second-order section of the K filter, direct form I.
struct KSection {
    double b0, b1, b2, a1, a2;
};
// The K filter's state: the last two inputs x, shelf outputs m and outputs y; the last
// feed-forward sums of each stage (f of the shelf, g of the high pass), which the pairwise form
// reads.
struct KState {
    double x1, x2, f1, m1, m2, g1, y1, y2;
};

class LoudnessMeter {
public:
    static constexpr double absolute_gate_lufs = -70.0;
    static constexpr double bin_lu = 0.1;
    static constexpr int bin_count = 1000;  // -70 to +30 LUFS, louder blocks in the last bin
    static constexpr int pieces_per_block = 4;         // 400 ms
    static constexpr int pieces_per_short_term = 30;   // 3 s
    static constexpr int pieces_per_short_term_step = 10;  // a short-term block every second

    // The K filter's shelf needs a rate above twice its 1682 Hz centre; at a lower rate the
    // loudness values stay NaN (the true peak is measured at any rate).
    static constexpr uint32_t lowest_rate = 3400;
    void start(uint32_t sample_rate);
    void add(const double *samples, uint64_t count);

    // LUFS; NaN when not measured or when every block fell under the absolute gate.
    double loudness_lufs() const;
    // LU; NaN when not measured: no 3 s short-term block over the gates (a recording under 3 s).
    double loudness_range_lu() const;
    double true_peak_dbtp() const { return true_peak_.dbtp(); }

private:
    struct Histogram {
        uint64_t count[bin_count];
        double energy[bin_count];
        uint64_t total;
        double total_energy;
        void add(double energy);
    };

    // Runs count samples through the K filter; the sum of the filtered squares.
    double filter(const double *x, uint64_t count);
    // The 100 ms piece that just filled: into the blocks that end with it.
    void close_piece();

    uint32_t piece_length_ = 0;  // samples in 100 ms
    uint32_t filled_ = 0;
    double piece_energy_ = 0.0;  // filtered squares on the 16-bit scale
    KSection shelf_{};
    KSection high_pass_{};
    KState state_{};
    double recent_[pieces_per_short_term] = {};  // the last pieces' energies, a ring
    uint64_t pieces_ = 0;
    Histogram blocks_{};
    Histogram short_terms_{};
    TruePeak true_peak_;
};
