// SPDX-License-Identifier: Apache-2.0
#include "clipping_histogram.h"

#include <algorithm>
#include <cmath>
#include <cstring>

double histogram_clipping_coefficient(const unsigned long *histogram, uint64_t bins) {
    // Walk in from both ends at once; a run counts the bins passed since that side's peak
    // last rose, and the longest run tells how far the ends tower over the inside.
    unsigned long left_peak = histogram[0];
    unsigned long right_peak = histogram[bins - 1];
    uint64_t left_run = 0;
    uint64_t right_run = 0;
    uint64_t longest = 0;
    if (bins > 1) {
        uint64_t i = 0;
        uint64_t j = bins - 1;
        do {
            ++i;
            --j;
            ++left_run;
            if (histogram[i] > left_peak) {
                left_peak = histogram[i];
                left_run = 0;
            }
            if (histogram[j] > right_peak) {
                right_peak = histogram[j];
                right_run = 0;
                longest = std::max(longest, left_run);
            } else {
                ++right_run;
                longest = std::max({longest, left_run, right_run});
            }
        } while (i < j);
    }
    return 2.0 * static_cast<double>(longest) / static_cast<double>(bins);
}

void create_hist(double minimum, const double *samples, unsigned long count,
                 unsigned long *histogram, unsigned long bin_count) {
    for (unsigned long i = 0; i < count; ++i) {
        const double offset = samples[i] - minimum;
        // A sample outside the bins is left out rather than counted somewhere else in memory.
        if (!(offset > -1.0 && offset < static_cast<double>(bin_count) &&
              offset < 2147483648.0)) {
            continue;
        }
        ++histogram[static_cast<int32_t>(offset)];
    }
}

void SampleRange::add(const double *samples, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        const double value = samples[i];
        finite_ = finite_ && std::isfinite(value);
        if (!any_) {
            smallest_ = largest_ = value;
            any_ = true;
        }
        if (value > largest_) largest_ = value;
        if (value < smallest_) smallest_ = value;
    }
}

bool SampleRange::histogram(double *origin, uint64_t *bins) const {
    *origin = smallest_;
    *bins = 1;
    const double span = largest_ - smallest_ + 1.0;
    if (!finite_ || !(span < static_cast<double>(max_histogram_bins + 1))) return false;
    *bins = static_cast<uint64_t>(span);
    return true;
}

void SampleHistogram::clear() {
    // Only the bins between the extremes were ever counted in.
    Extremes extremes{};
    if (extremes_of(&extremes)) {
        std::memset(counts_ + extremes.smallest, 0,
                    static_cast<size_t>(extremes.largest - extremes.smallest + 1) *
                        sizeof(unsigned long));
    }
}

void SampleHistogram::add(const double *samples, uint64_t count) {
    create_hist(origin_, samples, count, counts_, bins_);
}

bool SampleHistogram::extremes_of(Extremes *extremes) const {
    // The smallest and largest samples are in the first and last bins counted in.
    uint64_t smallest = 0;
    if (own_bins_) {
        while (smallest < bins_ && counts_[smallest] == 0) ++smallest;
        *extremes = {0, bins_ - 1};
        return smallest < bins_;
    }
    while (smallest < bins_ && counts_[smallest] == 0) ++smallest;
    if (smallest == bins_) return false;
    uint64_t largest = bins_ - 1;
    while (counts_[largest] == 0) --largest;
    *extremes = {smallest, largest};
    return true;
}

double SampleHistogram::clipping_coefficient() const {
    Extremes extremes{};
    if (!extremes_of(&extremes)) return 0.0;
    return histogram_clipping_coefficient(counts_ + extremes.smallest,
                                          extremes.largest - extremes.smallest + 1);
}

double smallest_coefficient(const double *coefficients, uint64_t count) {
    double smallest = coefficients[0];
    for (uint64_t c = 1; c < count; ++c) {
        if (coefficients[c] < smallest) smallest = coefficients[c];
    }
    return smallest;
}
