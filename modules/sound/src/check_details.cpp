// SPDX-License-Identifier: Apache-2.0
#include "check_details.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "libcommon.h"
#include "payload_analysis.h"

namespace {

// Value-initialised and nothrow: a failed allocation gives null rather than throwing, and a count
// of 0 still asks for one element, so null always means memory ran out, even for a file with no
// channels.
template <typename T>
std::unique_ptr<T[]> allocate(uint64_t count) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[count == 0 ? 1 : count]());
}

// Where an empty segment list points: segments asked and measured, none found.
constexpr SonaraSegment no_segments{0.0, 0.0};

void log_details_memory() {
    LOG(LOG_ERROR, "[library] Not enough memory for the details");
}

// The members of record from the noise floor on, from the channel's measures.
void fill_measures(const ChannelMeasures &measures, SonaraChannelDetails &record) {
    const double dropouts = measures.gaps.dropouts();
    const double noise = measures.levels.noise_floor_dbfs();
    const double speech = measures.levels.speech_level_dbfs();
    record.noise_floor_dbfs = noise;
    record.speech_level_dbfs = speech;
    record.snr_estimate_db = measures.levels.snr_estimate_db();
    record.digital_silence_seconds = measures.levels.digital_silence_seconds();
    record.loudness_lufs = measures.loudness.loudness_lufs();
    record.loudness_range_lu = measures.loudness.loudness_range_lu();
    record.true_peak_dbtp = measures.loudness.true_peak_dbtp();
    // The gaps report dropouts as a double whose NaN means the detector made no decision; the
    // record turns that into -1.
    record.dropouts = std::isnan(dropouts) ? -1 : static_cast<int64_t>(dropouts);
    record.dropout_seconds = measures.gaps.dropout_seconds();
    record.leading_silence_seconds = measures.gaps.leading_silence_seconds();
    record.trailing_silence_seconds = measures.gaps.trailing_silence_seconds();
    // All frames when the distribution has no speech above its noise.
    record.bandwidth_hz = measures.spectrum.bandwidth_hz(LongTermSpectrum::speech_frames_from(noise, speech));
    // Writes the hum frequency and its excess into the record through references, judged from the
    // frames near this noise floor.
    measures.spectrum.hum(noise, record.hum_hz, record.hum_db);
}

}  // namespace

// Unknown bits are refused before anything is stored, so the previous flags stay in force.
bool CheckDetails::set_flags(unsigned flags) {
    if ((flags & ~known_flags) != 0) return false;
    flags_ = flags;
    return true;
}

// Releases every buffer and empties the answer, so a later v_details_session finds nothing; keep
// says whether the rest of the current check still collects details, and drop(false) after a
// memory failure leaves this check with none.
void CheckDetails::drop(bool keep) {
    evidence_.reset();
    segments_.reset();
    measures_.reset();
    records_.reset();
    signal_noise_.reset();
    channels_ = 0;
    answer_ = {false, 0, nullptr, nullptr, 0};
    kept_ = keep;
}

// Each check starts from empty details, collecting them only while some flag is set.
void CheckDetails::start_check() { drop(flags_ != 0); }

// false when this check keeps no details or any buffer fails; channels_ is set only on success, so
// finish walks no channel of a failed preparation.
bool CheckDetails::prepare(uint64_t channels, uint32_t sample_rate) {
    if (!kept_) return false;
    const bool measuring = (flags_ & SONARA_DETAILS_MEASURES) != 0;
    evidence_ = allocate<ChannelEvidence>(channels);
    if (measuring) measures_ = allocate<ChannelMeasures>(channels);
    if ((flags_ & SONARA_DETAILS_SEGMENTS) != 0) segments_ = allocate<SpeechSegments>(channels);
    records_ = allocate<SonaraChannelDetails>(channels);
    bool started = !measuring || measures_ != nullptr;
    // Starts each channel's measures in turn and stops at the first whose spectrum cannot start.
    for (uint64_t c = 0; measuring && started && c < channels; ++c) started = measures_[c].start(sample_rate);
    if (evidence_ == nullptr || records_ == nullptr || !started ||
        ((flags_ & SONARA_DETAILS_SEGMENTS) != 0 && segments_ == nullptr)) {
        log_details_memory();
        drop(false);
        return false;
    }
    channels_ = channels;
    return true;
}

void CheckDetails::finish(const PayloadAnalysis &analysis) {
    // Null when prepare did not run or a failure dropped the details; the answer then stays
    // unmeasured.
    if (evidence_ == nullptr) return;
    for (uint64_t c = 0; c < channels_; ++c) {
        const ChannelEvidence &evidence = evidence_[c];
        SonaraChannelDetails &record = records_[c];
        // Measure members default to NaN and dropouts to -1, as the header promises without
        // SONARA_DETAILS_MEASURES.
        record = {evidence.peak_dbfs(), evidence.rms_dbfs(), evidence.dc_offset(),
                  evidence.clipped_samples(), analysis.speech_seconds(c), evidence.frames(),
                  nullptr, 0, NAN, NAN, NAN, NAN, NAN, NAN, NAN, -1, NAN, NAN, NAN, NAN, NAN, NAN};
        if (measures_ != nullptr) fill_measures(measures_[c], record);
        // Segments of a channel the detector made no pass over stay null, as its speech is NaN.
        if (segments_ != nullptr && !std::isnan(record.speech_seconds)) {
            // A channel whose segment list ran out of memory drops the whole details instead of
            // answering with partial segments.
            if (!segments_[c].complete()) {
                log_details_memory();
                drop(false);
                return;
            }
            const SonaraSegment *segments = segments_[c].segments();
            record.segments = segments != nullptr ? segments : &no_segments;
            record.segment_count = segments_[c].count();
        }
    }
    // A header's channel count is 16-bit.
    answer_.measured = true;
    answer_.channel_count = static_cast<uint32_t>(channels_);
    answer_.channels = records_.get();
}

void CheckDetails::keep_signal_noise(const double *values, int count) {
    // Also ignored after a drop(false), since kept_ is then false.
    if (!kept_ || values == nullptr || count <= 0) return;
    signal_noise_ = allocate<double>(static_cast<uint64_t>(count));
    if (signal_noise_ == nullptr) {
        log_details_memory();
        drop(false);
        return;
    }
    std::copy(values, values + count, signal_noise_.get());
    answer_.signal_noise = signal_noise_.get();
    answer_.signal_noise_count = static_cast<uint32_t>(count);
}

// Clears what this check gathered but leaves kept_ as it was.
void CheckDetails::abandon() { drop(kept_); }
