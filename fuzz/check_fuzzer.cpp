// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes through v_check end to end, on two sessions: one whose checks are all enabled
// and wide open, so every step of the pipeline runs whatever the values, and one with only the
// two required entries, so no header limit stops a file before decoding. A third session with
// everyday limits checks each input through v_check and then v_check_all, which goes on past
// every failure and must still end with v_check's answer and state. The second session keeps
// details with segments, each of which is read back. The wide-open session checks each input
// again through v_check_reader, served in small pieces, which must leave v_check's answer, state
// and slots bit for bit, and v_read_format_reader over the same pieces must read the header
// v_read_format reads. The envelope of each input (v_envelope_reader, served in pieces too)
// must be drawn whenever the details-keeping session decoded the samples, from as many frames
// and with each channel's clipped samples adding up to the evidence's count; so must its
// long-term spectrum (v_long_term_power_reader: one value per channel, powers never negative,
// the bandwidth within the band) and its samples within a cap (v_pcm16_reader: as many frames).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libcommon.h"
#include "sonara.h"

namespace {

const char kWideOpen[] = R"({ "version": "fuzz",
    "length": { "min": 0, "max": 2147483647 }, "duration": { "min": 0, "max": 2147483647 },
    "depth": { "min": 0, "max": 65535 }, "channels": { "min": 0, "max": 65535 },
    "sample_rate": { "min": 0, "max": 2147483647 }, "telephony_border": { "value": -1000000 },
    "overload_border": { "value": 2.0 }, "signal_noise": { "value": -1000000 },
    "voice_duration": { "value": 0.0 } })";

const char kRequiredOnly[] =
    R"({ "signal_noise": { "value": 15 }, "overload_border": { "value": 0.5 } })";

const char kEveryday[] = R"({ "version": "fuzz",
    "length": { "min": 1, "max": 20480 }, "duration": { "min": 2, "max": 600 },
    "depth": { "min": 16, "max": 16 }, "channels": { "min": 1, "max": 2 },
    "sample_rate": { "min": 8000, "max": 48000 }, "telephony_border": { "value": 10 },
    "overload_border": { "value": 0.5 }, "signal_noise": { "value": 15 },
    "voice_duration": { "value": 1.0 } })";

struct Sessions {
    Session wide_open{};
    Session required_only{};
    Session everyday{};

    Sessions() {
        log_init(LOG_ERROR + 1, std::fopen("/dev/null", "w"), 0, 0);
        if (!v_create_session_from_memory(&wide_open, kWideOpen) ||
            !v_create_session_from_memory(&required_only, kRequiredOnly) ||
            !v_create_session_from_memory(&everyday, kEveryday)) {
            std::fputs("check_fuzzer: a session could not be created\n", stderr);
            std::abort();
        }
        v_dbg_set_property(&wide_open, "processing_sound_name", "fuzz.wav");
        v_set_details(&required_only, SONARA_DETAILS_EVIDENCE | SONARA_DETAILS_SEGMENTS);
        // Evidence even of a check that stops at a header value, beside an unchanged verdict.
        v_set_details(&everyday, SONARA_DETAILS_EVIDENCE | SONARA_DETAILS_ALWAYS);
    }
};

// Every channel has the same frame count and its segments are in order inside the recording.
void read_details(Session *session) {
    const SonaraDetails *details = nullptr;
    if (!v_details_session(session, &details)) return;
    for (uint32_t c = 0; c < details->channel_count; ++c) {
        const SonaraChannelDetails &channel = details->channels[c];
        double last_end = -1.0;
        for (uint64_t i = 0; i < channel.segment_count; ++i) {
            const SonaraSegment &segment = channel.segments[i];
            if (!(segment.start > last_end && segment.end > segment.start) ||
                channel.frames != details->channels[0].frames) {
                std::fputs("check_fuzzer: details out of order\n", stderr);
                std::abort();
            }
            last_end = segment.end;
        }
    }
}

// A reader over the input that answers at most 777 bytes a call.
struct Served {
    const uint8_t *data;
    size_t size;
};

int64_t read_served(void *user, unsigned char *buffer, size_t size, uint64_t offset) {
    const Served &served = *static_cast<const Served *>(user);
    if (offset >= served.size) return 0;
    const size_t count = std::min<size_t>({size, served.size - static_cast<size_t>(offset), 777});
    std::memcpy(buffer, served.data + offset, count);
    return static_cast<int64_t>(count);
}

// Every slot's state, value bits and text, in chain order.
std::string slots_of(Session &session) {
    std::string text;
    SessionValue *first = nullptr;
    if (!v_result_session(&session, &first)) return text;
    for (const SessionValue *value = first; value != nullptr; value = value->next) {
        uint64_t bits = 0;
        std::memcpy(&bits, &value->value, sizeof bits);
        text += std::to_string(value->state) + ":" + std::to_string(bits) + ":" +
                (value->text != nullptr ? value->text : "") + ";";
    }
    return text;
}

void fail(const char *what) {
    std::fprintf(stderr, "check_fuzzer: %s\n", what);
    std::abort();
}

// session: the one that kept details of its check of the same bytes.
void check_envelope(Session *session, const uint8_t *data, size_t size) {
    Served served{data, size};
    SonaraReader reader{read_served, &served, size, 0};
    SonaraEnvelope *envelope = nullptr;
    char error[256];
    const uint32_t buckets = 1 + static_cast<uint32_t>(size % 1000);
    const bool drawn = v_envelope_reader(&reader, buckets, &envelope, error, sizeof error);
    const SonaraDetails *details = nullptr;
    const bool measured = v_details_session(session, &details) && details->measured;
    if (!drawn) {
        if (envelope != nullptr || error[0] == '\0') fail("an envelope refused without a reason");
        if (measured && details->channel_count != 0 &&
            static_cast<uint64_t>(details->channel_count) *
                    std::min<uint64_t>(buckets, details->channels[0].frames) <= SONARA_ENVELOPE_MAX_CELLS) {
            fail("samples the check decoded could not be drawn");
        }
        return;
    }
    if (envelope->bucket_count > buckets || envelope->bucket_count > envelope->frames) fail("too many buckets");
    const uint64_t cells = static_cast<uint64_t>(envelope->channel_count) * envelope->bucket_count;
    for (uint64_t cell = 0; cell < cells; ++cell) {
        if (envelope->low[cell] > envelope->high[cell]) fail("a bucket's low above its high");
    }
    if (measured) {
        if (details->channel_count != envelope->channel_count) fail("the envelope's channels differ");
        for (uint32_t c = 0; c < envelope->channel_count; ++c) {
            uint64_t clipped = 0;
            for (uint32_t b = 0; b < envelope->bucket_count; ++b) clipped += envelope->clipped[c * envelope->bucket_count + b];
            if (details->channels[c].frames != envelope->frames || details->channels[c].clipped_samples != clipped) {
                fail("the envelope's frames or clipped samples differ from the evidence");
            }
        }
    }
    v_free_envelope(envelope);
}

void check_long_term_power(Session *session, const uint8_t *data, size_t size) {
    const SonaraDetails *details = nullptr;
    const bool measured = v_details_session(session, &details) && details->measured;
    Served served{data, size};
    SonaraReader reader{read_served, &served, size, 0};
    SonaraLongTermPower *power = nullptr;
    char error[256] = "";
    if (!v_long_term_power_reader(&reader, &power, error, sizeof error)) {
        if (power != nullptr || error[0] == '\0') fail("a spectrum refused without a reason");
    } else {
        if (measured && power->channel_count != details->channel_count) fail("the spectrum's channels differ");
        const uint64_t points = static_cast<uint64_t>(power->channel_count) * power->point_count;
        for (uint64_t p = 0; p < points; ++p) {
            if (power->speech[p] < 0 || power->noise[p] < 0) fail("a negative power");
        }
        for (uint32_t c = 0; c < power->channel_count; ++c) {
            if (power->bandwidth_hz[c] > power->sample_rate / 2.0) fail("a bandwidth past half the rate");
        }
        v_free_long_term_power(power);
    }
    constexpr uint64_t cap = 1 << 20;
    Served again{data, size};
    SonaraReader samples_reader{read_served, &again, size, 0};
    SonaraPcm16 *pcm = nullptr;
    const bool kept = v_pcm16_reader(&samples_reader, cap, &pcm, error, sizeof error);
    if (measured && details->channel_count != 0 &&
        2 * details->channels[0].frames * details->channel_count <= cap &&
        (!kept || pcm->frames != details->channels[0].frames)) {
        fail("samples the check decoded within the cap were not kept whole");
    }
    if (!kept && (pcm != nullptr || error[0] == '\0')) fail("samples refused without a reason");
    v_free_pcm16(pcm);
}

bool same_format(const SonaraWavFormat &a, const SonaraWavFormat &b) {
    uint64_t a_duration = 0;
    uint64_t b_duration = 0;
    std::memcpy(&a_duration, &a.duration, sizeof a_duration);
    std::memcpy(&b_duration, &b.duration, sizeof b_duration);
    return a.riff_wave == b.riff_wave && a.has_format == b.has_format && a.head_usable == b.head_usable &&
           a.format_code == b.format_code && a.channels == b.channels && a.sample_rate == b.sample_rate &&
           a.byte_rate == b.byte_rate && a.block_align == b.block_align && a.bits_per_sample == b.bits_per_sample &&
           a.fmt_size == b.fmt_size && a.pcm_sub_format == b.pcm_sub_format && a.data_size == b.data_size &&
           a_duration == b_duration && a.reached_data == b.reached_data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Sessions live for the whole run, as a server's would; the leak check runs after them.
    static Sessions *sessions = new Sessions;
    const bool open_result = v_check(&sessions->wide_open, data, size);
    const int32_t open_state = sessions->wide_open.state;
    const std::string open_slots = slots_of(sessions->wide_open);
    Served served{data, size};
    SonaraReader reader{read_served, &served, size, 0};
    if (v_check_reader(&sessions->wide_open, &reader, false) != open_result ||
        sessions->wide_open.state != open_state || reader.error != 0 ||
        slots_of(sessions->wide_open) != open_slots) {
        std::fprintf(stderr, "check_fuzzer: v_check_reader ended with %d (error %d), v_check with %d\n",
                     sessions->wide_open.state, reader.error, open_state);
        std::abort();
    }
    // The header over the reader, by the chunk headers alone, is the header in memory.
    SonaraWavFormat in_memory{};
    SonaraWavFormat read{};
    Served format_served{data, size};
    SonaraReader format_reader{read_served, &format_served, size, 0};
    const bool has_format = v_read_format(data, size, &in_memory);
    if (v_read_format_reader(&format_reader, &read) != has_format || format_reader.error != 0 ||
        !same_format(read, in_memory)) {
        std::fputs("check_fuzzer: v_read_format_reader differs from v_read_format\n", stderr);
        std::abort();
    }
    v_check(&sessions->required_only, data, size);
    read_details(&sessions->required_only);
    check_envelope(&sessions->required_only, data, size);
    check_long_term_power(&sessions->required_only, data, size);
    const bool result = v_check(&sessions->everyday, data, size);
    const int32_t state = sessions->everyday.state;
    read_details(&sessions->everyday);
    if (v_check_all(&sessions->everyday, data, size) != result || sessions->everyday.state != state) {
        std::fprintf(stderr, "check_fuzzer: v_check_all ended with %d, v_check with %d\n",
                     sessions->everyday.state, state);
        std::abort();
    }
    return 0;
}
