// SPDX-License-Identifier: Apache-2.0
#include "payload_analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "clipping_histogram.h"
#include "resampler_feed.h"

namespace {

// Zero-filled array that yields null instead of throwing when memory runs out. A request for zero
// elements still gets one, so a null pointer always means failure and never an empty request.
template <typename T>
std::unique_ptr<T[]> allocate(uint64_t count) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[count == 0 ? 1 : count]());
}

// A detector that could not be opened is null here, since walk stores open_detector's result
// unchecked and records the failure only in usable.
void close_detector(Fvad *detector) {
    if (detector != nullptr) fvad_free(detector);
}

// Where one channel's speech decisions go: its segments and its measures, either may be null.
struct SpeechFrameSinks {
    SpeechSegments *segments;
    ChannelMeasures *measures;
};

// Callback behind report_decisions, with context pointing at a SpeechFrameSinks. Segments take
// every frame, voiced when decision > 0, while measures skip negative decisions. A frame covers
// position / detector_rate seconds up to detector_frame_length samples later, both counted at the
// detector's rate.
void record_speech_frame(void *context, uint32_t position, int decision) {
    const SpeechFrameSinks &sinks = *static_cast<const SpeechFrameSinks *>(context);
    if (sinks.segments != nullptr) {
        sinks.segments->add_frame(position, detector_frame_length, detector_rate, decision > 0);
    }
    if (sinks.measures != nullptr && decision >= 0) {
        const double start = static_cast<double>(position) / detector_rate;
        sinks.measures->gaps.decision(
            start, start + static_cast<double>(detector_frame_length) / detector_rate, decision > 0);
    }
}

}  // namespace

// When the payload can't be decoded, this returns before channels_, frames_ and the buffers are
// set, so ready_ is never computed true. Refusals of kind bounded are not logged.
PayloadAnalysis::PayloadAnalysis(const Head &head, unsigned planned, const MeasurementLog &log,
                                 PayloadSource *source)
    : head_(head), log_(log), source_(source), sample_rate_(head.sample_rate), name_(head.name) {
    DecodeBound bound{};
    if (!payload_decodable(&head_, source_ == nullptr, &bound)) {
        if (bound.kind != DecodeBound::bounded) log_.decode_refused(bound);
        return;
    }
    channels_ = head_.channels;
    // Integer division drops a trailing partial frame: 32002 bytes with block_align 4 give 8000
    // frames.
    frames_ = head_.data_size / head_.block_align;
    planned_passes_ = passes_for(planned);
    // Samples decoded from a payload always fit the fixed 16-bit histogram layout.
    allocate_buffers(SampleHistogram::counter_count);
}

// The source holds each channel's histogram layout, so counters_ is sized to the widest one and
// the single buffer serves every channel in turn. Channels whose histogram_of fails do not widen
// it.
PayloadAnalysis::PayloadAnalysis(const DecodedSamples &samples, unsigned planned,
                                 const MeasurementLog &log, PayloadSource &source)
    : log_(log), source_(&source), sample_rate_(samples.sample_rate), name_(samples.name),
      channels_(samples.channels), frames_(samples.frames), own_histograms_(true) {
    planned_passes_ = passes_for(planned);
    // The widest of the channels' own histograms.
    uint64_t widest = 1;
    for (uint64_t c = 0; c < channels_; ++c) {
        double origin = 0.0;
        uint64_t bins = 0;
        if (source.histogram_of(c, &origin, &bins)) widest = std::max(widest, bins);
    }
    allocate_buffers(widest);
}

bool PayloadAnalysis::histogram_of(uint64_t channel, double *origin, uint64_t *bins) {
    if (own_histograms_) return source_->histogram_of(channel, origin, bins);
    // Decoded from a payload: whole 16-bit values.
    *origin = -32768.0;
    *bins = SampleHistogram::counter_count;
    return true;
}

// ready_ is false if any allocation failed; keep_evidence refuses to attach evidence then. input_
// holds one resample block, which is the largest block decode ever writes.
void PayloadAnalysis::allocate_buffers(uint64_t histogram_bins) {
    output_room_ = one_channel_output_room(frames_, sample_rate_, detector_rate);
    input_ = allocate<double>(resample_block_frames);
    output_ = allocate<double>(output_room_);
    counters_ = allocate<unsigned long>(histogram_bins);
    coefficients_ = allocate<double>(channels_);
    frame_ = allocate<int16_t>(detector_frame_length);
    resampled_.channels = allocate<ChannelFigures>(channels_);
    decoded_.channels = allocate<ChannelFigures>(channels_);
    ready_ = input_ != nullptr && output_ != nullptr && counters_ != nullptr &&
             coefficients_ != nullptr && frame_ != nullptr && resampled_.channels != nullptr &&
             decoded_.channels != nullptr;
}

PayloadAnalysis::~PayloadAnalysis() = default;

PayloadAnalysis::Pass PayloadAnalysis::voice_pass() const {
    // A recording already at 8000 Hz is measured on its decoded samples.
    return sample_rate_ == detector_rate ? decoded_pass : resampled_pass;
}

PayloadAnalysis::Pass PayloadAnalysis::telephony_pass() const {
    // Elsewhere both read the resampled channels. At 8000 Hz libsoxr hands back its input sample
    // for sample, so a resampled pass would repeat the decoded one frame for frame.
    return voice_pass();
}

// Maps measurement bits to pass bits. Telephony and the voice measurements can name the same pass,
// so OR merges them: telephony plus voice_duration at detector_rate gives decoded_pass alone.
unsigned PayloadAnalysis::passes_for(unsigned measurements) const {
    unsigned passes = 0;
    if ((measurements & telephony) != 0) passes |= telephony_pass();
    if ((measurements & overload) != 0) passes |= histogram_pass;
    if ((measurements & (signal_noise | voice_duration)) != 0) passes |= voice_pass();
    return passes;
}

PayloadAnalysis::DetectorFigures &PayloadAnalysis::figures_of(Pass pass) {
    return pass == resampled_pass ? resampled_ : decoded_;
}

// An undone pass is walked together with every planned pass not yet done, so one read of the
// payload serves later measurements too. Passes already done are masked out and never repeated by
// this call.
void PayloadAnalysis::ensure(Pass pass) {
    if ((done_ & pass) != 0) return;
    walk((planned_passes_ | pass) & ~done_, nullptr);
}

// Each requested detector pass gets a freshly opened detector and its figures reset before any
// channel writes them. A null errors sink means frame errors are only counted.
void PayloadAnalysis::walk(unsigned passes, FrameErrorSink errors) {
    Fvad *resampled_detector = nullptr;
    Fvad *decoded_detector = nullptr;
    if ((passes & resampled_pass) != 0) {
        resampled_detector = open_detector(detector_rate);
        resampled_.usable = resampled_detector != nullptr;
        resampled_.resample_error = nullptr;
        resampled_.frame_errors = 0;
    }
    if ((passes & decoded_pass) != 0) {
        decoded_detector = open_detector(detector_rate);
        decoded_.usable = decoded_detector != nullptr;
        decoded_.frame_errors = 0;
    }
    // Speech segments come from the first walk that makes the speech pass, never a repeat.
    segments_in_this_walk_ = (segments_ != nullptr || measures_ != nullptr) &&
                             (passes & evidence_pass) != 0 && (passes & speech_pass_) != 0;
    // The hook sees only walks that gather evidence, so it receives the samples once.
    if (hook_ != nullptr && (passes & evidence_pass) != 0 && hook_->begin != nullptr) {
        hook_->begin(hook_->user, static_cast<uint32_t>(channels_), sample_rate_, frames_);
    }
    DetectorFrames resampled(resampled_detector, frame_.get(), errors);
    DetectorFrames decoded(decoded_detector, frame_.get(), errors);

    if ((passes & resampled_pass) != 0 && channels_ == 0) {
        // Nothing to resample, but the resampler still answers for a recording without
        // channels, and the measurements log what it says.
        ResampledChannels none =
            resample_channels(nullptr, 0, frames_, sample_rate_, detector_rate);
        resampled_.resample_error = none.error;
        free_resampled(&none, 0);
    }
    // The two DetectorFrames are shared by all channels; walk_channel calls start_channel on each
    // before feeding it.
    for (uint64_t c = 0; c < channels_; ++c) {
        walk_channel(c, passes, resampled_detector != nullptr ? &resampled : nullptr,
                     decoded_detector != nullptr ? &decoded : nullptr);
    }
    // done_ includes a pass even when its detector failed to open; usable records that, and
    // log_detector_lines reports it.
    close_detector(resampled_detector);
    close_detector(decoded_detector);
    done_ |= passes;
}

// Reads one channel once, feeding every decoded block to the histogram, evidence, measures, hook
// and decoded detector. The resampler's output goes only to the resampled detector.
void PayloadAnalysis::walk_channel(uint64_t channel, unsigned passes, DetectorFrames *resampled,
                                   DetectorFrames *decoded) {
    double origin = 0.0;
    uint64_t bins = 0;
    const bool histograms = (passes & histogram_pass) != 0;
    const bool counting = histograms && histogram_of(channel, &origin, &bins);
    const bool evidencing = (passes & evidence_pass) != 0 && evidence_ != nullptr;
    // counters_ is shared by all channels, so it is cleared after each channel's coefficient is
    // taken.
    SampleHistogram histogram = own_histograms_ ? SampleHistogram(counters_.get(), origin, bins)
                                                : SampleHistogram(counters_.get());
    ChannelMeasures *measures = evidencing && measures_ != nullptr ? &measures_[channel] : nullptr;
    SpeechFrameSinks sinks{segments_ != nullptr ? &segments_[channel] : nullptr, measures};
    if (resampled != nullptr) resampled->start_channel();
    if (decoded != nullptr) decoded->start_channel();
    report_speech_frames(&sinks, resampled, decoded);

    // Frames of this channel the histogram and the decoded pass have had: the resampler may
    // take less than a block, and then decodes part of it again.
    uint64_t taken = 0;
    // Hands on only frames not yet seen. Example: with taken 1000 and a block at first 512 of 1024
    // frames, fresh starts 488 into input_ and 536 frames go on. This relies on each block
    // starting no later than taken.
    auto take = [&](uint64_t first, uint64_t count) {
        const uint64_t end = first + count;
        if (end <= taken) return;
        const double *fresh = input_.get() + (taken - first);
        if (counting) histogram.add(fresh, end - taken);
        if (evidencing) evidence_[channel].add(fresh, end - taken);
        if (measures != nullptr) measures->add(fresh, end - taken);
        if (evidencing && hook_ != nullptr) {
            hook_->samples(hook_->user, static_cast<uint32_t>(channel), fresh, end - taken);
        }
        if (decoded != nullptr) decoded->push(fresh, end - taken);
        taken = end;
    };

    // With no detector only the first channel is resampled, for the error text it may give:
    // every channel's resampler fails alike.
    if ((passes & resampled_pass) != 0 && (resampled != nullptr || channel == 0)) {
        const char *error = resample_one_channel(
            frames_, sample_rate_, detector_rate, input_.get(), output_.get(), output_room_,
            [&](uint64_t first, uint64_t count) {
                decode(channel, first, count);
                take(first, count);
            },
            [&](const double *samples, size_t made) {
                if (resampled != nullptr) resampled->push(samples, made);
            });
        // Only the first channel's error is kept, the one text logged for the whole recording.
        if (channel == 0) resampled_.resample_error = error;
    }
    // Decodes whatever the resampler did not ask for, or the whole channel when no resampling ran.
    // Blocks are capped at resample_block_frames to fit input_.
    if (counting || decoded != nullptr || evidencing) {
        while (taken < frames_) {
            const uint64_t first = taken;
            const uint64_t count = std::min(frames_ - first, resample_block_frames);
            decode(channel, first, count);
            take(first, count);
        }
    }

    if (measures != nullptr) measures->finish();
    // A requested histogram that can't be had leaves NaN, which overloading_value turns into a log
    // line and a fully clipped result.
    if (counting) {
        coefficients_[channel] = histogram.clipping_coefficient();
        histogram.clear();
    } else if (histograms) {
        coefficients_[channel] = std::numeric_limits<double>::quiet_NaN();
    }
    // frame_errors is summed over channels, so any nonzero total triggers the logging walk.
    if (resampled != nullptr) {
        resampled_.channels[channel] = resampled->figures();
        resampled_.frame_errors += resampled->figures().error_count;
    }
    if (decoded != nullptr) {
        decoded_.channels[channel] = decoded->figures();
        decoded_.frame_errors += decoded->figures().error_count;
    }
}

// Called per channel after start_channel and before any push. Only the detector of speech_pass_
// reports, so decisions are not taken twice from the two passes.
void PayloadAnalysis::report_speech_frames(void *sinks, DetectorFrames *resampled,
                                           DetectorFrames *decoded) {
    if (!segments_in_this_walk_) return;
    DetectorFrames *frames = speech_pass_ == resampled_pass ? resampled : decoded;
    if (frames != nullptr) frames->report_decisions(record_speech_frame, sinks);
}

void PayloadAnalysis::decode(uint64_t channel, uint64_t first, uint64_t count) {
    if (source_ != nullptr) {
        source_->decode(channel, first, count, input_.get());
    } else {
        decode_channel(&head_, channel, first, count, input_.get());
    }
}

// The resample error is logged first even when the detector is also unusable, and an unusable
// detector ends the logging there.
void PayloadAnalysis::log_detector_lines(Pass pass, const char *name, bool frame_errors) {
    DetectorFigures &figures = figures_of(pass);
    if (pass == resampled_pass && figures.resample_error != nullptr) {
        log_.resample_error(name, figures.resample_error);
    }
    if (!figures.usable) {
        log_.bad_sample_rate();
        return;
    }
    // Frame errors were only counted; the pass is made again to log each in its place. A
    // detector answers the same frames alike, so the figures come out the same.
    if (frame_errors && figures.frame_errors != 0) walk(pass, log_.frame_error);
}

// Returns 0 without channels and -1 when the detector could not be used. Otherwise only the first
// channel's signal-noise figure counts.
double PayloadAnalysis::telephony_border() {
    if (channels_ == 0) return 0.0;
    const Pass pass = telephony_pass();
    ensure(pass);
    // The telephony copy keeps the sound's name.
    log_detector_lines(pass, name_, true);
    const DetectorFigures &figures = figures_of(pass);
    if (!figures.usable) return -1.0;
    return signal_noise_of(figures.channels[0]);
}

double PayloadAnalysis::overloading_value() {
    if (channels_ == 0) return 0.0;
    ensure(histogram_pass);
    // One channel that can't be measured makes the whole recording count as clipped: the
    // smallest of the others would understate it.
    for (uint64_t c = 0; c < channels_; ++c) {
        if (std::isnan(coefficients_[c])) {
            log_.samples_too_wide();
            return 1.0;
        }
    }
    return smallest_coefficient(coefficients_.get(), channels_);
}

// The caller owns the array and frees it with delete[]. A failed allocation goes to the
// bad_sample_rate line, which also covers missing working memory.
double *PayloadAnalysis::signal_noise_values() {
    double *result = new (std::nothrow) double[channels_];
    if (result == nullptr) {
        log_.bad_sample_rate();
        return nullptr;
    }
    const Pass pass = voice_pass();
    ensure(pass);
    // The measurement's own copy has no name.
    log_detector_lines(pass, nullptr, true);
    const DetectorFigures &figures = figures_of(pass);
    for (uint64_t c = 0; c < channels_; ++c) {
        result[c] = figures.usable ? signal_noise_of(figures.channels[c]) : -1.0;
    }
    return result;
}

// Result is the most voiced channel's count over the detector rate: 24000 voiced samples at a
// detector_rate of 8000 would give 3.0 s.
double PayloadAnalysis::filtered_duration() {
    const Pass pass = voice_pass();
    ensure(pass);
    log_detector_lines(pass, nullptr, false);
    const DetectorFigures &figures = figures_of(pass);
    if (!figures.usable) return -1.0;
    uint32_t longest_voiced = 0;
    for (uint64_t c = 0; c < channels_; ++c) {
        longest_voiced = std::max(longest_voiced, figures.channels[c].voiced_count);
    }
    return static_cast<double>(longest_voiced) / static_cast<double>(detector_rate);
}

// Must precede the walks meant to gather evidence: it adds evidence_pass to the planned passes, so
// the next ensure includes it. speech_pass_ is 0 when no detector pass is planned, and
// speech_seconds then stays NaN.
void PayloadAnalysis::keep_evidence(ChannelEvidence *evidence, SpeechSegments *segments,
                                    ChannelMeasures *measures) {
    if (!ready_) return;
    evidence_ = evidence;
    segments_ = segments;
    measures_ = measures;
    if (measures_ != nullptr) {
        for (uint64_t c = 0; c < channels_; ++c) measures_[c].spectrum.expect(frames_);
    }
    planned_passes_ |= evidence_pass;
    // Speech is read from the pass the voice measurements use; when the check makes only the
    // telephony border's pass, from that one (at 8000 Hz the resampler hands back its input).
    const Pass voice = voice_pass();
    if ((planned_passes_ & voice) != 0) {
        speech_pass_ = voice;
    } else if ((planned_passes_ & resampled_pass) != 0) {
        speech_pass_ = resampled_pass;
    } else {
        speech_pass_ = 0;
    }
}

// Walks evidence alone when no measurement did. Such a walk leaves out speech_pass_, so no speech
// segments come from it.
void PayloadAnalysis::complete_evidence() {
    if (evidence_ == nullptr || (done_ & evidence_pass) != 0) return;
    walk(evidence_pass, nullptr);
}

// NaN until the speech pass has been walked, for an out-of-range channel, or when its detector was
// unusable.
double PayloadAnalysis::speech_seconds(uint64_t channel) const {
    if (speech_pass_ == 0 || (done_ & speech_pass_) == 0 || channel >= channels_) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const DetectorFigures &figures = speech_pass_ == resampled_pass ? resampled_ : decoded_;
    if (!figures.usable) return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(figures.channels[channel].voiced_count) /
           static_cast<double>(detector_rate);
}
