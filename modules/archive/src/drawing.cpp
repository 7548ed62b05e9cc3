// SPDX-License-Identifier: Apache-2.0
// sonara_archive_draw: what the report draws of a recording, from the samples its check judges.
// The file is opened and, with decode, converted exactly as a check opens and converts it; the
// envelope comes from libsonara's own decoding (v_envelope_reader) and the speech segments from
// the details a check keeps.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "checker.h"
#include "file_reader.h"
#include "sonara.h"
#include "sonara_archive.h"
#include "sonara_convert.h"

struct SonaraArchiveDrawing {
    SonaraArchiveDrawingInfo info{};
    SonaraEnvelope *envelope = nullptr;
    std::vector<std::vector<double>> segments;  // per channel, start and end; empty: none kept
    // Per channel: whether the check's details held a segment list for it. An empty list in
    // segments can then still mean "kept, none found" rather than "not kept".
    std::vector<bool> has_segments;
    SonaraLongTermPower *power = nullptr;  // null: the spectrum could not be had
    SonaraPcm16 *audio = nullptr;          // null: not asked for, or not kept (audio_reason)
    std::string audio_reason;

    // The handle owns its envelope, spectrum and audio. This destructor is where both
    // sonara_archive_drawing_free and the failure path of sonara_archive_draw_with_audio release
    // them.
    ~SonaraArchiveDrawing() {
        v_free_envelope(envelope);
        v_free_long_term_power(power);
        v_free_pcm16(audio);
    }
};

namespace sonara_archive {
namespace {

// The bucket count sonara_archive_draw_options_init puts in the options;
// sonara_archive_draw_with_audio accepts 1 to SONARA_ENVELOPE_MAX_BUCKETS.
constexpr uint32_t DEFAULT_BUCKETS = 800;

// A file to read as it goes, or bytes held in memory (the file's own, or its conversion).
struct DrawnSource {
    // A descriptor of 0 or more selects read_descriptor; -1 selects read_bytes over bytes and
    // size.
    int fd = -1;
    const unsigned char *bytes = nullptr;
    uint64_t size = 0;

    // Each call makes a fresh reader that points back at this source. draw makes one per walk
    // (envelope, spectrum, audio, check), so the source and what it points at must outlive every
    // one of them.
    SonaraReader reader() {
        return fd >= 0 ? SonaraReader{read_descriptor, this, size, 0} : SonaraReader{read_bytes, this, size, 0};
    }

    // Positional reads leave no shared file offset, so successive readers over the same descriptor
    // don't disturb each other. An offset past off_t's range fails with EOVERFLOW, and an
    // interrupted read is retried.
    static int64_t read_descriptor(void *user, unsigned char *buffer, size_t count, uint64_t offset) {
        const auto *source = static_cast<const DrawnSource *>(user);
        if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
            errno = EOVERFLOW;
            return -1;
        }
        for (;;) {
            const ssize_t got = ::pread(source->fd, buffer, count, static_cast<off_t>(offset));
            if (got >= 0 || errno != EINTR) return got;
        }
    }

    static int64_t read_bytes(void *user, unsigned char *buffer, size_t count, uint64_t offset) {
        const auto *source = static_cast<const DrawnSource *>(user);
        // At or past the end this reports 0 bytes; otherwise it copies what remains, up to count.
        // For example, size 100, offset 90 and count 32 copy 10 bytes.
        if (offset >= source->size) return 0;
        const size_t copied = static_cast<size_t>(std::min<uint64_t>(count, source->size - offset));
        std::memcpy(buffer, source->bytes + offset, copied);
        return static_cast<int64_t>(copied);
    }
};

// Truncates to fit and always ends with a NUL. For example, "refused" into 5 bytes gives "refu". A
// null buffer or a zero size is left untouched.
void put_error(char *error, size_t error_size, const std::string &text) {
    if (error == nullptr || error_size == 0) return;
    const size_t count = std::min(text.size(), error_size - 1);
    std::memcpy(error, text.data(), count);
    error[count] = '\0';
}

// The detector's segments of a check of source with segments asked; "" or the reason it failed.
std::string keep_segments(const SonaraArchiveDrawOptions &options, DrawnSource &source,
                          SonaraArchiveDrawing &drawing, int &code) {
    Session session{};
    // A configuration path is used when given; otherwise the configuration text is used.
    const int created = options.configuration != nullptr
                            ? voice_session_init(&session, options.configuration)
                            : voice_session_init_from_memory(&session, options.configuration_text);
    // The guard runs on every return below, the refused-configuration one included. It destroys
    // the session only when the session's payment field is set.
    struct Destroy {
        Session &session;
        ~Destroy() {
            if (session.payment != nullptr) v_destroy_session(&session);
        }
    } destroy{session};
    if (created != VOICE_SESSION_OK) {
        // A refused configuration comes from the caller's options, hence the usage code rather
        // than not-checked.
        code = SONARA_ARCHIVE_EXIT_USAGE;
        return "the configuration was refused (code " + std::to_string(created) + ")";
    }
    // Evidence and segment details must be asked for before the check runs, or the check does not
    // keep them.
    v_set_details(&session, SONARA_DETAILS_EVIDENCE | SONARA_DETAILS_SEGMENTS);
    SonaraReader reader = source.reader();
    // The check walks the same source the envelope came from, so with decoding it reads the
    // converted bytes and the segments line up with the drawn samples.
    v_check_reader(&session, &reader, true);
    if (reader.error != 0) {
        code = SONARA_ARCHIVE_EXIT_NOT_CHECKED;
        return std::string("the file could not be read again for its check: ") + std::strerror(reader.error);
    }
    const SonaraDetails *details = nullptr;
    // No details, or an unmeasured check, is not a failure: the drawing stands without segments.
    if (!v_details_session(&session, &details) || details == nullptr || !details->measured) return {};
    // segments and has_segments were sized from the envelope's channel count, so channels beyond
    // it are dropped rather than indexed.
    const uint32_t channels = std::min(details->channel_count, drawing.info.channels);
    for (uint32_t c = 0; c < channels; ++c) {
        const SonaraChannelDetails &channel = details->channels[c];
        if (channel.segments == nullptr) continue;
        drawing.has_segments[c] = true;
        drawing.info.segments = true;
        // The bounds are stored flat, as start, end, start, end, and so on, hence the reserve of
        // twice the count.
        std::vector<double> &bounds = drawing.segments[c];
        bounds.reserve(2 * channel.segment_count);
        for (uint64_t k = 0; k < channel.segment_count; ++k) {
            bounds.push_back(channel.segments[k].start);
            bounds.push_back(channel.segments[k].end);
        }
    }
    return {};
}

// The drawing of path, or the reason (and code) it can't be made.
std::string draw(const char *path, const SonaraArchiveDrawOptions &options, uint64_t max_audio_bytes,
                 SonaraArchiveDrawing &drawing, int &code) {
    // The failure code unless keep_segments sets another; the caller ignores it on success.
    code = SONARA_ARCHIVE_EXIT_NOT_CHECKED;
    // The file stays open until draw returns, which the descriptor reader relies on for every
    // walk.
    const OpenFile file(path);
    if (!file.ok()) return file.error();
    // Without decode, every walk reads the file itself through its descriptor.
    DrawnSource source{file.fd(), nullptr, file.size()};
    FileContent start;
    FileContent whole;
    SonaraConversion conversion{};
    // Frees the conversion on every return. A source pointing into conversion.wav is only read
    // before draw returns.
    struct Release {
        SonaraConversion &conversion;
        ~Release() { sonara_conversion_free(&conversion); }
    } release{conversion};
    if (options.decode) {
        // As a check with decoding reads it.
        start = read_file_start(file, DECIDING_BYTES);
        if (!start.error.empty()) return start.error;
        bool as_read = false;
        // A start that already holds the whole file needs no judging. as_read then stays false,
        // and start itself is converted.
        if (start.size < file.size()) {
            SonaraWavFormat format{};
            char name[SONARA_CONVERT_FORMAT_SIZE] = {};
            // When the file is judged readable as it is, source stays on the descriptor and no
            // whole read or conversion happens.
            const int error = judged_as_read(file, &format, name, &as_read);
            if (error != 0) return read_error(error);
        }
        if (!as_read) {
            if (start.size < file.size()) whole = read_whole_file(file, options.max_size);
            if (!whole.error.empty()) return whole.error;
            // start when it held the whole file, else the whole read.
            const FileContent &content = start.size < file.size() ? whole : start;
            // Content over max_size is refused unless it is an integer PCM WAV.
            if (content.size > options.max_size && !sonara_convert_is_integer_pcm_wav(content.data.get(), content.size)) {
                return too_large(content.size, options.max_size);
            }
            // Clamps the 64-bit limit to size_t for the conversion call.
            const size_t bound = options.max_size > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(options.max_size);
            if (sonara_convert(content.data.get(), content.size, bound, &conversion) < 0) return conversion.error;
            drawing.info.converted = conversion.converted;
            // From here on, reads come from memory: the converted WAV, or the read bytes
            // unchanged. Both live in draw's scope (conversion, start, whole) until the last walk
            // ends.
            source = conversion.converted ? DrawnSource{-1, conversion.wav, conversion.wav_size}
                                          : DrawnSource{-1, content.data.get(), content.size};
        }
    }

    SonaraReader reader = source.reader();
    char reason[256] = "";
    // A failed envelope returns the library's reason, with the not-checked code set above.
    if (!v_envelope_reader(&reader, options.buckets, &drawing.envelope, reason, sizeof reason)) return reason;
    const SonaraEnvelope &envelope = *drawing.envelope;
    drawing.info.channels = envelope.channel_count;
    drawing.info.sample_rate = envelope.sample_rate;
    drawing.info.bits_per_sample = envelope.bits_per_sample;
    drawing.info.audio_format = envelope.audio_format;
    drawing.info.frames = envelope.frames;
    drawing.info.buckets = envelope.bucket_count;
    // Sizes the per-channel segment storage that keep_segments fills and the accessors index.
    drawing.segments.resize(envelope.channel_count);
    drawing.has_segments.assign(envelope.channel_count, false);
    // The spectrum from a second walk over the same samples; a drawing without it still stands.
    SonaraReader again = source.reader();
    // A failed spectrum leaves power null. sonara_archive_drawing_long_term_power then answers
    // false while the rest of the drawing remains.
    if (!v_long_term_power_reader(&again, &drawing.power, nullptr, 0)) drawing.power = nullptr;
    // Audio is only asked for with a positive byte limit; sonara_archive_draw passes 0. A failure
    // keeps its reason for sonara_archive_drawing_audio.
    if (max_audio_bytes > 0) {
        SonaraReader listened = source.reader();
        char why[256] = "";
        if (!v_pcm16_reader(&listened, max_audio_bytes, &drawing.audio, why, sizeof why)) {
            drawing.audio_reason = why;
        }
    }
    // With no configuration path or text no check runs, and the drawing has no segments.
    if (options.configuration == nullptr && options.configuration_text == nullptr) return {};
    return keep_segments(options, source, drawing, code);
}

}  // namespace
}  // namespace sonara_archive

extern "C" {

// Zeroes every field, then sets struct_size, which sonara_archive_draw_with_audio checks, along
// with the default buckets and size limit.
SONARA_ARCHIVE_API void sonara_archive_draw_options_init(SonaraArchiveDrawOptions *options) {
    if (options == nullptr) return;
    std::memset(options, 0, sizeof *options);
    options->struct_size = sizeof *options;
    options->buckets = sonara_archive::DEFAULT_BUCKETS;
    options->max_size = SONARA_ARCHIVE_DEFAULT_MAX_SIZE;
}

SONARA_ARCHIVE_API int sonara_archive_draw(const char *path, const SonaraArchiveDrawOptions *options,
                                           SonaraArchiveDrawing **out, char *error, size_t error_size) {
    return sonara_archive_draw_with_audio(path, options, 0, out, error, error_size);
}

SONARA_ARCHIVE_API int sonara_archive_draw_with_audio(const char *path, const SonaraArchiveDrawOptions *options,
                                                      uint64_t max_audio_bytes, SonaraArchiveDrawing **out,
                                                      char *error, size_t error_size) {
    // Cleared first, so a caller sees null after any failure.
    if (out != nullptr) *out = nullptr;
    // An options struct of any size other than this build's is refused, as are bucket counts
    // outside the envelope's range.
    if (path == nullptr || options == nullptr || out == nullptr || options->struct_size != sizeof *options ||
        options->buckets == 0 || options->buckets > SONARA_ENVELOPE_MAX_BUCKETS) {
        sonara_archive::put_error(error, error_size,
                                  "a path, an out pointer and options from sonara_archive_draw_options_init with "
                                  "1 to 65536 buckets are needed");
        return SONARA_ARCHIVE_EXIT_USAGE;
    }
    try {
        // Allocated before drawing so draw can fill it in place; it is deleted on any reported
        // failure.
        auto *drawing = new SonaraArchiveDrawing;
        int code = SONARA_ARCHIVE_EXIT_PASSED;
        const std::string reason = sonara_archive::draw(path, *options, max_audio_bytes, *drawing, code);
        if (!reason.empty()) {
            delete drawing;
            sonara_archive::put_error(error, error_size, reason);
            return code;
        }
        *out = drawing;
        return SONARA_ARCHIVE_EXIT_PASSED;
    } catch (...) {
        // Exhausted memory, the one thing that can be thrown here.
        sonara_archive::put_error(error, error_size, "not enough memory to draw the file");
        return SONARA_ARCHIVE_EXIT_NOT_CHECKED;
    }
}

SONARA_ARCHIVE_API void sonara_archive_drawing_free(SonaraArchiveDrawing *drawing) { delete drawing; }

SONARA_ARCHIVE_API void sonara_archive_drawing_info(const SonaraArchiveDrawing *drawing,
                                                    SonaraArchiveDrawingInfo *out) {
    // A null drawing yields a zeroed info.
    if (out == nullptr) return;
    *out = drawing != nullptr ? drawing->info : SonaraArchiveDrawingInfo{};
}

SONARA_ARCHIVE_API bool sonara_archive_drawing_channel(const SonaraArchiveDrawing *drawing, uint32_t channel,
                                                       const int16_t **low, const int16_t **high,
                                                       const uint64_t **clipped) {
    if (drawing == nullptr || drawing->envelope == nullptr || channel >= drawing->info.channels) return false;
    // The envelope arrays are channel-major, so channel c starts at c times buckets. For example,
    // with 800 buckets, channel 1 covers entries 800 to 1599. The pointers stay valid until the
    // drawing is freed.
    const uint64_t first = static_cast<uint64_t>(channel) * drawing->info.buckets;
    if (low != nullptr) *low = drawing->envelope->low + first;
    if (high != nullptr) *high = drawing->envelope->high + first;
    if (clipped != nullptr) *clipped = drawing->envelope->clipped + first;
    return true;
}

SONARA_ARCHIVE_API bool sonara_archive_drawing_segments(const SonaraArchiveDrawing *drawing, uint32_t channel,
                                                        const double **bounds, size_t *count) {
    if (drawing == nullptr || channel >= drawing->has_segments.size() || !drawing->has_segments[channel]) return false;
    const std::vector<double> &kept = drawing->segments[channel];
    if (bounds != nullptr) *bounds = kept.data();
    // The count is in segments, half the stored doubles: 6 bounds give 3. The result can be true
    // with a count of 0.
    if (count != nullptr) *count = kept.size() / 2;
    return true;
}

SONARA_ARCHIVE_API bool sonara_archive_drawing_long_term_power(const SonaraArchiveDrawing *drawing, uint32_t channel,
                                                              SonaraArchiveLongTermPower *out) {
    if (drawing == nullptr || drawing->power == nullptr || channel >= drawing->power->channel_count ||
        out == nullptr) {
        return false;
    }
    const SonaraLongTermPower &power = *drawing->power;
    // The speech and noise curves are channel-major with point_count points each. The per-channel
    // levels, bandwidth and hum are indexed by channel directly.
    const uint64_t first = static_cast<uint64_t>(channel) * power.point_count;
    *out = SonaraArchiveLongTermPower{power.point_count,
                                      power.hz,
                                      power.speech + first,
                                      power.noise + first,
                                      power.noise_floor_dbfs[channel],
                                      power.speech_level_dbfs[channel],
                                      power.bandwidth_hz[channel],
                                      power.hum_hz[channel],
                                      power.hum_db[channel]};
    return true;
}

SONARA_ARCHIVE_API bool sonara_archive_drawing_audio(const SonaraArchiveDrawing *drawing, const int16_t **samples,
                                                    uint64_t *count, char *reason, size_t reason_size) {
    if (drawing == nullptr || drawing->audio == nullptr) {
        // A null drawing gives an empty reason; otherwise the reason the audio was not kept. That
        // reason is empty when no audio was asked for.
        sonara_archive::put_error(reason, reason_size, drawing == nullptr ? std::string() : drawing->audio_reason);
        return false;
    }
    if (samples != nullptr) *samples = drawing->audio->samples;
    // The number of 16-bit values: frames times channels.
    if (count != nullptr) *count = drawing->audio->frames * drawing->audio->channel_count;
    sonara_archive::put_error(reason, reason_size, "");
    return true;
}

// Lets a caller compare its own struct sizes with this library's before filling or reading them.
SONARA_ARCHIVE_API size_t sonara_archive_draw_options_size(void) { return sizeof(SonaraArchiveDrawOptions); }

SONARA_ARCHIVE_API size_t sonara_archive_drawing_info_size(void) { return sizeof(SonaraArchiveDrawingInfo); }

}  // extern "C"
