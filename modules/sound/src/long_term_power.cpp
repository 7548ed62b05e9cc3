// SPDX-License-Identifier: Apache-2.0
#include "long_term_power.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include <kiss_fftr.h>

namespace {

constexpr double not_measured = std::numeric_limits<double>::quiet_NaN();
constexpr double pi = 3.14159265358979323846;

// Power in decibels; transform never calls it with a zero sum, and a zero ratio in hum_in is
// excluded by the line > 0 check.
double decibels(double power) { return 10.0 * std::log10(power); }

template <typename T>
std::unique_ptr<T[]> allocate(uint64_t count) {
    // The trailing () value-initialises the array, so the power_ sums start at zero; nothrow
    // yields nullptr on failure, which start checks.
    return std::unique_ptr<T[]>(new (std::nothrow) T[count]());
}

}  // namespace

LongTermSpectrum::~LongTermSpectrum() {
    if (plan_ != nullptr) kiss_fftr_free(plan_);
}

bool LongTermSpectrum::start(uint32_t sample_rate) {
    // start is called again for each channel, so the previous channel's plan is freed before the
    // new one is made.
    if (plan_ != nullptr) kiss_fftr_free(plan_);
    plan_ = nullptr;
    rate_ = sample_rate;
    // kissfft's real transform wants an even length.
    length_ = (sample_rate / frames_per_second) & ~1u;
    // A rate too low for the hum's bins: nothing to measure, which is no failure.
    if (length_ < 2 * kept_bins) return true;
    // Only reached when length_ is at least 162, that is at rates of 810 Hz and up; below that
    // plan_ stays nullptr and every answer is NaN. At 48 kHz: length_ 9600, bins_ 4801.
    bins_ = length_ / 2 + 1;
    // Every per-channel accumulator is reset here, so one object serves channel after channel; the
    // stride stays 1 until expect sets it.
    filled_ = 0;
    square_sum_ = 0.0;
    frame_index_ = 0;
    stride_ = 1;
    std::fill(class_frames_, class_frames_ + class_count, 0);
    plan_ = kiss_fftr_alloc(static_cast<int>(length_), 0, nullptr, nullptr);
    window_ = allocate<float>(length_);
    frame_ = allocate<float>(length_);
    spectrum_ = allocate<float>(2 * static_cast<uint64_t>(bins_));
    // One row per level class, each kept_bins bins then band_count() bands: at 48 kHz 81 + 481 =
    // 562 doubles a row.
    power_ = allocate<double>(static_cast<uint64_t>(class_count) * (kept_bins + band_count()));
    if (plan_ == nullptr || !window_ || !frame_ || !spectrum_ || !power_) {
        // Unmeasured as a whole: add and the answers look at plan_ alone.
        if (plan_ != nullptr) kiss_fftr_free(plan_);
        plan_ = nullptr;
        return false;
    }
    for (uint32_t i = 0; i < length_; ++i) {
        // Periodic Hann window, dividing by length_ rather than length_ - 1.
        window_[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * pi * i / length_));
    }
    return true;
}

void LongTermSpectrum::expect(uint64_t samples) {
    if (length_ == 0) return;
    // samples counts frames of the channel: at 48 kHz, 60 s gives 2,880,000 / 9600 = 300 frames, /
    // 25 = stride 12, so 25 frames are transformed. 49 frames give stride 1; 400 frames or more
    // reach 16.
    stride_ = std::clamp<uint64_t>(samples / length_ / frames_wanted, 1, widest_stride);
}

void LongTermSpectrum::add(const double *samples, uint64_t count) {
    if (plan_ == nullptr) return;
    uint64_t i = 0;
    while (i < count) {
        // A frame can span several calls: n is at most what completes the current frame.
        const uint64_t n = std::min<uint64_t>(count - i, length_ - filled_);
        // Skipped frames are not copied, yet they still advance filled_ and frame_index_, so the
        // stride counts every frame.
        const bool kept = transforms(frame_index_);
        if (kept) {
            // Windowed as it is copied; the level is of the samples before the window.
            float *to = frame_.get() + filled_;
            const float *window = window_.get() + filled_;
            double squares = 0.0;
            for (uint64_t k = 0; k < n; ++k) {
                // A sample of 32768 reads 1, full scale.
                const auto v = static_cast<float>(samples[i + k] * (1.0 / 32768.0));
                squares += static_cast<double>(v) * v;
                to[k] = v * window[k];
            }
            square_sum_ += squares;
        }
        filled_ += static_cast<uint32_t>(n);
        i += n;
        // A trailing partial frame is never transformed.
        if (filled_ == length_) {
            if (kept) transform();
            square_sum_ = 0.0;
            ++frame_index_;
            filled_ = 0;
        }
    }
}

void LongTermSpectrum::transform() {
    // Digital zero: left out.
    if (square_sum_ == 0.0) return;
    // Mean square level in dBFS. At -30 dBFS the class is floor(90 / 6) = 15; anything under -120
    // goes to class 0, and anything from -6 up goes to 19.
    const double level = decibels(square_sum_ / length_);
    const int level_class = std::clamp(
        static_cast<int>(std::floor((level - lowest_class_dbfs) / class_db)), 0, class_count - 1);
    ++class_frames_[level_class];

    // spectrum_ holds 2 * bins_ floats, read as bins_ complex pairs.
    auto *out = reinterpret_cast<kiss_fft_cpx *>(spectrum_.get());
    kiss_fftr(plan_, frame_.get(), out);
    double *power = power_.get() + static_cast<uint64_t>(level_class) * (kept_bins + band_count());
    auto power_of = [&](uint32_t k) {
        return static_cast<double>(out[k].r) * out[k].r + static_cast<double>(out[k].i) * out[k].i;
    };
    for (uint32_t k = 0; k < kept_bins; ++k) power[k] += power_of(k);
    // The bands cover every bin, the kept ones too; the last may be short: with 4801 bins, band
    // 480 holds bin 4800 alone.
    for (uint32_t low = 0, band = 0; low < bins_; low += bins_per_band, ++band) {
        double sum = 0.0;
        for (uint32_t k = low; k < std::min(bins_, low + bins_per_band); ++k) sum += power_of(k);
        power[kept_bins + band] += sum;
    }
}

double LongTermSpectrum::bin_power(uint32_t bin, int first, int last) const {
    double sum = 0.0;
    for (int c = first; c <= last; ++c) sum += power_[static_cast<uint64_t>(c) * (kept_bins + band_count()) + bin];
    return sum;
}

double LongTermSpectrum::band_power(uint32_t band, int first, int last) const {
    return bin_power(kept_bins + band, first, last);
}

double LongTermSpectrum::bandwidth_hz(double speech_dbfs) const {
    if (plan_ == nullptr) return not_measured;
    int first = 0;
    if (!std::isnan(speech_dbfs)) {
        // Classes from the one holding speech_dbfs upward; with NaN all classes count.
        first = std::clamp(static_cast<int>(std::floor((speech_dbfs - lowest_class_dbfs) / class_db)), 0,
                           class_count - 1);
    }
    uint64_t frames = 0;
    for (int c = first; c < class_count; ++c) frames += class_frames_[c];
    if (frames == 0) return not_measured;
    const uint32_t bands = band_count();
    double loudest = 0.0;
    // From 100 Hz up: a DC offset or rumble is no measure of the band.
    for (uint32_t b = 2; b < bands; ++b) loudest = std::max(loudest, band_power(b, first, class_count - 1));
    if (loudest <= 0.0) return not_measured;
    const double floor = loudest * std::pow(10.0, -bandwidth_floor_db / 10.0);
    // Scans down from the top band; the first band at or over the floor gives its upper edge. At
    // 48 kHz, band 79 gives 800 * 48000 / 9600 = 4000 Hz, and the Nyquist cap only matters for the
    // short last band.
    for (uint32_t b = bands; b-- > 2;) {
        if (band_power(b, first, class_count - 1) >= floor) {
            const double edge = static_cast<double>((b + 1) * bins_per_band) * rate_ / length_;
            return std::min(edge, rate_ / 2.0);
        }
    }
    return not_measured;
}

void LongTermSpectrum::hum(double noise_dbfs, double &hz, double &db) const {
    hz = not_measured;
    db = not_measured;
    if (plan_ == nullptr || std::isnan(noise_dbfs)) return;
    // Classes up to noise + 6 dB: a floor of -60 dBFS gives class floor(66 / 6) = 11, so classes 0
    // to 11.
    const int quiet = std::clamp(
        static_cast<int>(std::floor((noise_dbfs + class_db - lowest_class_dbfs) / class_db)), 0,
        class_count - 1);
    hum_in(quiet, hz, db);
}

void LongTermSpectrum::hum_in(int last, double &hz, double &db) const {
    uint64_t frames = 0;
    for (int c = 0; c <= last; ++c) frames += class_frames_[c];
    if (frames == 0) return;
    const double bin_hz = static_cast<double>(rate_) / length_;
    double best = -std::numeric_limits<double>::infinity();
    double best_hz = 0.0;
    for (const double mains : {50.0, 60.0}) {
        double line = 0.0;
        double neighbours = 0.0;
        for (int harmonic = 1; harmonic <= 4; ++harmonic) {
            // With 5 Hz bins the 50 Hz family falls on bins 10, 20, 30 and 40, and the 60 Hz
            // family on 12, 24, 36 and 48. A harmonic whose outer neighbour would leave the kept
            // bins ends the family.
            const auto centre = static_cast<uint32_t>(std::lround(mains * harmonic / bin_hz));
            if (centre + 8 >= kept_bins) break;
            // The line with its window's main lobe; the neighbours' median outside it.
            line += bin_power(centre - 1, 0, last) + bin_power(centre, 0, last) + bin_power(centre + 1, 0, last);
            double around[8];
            int n = 0;
            for (uint32_t d = 3; d <= 6; ++d) {
                around[n++] = bin_power(centre - d, 0, last);
                around[n++] = bin_power(centre + d, 0, last);
            }
            // The element at index 4 of eight, the upper median.
            std::nth_element(around, around + 4, around + 8);
            neighbours += 3.0 * around[4];
        }
        if (line <= 0.0) continue;
        // Neighbours of zero under a line with power: a fixed 120 dB.
        const double excess = neighbours > 0.0 ? decibels(line / neighbours) : 120.0;
        if (excess > best) {
            best = excess;
            best_hz = mains;
        }
    }
    // best stays at -infinity when neither family had any line power.
    if (!std::isfinite(best)) return;
    // db is reported even when it is under the threshold; only hz waits for it.
    db = best;
    if (best >= hum_threshold_db) hz = best_hz;
}

uint32_t LongTermSpectrum::point_count() const {
    if (plan_ == nullptr) return 0;
    // Kept bins 0 to 79 are points 0 to 79; bin 80 is left to band 8, where the bands begin. At 48
    // kHz: 80 + 481 - 8 = 553 points.
    return (kept_bins - 1) + (band_count() - (kept_bins - 1) / bins_per_band);
}

void LongTermSpectrum::point(uint32_t index, double speech_dbfs, double noise_dbfs, double &hz,
                             double &speech, double &noise) const {
    hz = speech = noise = not_measured;
    if (index >= point_count()) return;
    const int first = std::isnan(speech_dbfs) ? 0
                      : std::clamp(static_cast<int>(std::floor((speech_dbfs - lowest_class_dbfs) / class_db)),
                                   0, class_count - 1);
    // A NaN noise level gives last = -1, so no noise frames and a NaN noise value.
    const int last = std::isnan(noise_dbfs) ? -1
                     : std::clamp(static_cast<int>(std::floor((noise_dbfs + class_db - lowest_class_dbfs) /
                                                              class_db)),
                                  0, class_count - 1);
    uint64_t speech_frames = 0;
    uint64_t noise_frames = 0;
    for (int c = 0; c < class_count; ++c) {
        if (c >= first) speech_frames += class_frames_[c];
        if (c <= last) noise_frames += class_frames_[c];
    }
    const double bin_hz = static_cast<double>(rate_) / length_;
    // |X|^2 of a Hann-windowed sine of amplitude 1 in its bin: (length / 4)^2.
    const double sine = static_cast<double>(length_) * length_ / 16.0;
    double bins = 1.0;
    uint32_t entry = index;  // a kept bin, or kept_bins + band
    if (index < kept_bins - 1) {
        hz = index * bin_hz;
    } else {
        const uint32_t band = index - (kept_bins - 1) + (kept_bins - 1) / bins_per_band;
        const uint32_t low = band * bins_per_band;
        bins = std::min(bins_, low + bins_per_band) - low;
        // A band's hz is its middle bin: band 8 covers bins 80 to 89, so (80 + 4.5) * 5 = 422.5
        // Hz.
        hz = (low + (bins - 1) / 2.0) * bin_hz;
        entry = kept_bins + band;
    }
    // Dividing by bins gives the mean per 5 Hz bin, and dividing by the frame count gives the mean
    // per frame.
    if (speech_frames > 0) speech = bin_power(entry, first, class_count - 1) / bins / speech_frames / sine;
    if (noise_frames > 0) noise = bin_power(entry, 0, last) / bins / noise_frames / sine;
}
