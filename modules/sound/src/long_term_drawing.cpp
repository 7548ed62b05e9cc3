// SPDX-License-Identifier: Apache-2.0
// v_long_term_power_reader: the long-term spectrum the evidence reads the bandwidth and the hum
// from, handed out whole for drawing. The channels come one after another, so one level
// distribution and one spectrum serve them all in turn: memory is that of one channel's
// measures plus the points handed out.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "level_distribution.h"
#include "long_term_power.h"
#include "sample_walk.h"
#include "sonara.h"

namespace {

struct OwnedLongTermPower : SonaraLongTermPower {
    std::unique_ptr<double[]> arrays;
};

class LongTermDrawing final : public SampleConsumer {
public:
    static constexpr uint32_t max_rate = 1u << 22;  // frames of 838,860 samples: a few MiB


    bool begin(const Head &head) override {
        channels_ = head.channels;
        rate_ = head.sample_rate;
        // A frame of 200 ms is held whole: its buffers grow with the rate, so the rate is bounded.
        if (rate_ > max_rate) {
            return refuse("a sample rate of " + std::to_string(rate_) + " Hz, past the " + std::to_string(max_rate) +
                          " Hz a drawing's spectrum takes");
        }
        // The point count is the spectrum's: known once it has started at this rate.
        if (!spectrum_.start(rate_)) return refuse("not enough memory for the long-term spectrum");
        // The same frames as the check's spectrum: a long channel transforms a spread subset.
        frames_ = head.block_align == 0 ? 0 : head.data_size / head.block_align;
        spectrum_.expect(frames_);
        const uint64_t points = spectrum_.point_count();
        if (points * channels_ > SONARA_ENVELOPE_MAX_CELLS) {
            return refuse(std::to_string(channels_) + " channels of " + std::to_string(points) +
                          " points: more than the " + std::to_string(SONARA_ENVELOPE_MAX_CELLS) +
                          " a drawing holds");
        }
        result_.reset(new (std::nothrow) OwnedLongTermPower{});
        const uint64_t count = points + (2 * points + 5) * channels_;
        if (result_ != nullptr) result_->arrays.reset(new (std::nothrow) double[count == 0 ? 1 : count]);
        if (result_ == nullptr || result_->arrays == nullptr) return refuse("not enough memory for the long-term spectrum");
        std::fill(result_->arrays.get(), result_->arrays.get() + count, NAN);
        double *next = result_->arrays.get();
        const auto take = [&next](uint64_t n) {
            double *taken = next;
            next += n;
            return taken;
        };
        SonaraLongTermPower &out = *result_;
        out.channel_count = head.channels;
        out.sample_rate = rate_;
        out.point_count = static_cast<uint32_t>(points);
        hz_ = take(points);
        speech_ = take(points * channels_);
        noise_ = take(points * channels_);
        noise_floor_ = take(channels_);
        speech_level_ = take(channels_);
        bandwidth_ = take(channels_);
        hum_hz_ = take(channels_);
        hum_db_ = take(channels_);
        double unused = 0.0;
        for (uint32_t p = 0; p < points; ++p) spectrum_.point(p, NAN, NAN, hz_[p], unused, unused);
        out.hz = hz_;
        out.speech = speech_;
        out.noise = noise_;
        out.noise_floor_dbfs = noise_floor_;
        out.speech_level_dbfs = speech_level_;
        out.bandwidth_hz = bandwidth_;
        out.hum_hz = hum_hz_;
        out.hum_db = hum_db_;
        return true;
    }

    void add(uint64_t channel, const double *samples, uint64_t count) override {
        if (channel != channel_) {
            finish();
            // begin started the spectrum for the first channel.
            if (started_once_) {
                if (spectrum_.start(rate_)) {
                    spectrum_.expect(frames_);
                } else {
                    failed_ = true;
                }
            }
            started_once_ = true;
            levels_.start(rate_);
            channel_ = channel;
        }
        levels_.add(samples, count);
        spectrum_.add(samples, count);
    }

    // The last channel's values; nullptr (reason() says why) when the walk could not be finished.
    SonaraLongTermPower *release() {
        finish();
        if (failed_) {
            reason_ = "not enough memory for the long-term spectrum";
            return nullptr;
        }
        return result_.release();
    }

    const std::string &reason() const { return reason_; }

private:
    bool refuse(std::string reason) {
        reason_ = std::move(reason);
        return false;
    }

    void finish() {
        if (channel_ == UINT64_MAX || result_ == nullptr) return;
        const uint64_t c = channel_;
        const double noise = levels_.noise_floor_dbfs();
        const double speech = levels_.speech_level_dbfs();
        noise_floor_[c] = noise;
        speech_level_[c] = speech;
        const double from = LongTermSpectrum::speech_frames_from(noise, speech);
        bandwidth_[c] = spectrum_.bandwidth_hz(from);
        spectrum_.hum(noise, hum_hz_[c], hum_db_[c]);
        const uint32_t points = result_->point_count;
        for (uint32_t p = 0; p < points; ++p) {
            spectrum_.point(p, from, noise, hz_[p], speech_[c * points + p], noise_[c * points + p]);
        }
        channel_ = UINT64_MAX;
    }

    uint64_t channels_ = 0;
    uint32_t rate_ = 0;
    uint64_t frames_ = 0;  // per channel, from the header
    uint64_t channel_ = UINT64_MAX;
    bool started_once_ = false;
    bool failed_ = false;
    LevelDistribution levels_;
    LongTermSpectrum spectrum_;
    std::unique_ptr<OwnedLongTermPower> result_;
    double *hz_ = nullptr, *speech_ = nullptr, *noise_ = nullptr, *noise_floor_ = nullptr,
           *speech_level_ = nullptr, *bandwidth_ = nullptr, *hum_hz_ = nullptr, *hum_db_ = nullptr;
    std::string reason_;
};

}  // namespace

extern "C" {

bool v_long_term_power_reader(SonaraReader *reader, SonaraLongTermPower **out, char *error, size_t error_size) {
    if (out != nullptr) *out = nullptr;
    try {
        if (reader == nullptr || reader->read_at == nullptr || out == nullptr) {
            if (reader != nullptr) reader->error = EINVAL;
            put_walk_error(error, error_size, "no reader or no place for the long-term spectrum");
            return false;
        }
        LongTermDrawing drawing;
        uint64_t failed_at = 0;
        const SampleWalk outcome = walk_reader_samples(reader, drawing, &failed_at);
        if (outcome != SampleWalk::done) {
            put_walk_error(error, error_size,
                      sample_walk_error(outcome, *reader, failed_at, drawing.reason(), "the long-term spectrum"));
            return false;
        }
        *out = drawing.release();
        if (*out == nullptr) put_walk_error(error, error_size, drawing.reason());
        return *out != nullptr;
    } catch (...) {
        // A reason text that could not be built: exhausted memory.
        put_walk_error(error, error_size, "not enough memory for the long-term spectrum");
        return false;
    }
}

void v_free_long_term_power(SonaraLongTermPower *power) {
    delete static_cast<OwnedLongTermPower *>(power);
}

}  // extern "C"
