// SPDX-License-Identifier: Apache-2.0
// The overload estimate's histogram scan, and the histogram of 16-bit samples the check counts
// straight from the payload.
#pragma once

#include <cstdint>

// The clipping coefficient of a histogram of bins bins (at least one), 0 to 1: twice the longest
// run of bins walked in from either end since that end's peak last rose, over the bin count. Near
// 1 when samples pile up at the ends, and for the sparse tails of a short channel too.
double histogram_clipping_coefficient(const unsigned long *histogram, uint64_t bins);

// Adds each sample to its bin (sample - minimum, truncated) of histogram; a sample outside the
// bin_count bins is left out.
void create_hist(double minimum, const double *samples, unsigned long count,
                 unsigned long *histogram, unsigned long bin_count);

// The widest histogram a channel may need: decoded samples span 65,536 values; anything wider is
// not a decoded recording and is refused rather than allocated.
constexpr uint64_t max_histogram_bins = uint64_t{1} << 20;

// The extremes of a channel's samples, in any pieces, and the histogram they need.
class SampleRange {
public:
    void add(const double *samples, uint64_t count);
    // The bins from the smallest sample to the largest, for create_hist with origin: false when
    // a sample is not finite or they span more than max_histogram_bins. 1 bin for no samples.
    bool histogram(double *origin, uint64_t *bins) const;

private:
    double smallest_ = 0.0;
    double largest_ = 0.0;
    bool any_ = false;
    bool finite_ = true;
};

// A channel's histogram in the caller's counters, fed in any pieces through create_hist. Either
// the 65,536 16-bit values, for samples decoded from a payload, scanned from the first bin
// counted in to the last: the histogram create_hist makes from the channel's smallest sample, so
// the coefficient is the same bit for bit. Or the channel's own bins from its smallest sample
// (SampleRange), scanned whole.
class SampleHistogram {
public:
    static constexpr uint64_t counter_count = 65536;

    // counters: counter_count of them, all zero to begin with.
    explicit SampleHistogram(unsigned long *counters)
        : counts_(counters), origin_(-32768.0), bins_(counter_count), own_bins_(false) {}
    // counters: bins of them, all zero; origin: the channel's smallest sample.
    SampleHistogram(unsigned long *counters, double origin, uint64_t bins)
        : counts_(counters), origin_(origin), bins_(bins), own_bins_(true) {}

    // Empty again, with every counter back at zero.
    void clear();
    void add(const double *samples, uint64_t count);
    // 0 for no samples.
    double clipping_coefficient() const;

private:
    struct Extremes {
        uint64_t smallest;  // bin indices
        uint64_t largest;
    };
    // false when nothing was counted in.
    bool extremes_of(Extremes *extremes) const;

    unsigned long *counts_;
    double origin_;
    uint64_t bins_;
    bool own_bins_;
};

// The smallest of count (at least one) coefficients, the first of equals.
double smallest_coefficient(const double *coefficients, uint64_t count);
