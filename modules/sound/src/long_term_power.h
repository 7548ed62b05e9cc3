// SPDX-License-Identifier: Apache-2.0
// The long-term spectrum of one channel, from which its real bandwidth and any mains hum are
// read. Frames of 200 ms (5 Hz bins, so 50 and 60 Hz and their harmonics fall on whole bins),
// Hann-windowed and not overlapped, are transformed with kissfft and their power summed by the
// frame's level, in 6 dB classes: once the level distribution knows the noise floor and the
// speech level, the speech spectrum is the sum of the loud classes and the noise spectrum that
// of the quiet ones. Frames of digital zero are left out. A recording of 10 s or more is
// averaged over an evenly spread subset of its frames (see frames_wanted), as the transforms
// cost about as much as the rest of the evidence together. Only the bins up to 400 Hz are kept whole,
// the rest summed in 50 Hz bands, so memory is a fixed few tens of KiB per channel.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>

struct kiss_fftr_state;

class LongTermSpectrum {
public:
    static constexpr uint32_t frames_per_second = 5;  // bins of 5 Hz
    static constexpr double lowest_class_dbfs = -120.0;
    static constexpr double class_db = 6.0;
    static constexpr int class_count = 20;
    static constexpr uint32_t kept_bins = 81;  // 0..400 Hz
    static constexpr uint32_t bins_per_band = 10;  // 50 Hz
    // The bandwidth is where the speech spectrum stays this far under its loudest band.
    static constexpr double bandwidth_floor_db = 50.0;
    // A mains line counts as hum this far over its neighbouring bins.
    static constexpr double hum_threshold_db = 10.0;
    // The long-term average of a long recording is estimated from every stride-th frame, the
    // stride the recording's whole frames over frames_wanted, at least 1 and at most
    // widest_stride: a recording under 10 s keeps every frame, a longer one 25 to 49 frames
    // spread evenly over it, or one in 16 from 80 s on. Fewer frames shift a long recording's
    // hum excess by a dB or two and leave its band where it was; at 48 kHz each costs a
    // 9600-point transform.
    static constexpr uint64_t frames_wanted = 25;
    static constexpr uint64_t widest_stride = 16;

    LongTermSpectrum() = default;
    ~LongTermSpectrum();
    LongTermSpectrum(const LongTermSpectrum &) = delete;
    LongTermSpectrum &operator=(const LongTermSpectrum &) = delete;

    // false when the transform or the buffers can't be had; a rate under 810 Hz leaves the
    // values NaN without failing.
    bool start(uint32_t sample_rate);
    // How many samples the channel holds, before the first add: sets the stride.
    void expect(uint64_t samples);
    void add(const double *samples, uint64_t count);

    // The upper edge in Hz of the highest 50 Hz band of the frames at or above speech_dbfs (all
    // frames when it is NaN) that reaches within bandwidth_floor_db of their loudest band; NaN
    // when no frame qualifies.
    double bandwidth_hz(double speech_dbfs) const;
    // Mains hum in the frames at or under noise_dbfs + class_db: the excess of the 50 or 60 Hz
    // line and its next three harmonics over their neighbouring bins, in dB, for the family that
    // stands out more; hz is 50 or 60 when that excess reaches hum_threshold_db, else NaN. Both
    // NaN when no such frame (or noise_dbfs NaN).
    void hum(double noise_dbfs, double &hz, double &db) const;
    // Where bandwidth_hz's speech frames start: halfway between the noise floor and the speech
    // level; NaN (every frame) when either is NaN.
    static double speech_frames_from(double noise_dbfs, double speech_dbfs) {
        return std::isnan(noise_dbfs) || std::isnan(speech_dbfs) ? NAN : (noise_dbfs + speech_dbfs) / 2.0;
    }

    // Read-only, for drawing: the spectrum as points, the kept 5 Hz bins under 400 Hz, then the
    // 50 Hz bands (hz: the centre). Each point's power is the mean per 5 Hz bin and per frame,
    // scaled so that a full-scale sine reads 1 in its bin: of the frames bandwidth_hz takes for
    // speech_dbfs (speech) and of those hum takes for noise_dbfs (noise); NaN with no such frame.
    uint32_t point_count() const;
    void point(uint32_t index, double speech_dbfs, double noise_dbfs, double &hz, double &speech,
               double &noise) const;

private:
    // Whether frame (counted from 0) is transformed.
    bool transforms(uint64_t frame) const { return frame % stride_ == 0; }
    void transform();
    // hum over the classes up to last.
    void hum_in(int last, double &hz, double &db) const;
    // 50 Hz bands over every bin, the kept ones included.
    uint32_t band_count() const { return (bins_ + bins_per_band - 1) / bins_per_band; }
    // The power of bin (< kept_bins) or band, summed over the classes from first to last.
    double bin_power(uint32_t bin, int first, int last) const;
    double band_power(uint32_t band, int first, int last) const;

    uint32_t rate_ = 0;
    uint32_t length_ = 0;  // samples per frame
    uint32_t bins_ = 0;    // length_ / 2 + 1
    uint32_t filled_ = 0;
    double square_sum_ = 0.0;  // of the frame being filled, before its window
    uint64_t frame_index_ = 0;  // of the frame being filled, from 0
    uint64_t stride_ = 1;
    kiss_fftr_state *plan_ = nullptr;
    std::unique_ptr<float[]> window_;
    std::unique_ptr<float[]> frame_;
    std::unique_ptr<float[]> spectrum_;  // kiss_fft_cpx pairs
    // Per class: kept_bins bins, then band_count() bands.
    std::unique_ptr<double[]> power_;
    uint64_t class_frames_[class_count] = {};
};
