// SPDX-License-Identifier: Apache-2.0
// The named whole-file functions of the sound module, each a thin adapter over the unit that does
// the work, and the module's log lines: every line about a file's container, its decoding, its
// resampling and its measurements is written here, wherever the work runs.
#include "sound.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "libcommon.h"
#include "payload_analysis.h"
#include "resampler_feed.h"

// ---- The module's log lines ------------------------------------------------------------------

namespace {

void log_resample_error(const char *name, const char *error) {
    LOG(LOG_WARN, "[library] ReSample for \"%s\" error: %s", name != nullptr ? name : "unknown",
        error);
}

void log_bad_sample_rate() {
    LOG(LOG_ERROR, "[library] Bad sample rate");
}

void log_frame_error(uint32_t position) {
    LOG(LOG_WARN, "Ошибка фрейма %d", static_cast<int>(position));
}

void log_overload_memory() {
    LOG(LOG_ERROR, "[library] Not enough memory for the overload estimate");
}

void log_samples_too_wide() {
    LOG(LOG_ERROR, "[library] Samples span too wide a range for the overload estimate");
}

void log_decode_refused(const DecodeBound &bound) {
    switch (bound.kind) {
    case DecodeBound::samples_over_bytes:
        LOG(LOG_WARN, "[unpack] %llu samples declared in %u payload bytes",
            static_cast<unsigned long long>(bound.samples), static_cast<unsigned>(bound.data_size));
        break;
    case DecodeBound::thin_channels:
        LOG(LOG_WARN, "[unpack] %u channels in %u payload bytes: fewer than %u bytes each",
            static_cast<unsigned>(bound.channels), static_cast<unsigned>(bound.data_size),
            static_cast<unsigned>(payload_bytes_per_extra_channel));
        break;
    case DecodeBound::low_rate:
        LOG(LOG_WARN, "[unpack] Sample rate %u Hz is below %u Hz",
            static_cast<unsigned>(bound.sample_rate), static_cast<unsigned>(lowest_bounded_rate));
        break;
    case DecodeBound::bounded:
        break;
    }
}

constexpr MeasurementLog module_log{log_resample_error, log_bad_sample_rate, log_frame_error,
                                    log_overload_memory, log_samples_too_wide, log_decode_refused};

// The same calls writing nothing: for work beside a check whose lines are already written.
constexpr MeasurementLog silent_log{[](const char *, const char *) {}, [] {}, [](uint32_t) {}, [] {}, [] {},
                                    [](const DecodeBound &) {}};

// What the container walk meets, written as the parser's lines.
class LoggedWalk final : public WalkReport {
public:
    void little_content() override {
        LOG(LOG_ERROR, "[parser ] Little content size for parse wav base struct");
    }
    void not_riff() override { LOG(LOG_ERROR, "[parser ] Chunk: 0x04x not equals RIFF header"); }
    // position never exceeds length + 2^33 here, so the sum for the message cannot wrap.
    void guard_failed(uint64_t need, uint64_t length, uint64_t position) override {
        LOG(LOG_ERROR, "[parser ] Guard. Next %d bytes more then %d length (%d >= %d)",
            static_cast<int>(need), static_cast<int>(length), static_cast<int>(position + need),
            static_cast<int>(length));
    }
    void unknown_chunk(uint32_t id) override {
        LOG(LOG_NOTICE, "[parser ] Skip unknown chunk: 0x%04x", id);
    }
    void no_data(uint32_t data_size, uint32_t byte_rate) override {
        LOG(LOG_ERROR, "[parser] Data size was %d or byte per second is %d",
            static_cast<int>(data_size), static_cast<int>(byte_rate));
    }
};

// What the container walk meets, noted without a line: where the last 'fmt ' chunk before
// 'data' starts, and whether the walk came to a 'data' chunk.
class NotedWalk final : public WalkReport {
public:
    void fmt_chunk(uint64_t position) override { fmt_chunk_ = position; }
    void data_chunk() override { reached_data_ = true; }

    uint64_t fmt_chunk_ = 0;
    bool reached_data_ = false;
};

// Whether head's payload can be decoded; a refused header is logged.
bool decodable(const Head *head) {
    DecodeBound bound{};
    if (payload_decodable(head, true, &bound)) return true;
    log_decode_refused(bound);
    return false;
}

}  // namespace

const MeasurementLog &sound_log() { return module_log; }
const MeasurementLog &quiet_sound_log() { return silent_log; }

// ---- The container walk ----------------------------------------------------------------------

bool read_head_from(HeadBytes &bytes, uint64_t length, Head *head, uint64_t *data_offset) {
    LoggedWalk report;
    return walk_head(bytes, length, head, data_offset, report);
}

bool read_head(const unsigned char *content, uint64_t length, Head *head) {
    ContentBytes bytes(content);
    uint64_t data_offset = 0;
    if (!read_head_from(bytes, length, head, &data_offset)) return false;
    head->data = content + data_offset;
    return true;
}

bool read_head_quietly_from(HeadBytes &bytes, uint64_t length, Head *head, uint64_t *fmt_chunk,
                            bool *reached_data, uint64_t *payload_offset) {
    NotedWalk report;
    uint64_t data_offset = 0;
    const bool usable = walk_head(bytes, length, head, &data_offset, report);
    if (payload_offset != nullptr) *payload_offset = data_offset;
    *fmt_chunk = report.fmt_chunk_;
    *reached_data = report.reached_data_;
    return usable;
}

bool read_head_quietly(const unsigned char *content, uint64_t length, Head *head, uint64_t *fmt_chunk,
                       bool *reached_data) {
    ContentBytes bytes(content);
    const bool usable = read_head_quietly_from(bytes, length, head, fmt_chunk, reached_data);
    head->data = nullptr;  // read_format reads the fields only
    return usable;
}

void copy_head(Head *destination, const Head *source) {
    *destination = *source;
    destination->data = nullptr;
    destination->name = nullptr;
}

// ---- Decoding and resampling -----------------------------------------------------------------

bool read_unpack(const Head *head, Unpack *unpack) {
    if (head == nullptr || unpack == nullptr) return false;
    std::memset(unpack, 0, sizeof(*unpack));
    if (!decodable(head)) return false;
    return decode_all(head, unpack);
}

// Resamples every channel of unpack from head's rate to rate. Errors are logged, never
// returned: the record then holds what the resampler produced, possibly nothing.
[[maybe_unused]] static void resample_payload(Head *head, Unpack *unpack, uint32_t rate) {
    // New arrays are made for head's channels and fed from unpack's; a mismatch would read
    // past the channel array.
    const bool matching = head->channels == unpack->channel_count &&
                          (unpack->payload != nullptr || unpack->channel_count == 0);
    if (head->sample_rate != 0 && !matching) {
        log_resample_error(head->name, "channel count does not match the samples");
        unpack->frames = 0;
        head->sample_rate = rate;
        return;
    }
    ResampledChannels resampled = resample_channels(unpack->payload, head->channels,
                                                    unpack->frames, head->sample_rate, rate);
    if (resampled.error != nullptr) {
        log_resample_error(head->name, resampled.error);
    }
    if (resampled.channels == nullptr) {
        unpack->frames = 0;
        head->sample_rate = rate;
        return;
    }
    free_channels(unpack->payload, unpack->channel_count);
    unpack->payload = resampled.channels;
    unpack->frames = resampled.frames;
    head->sample_rate = rate;
}

// Root mean square of count values; NaN for none.
[[maybe_unused]] static double get_root_mean_square(const double *values, uint32_t count) {
    SquareSum squares;
    squares.add(values, count);
    return squares.root_mean_square(count);
}

// ---- The measurements of a decoded record ----------------------------------------------------

namespace {

// A decoded record's channels as the streaming analysis reads them: each channel's own
// histogram, from its smallest sample.
class RecordSamples final : public PayloadSource {
public:
    RecordSamples(const double *const *channels, uint64_t frames)
        : channels_(channels), frames_(frames) {}

    bool histogram_of(uint64_t channel, double *origin, uint64_t *bins) override {
        SampleRange range;
        range.add(channels_[channel], frames_);
        return range.histogram(origin, bins);
    }

    void decode(uint64_t channel, uint64_t first, uint64_t count, double *samples) override {
        std::memcpy(samples, channels_[channel] + first, count * sizeof(double));
    }

private:
    const double *const *channels_;
    uint64_t frames_;
};

// A record without sample arrays has channels but no samples.
uint64_t frames_held(const Unpack &unpack) {
    if (unpack.payload == nullptr) return 0;
    for (uint64_t c = 0; c < unpack.channel_count; ++c) {
        if (unpack.payload[c] == nullptr) return 0;
    }
    return unpack.frames;
}

// The samples a measurement works on. One that resamples the record (resampled: from a rate
// other than 8000 Hz, or the telephony border always) needs the Head and the Unpack to belong
// together, as resample_payload does: a Head that claims other channels than were decoded leaves
// no samples, and the resampler's refusal is logged under name.
uint64_t frames_measured(const Head &head, const Unpack &unpack, bool resampled, const char *name) {
    const bool matching = head.channels == unpack.channel_count &&
                          (unpack.payload != nullptr || unpack.channel_count == 0);
    if (resampled && head.sample_rate != 0 && !matching) {
        log_resample_error(name, "channel count does not match the samples");
        return 0;
    }
    return frames_held(unpack);
}

// The streaming analysis over a decoded record of frames samples per channel at rate, planned
// for what is asked; name names the sound in a resampling error line.
class RecordAnalysis {
public:
    RecordAnalysis(const Unpack &unpack, uint64_t frames, uint32_t rate, const char *name,
                   unsigned planned)
        : samples_(unpack.payload, frames),
          analysis_({unpack.channel_count, frames, rate, name}, planned, module_log, samples_) {}
    PayloadAnalysis *operator->() { return &analysis_; }

private:
    RecordSamples samples_;
    PayloadAnalysis analysis_;
};

}  // namespace

double get_filtered_duration(Head *head, Unpack *unpack) {
    if (head == nullptr || unpack == nullptr) return 0.0;
    // The measurement's own copy has no name.
    const bool resampled = head->sample_rate != detector_rate;
    RecordAnalysis analysis(*unpack, frames_measured(*head, *unpack, resampled, nullptr),
                            head->sample_rate, nullptr, PayloadAnalysis::voice_duration);
    if (!analysis->ready()) {
        log_bad_sample_rate();
        return -1.0;
    }
    return analysis->filtered_duration();
}

double *read_signal_noise(Head *head, Unpack *unpack) {
    if (head == nullptr || unpack == nullptr) {
        log_bad_sample_rate();
        return nullptr;
    }
    const bool resampled = head->sample_rate != detector_rate;
    RecordAnalysis analysis(*unpack, frames_measured(*head, *unpack, resampled, nullptr),
                            head->sample_rate, nullptr, PayloadAnalysis::signal_noise);
    if (analysis->ready()) return analysis->signal_noise_values();
    // No working memory: the detector can't be used on any channel.
    double *result = new (std::nothrow) double[unpack->channel_count];
    log_bad_sample_rate();
    for (uint64_t c = 0; result != nullptr && c < unpack->channel_count; ++c) result[c] = -1.0;
    return result;
}

double estimate_clipping_coefficient(const double *samples, unsigned long count) {
    if (samples == nullptr || count == 0) return 0.0;
    const Unpack channel{nullptr, 0, const_cast<double **>(&samples), 1, count};
    RecordAnalysis analysis(channel, count, detector_rate, nullptr, PayloadAnalysis::overload);
    if (!analysis->ready()) {
        log_overload_memory();
        return 1.0;
    }
    return analysis->overloading_value();
}

double get_overloading_value(const Unpack *unpack) {
    if (unpack == nullptr || unpack->payload == nullptr || unpack->channel_count == 0) {
        return 0.0;
    }
    RecordAnalysis analysis(*unpack, frames_held(*unpack), detector_rate, nullptr,
                            PayloadAnalysis::overload);
    if (!analysis->ready()) {
        log_overload_memory();
        return 1.0;
    }
    return analysis->overloading_value();
}

double get_telephony_border(const Head *head, const Unpack *unpack) {
    if (head == nullptr || unpack == nullptr || unpack->channel_count == 0) return 0.0;
    // Always through the resampler, even from 8000 Hz to 8000 Hz (where it hands back its input
    // sample for sample); the sound's name goes with it, so a resampling error names the sound.
    RecordAnalysis analysis(*unpack, frames_measured(*head, *unpack, true, head->name),
                            head->sample_rate, head->name, PayloadAnalysis::telephony);
    if (!analysis->ready()) {
        log_bad_sample_rate();
        return -1.0;
    }
    return analysis->telephony_border();
}
