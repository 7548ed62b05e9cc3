// SPDX-License-Identifier: Apache-2.0
// The speech segments of a check's details against the voice detector's own frame decisions:
// the test drives a detector itself over the decoded 8000 Hz channels (one detector for every
// channel in turn, 10 ms frames, a frame counted once a sample follows it) and merges the speech
// frames in the plainest way.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fvad.h"
#include "session_test_support.h"
#include "support/memory_reader.h"
#include "support/wav_bytes.h"

namespace {

using test_support::Bytes;

Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Channels of a 16-bit file with a plain 44-byte header.
std::vector<std::vector<int16_t>> channels_of(const Bytes &wav) {
    const unsigned channels = wav[22] | (wav[23] << 8);
    const size_t frames = (wav.size() - 44) / (2 * channels);
    std::vector<std::vector<int16_t>> out(channels, std::vector<int16_t>(frames));
    for (size_t i = 0; i < frames; ++i) {
        for (unsigned c = 0; c < channels; ++c) {
            const size_t at = 44 + 2 * (i * channels + c);
            out[c][i] = static_cast<int16_t>(wav[at] | (wav[at + 1] << 8));
        }
    }
    return out;
}

Bytes mono_8000(const std::vector<int16_t> &samples) {
    Bytes out;
    test_support::put_canonical_wav_header(
        out, {1, 8000, 16000, 2, 16, static_cast<uint32_t>(samples.size() * 2)});
    for (int16_t x : samples) test_support::put_le16(out, static_cast<uint16_t>(x));
    return out;
}

struct Segment {
    double start, end;
    bool operator==(const Segment &other) const = default;
};

std::vector<std::vector<Segment>> detector_segments(const std::vector<std::vector<int16_t>> &channels) {
    constexpr size_t length = 80;
    Fvad *detector = fvad_new();
    EXPECT_NE(detector, nullptr);
    fvad_set_mode(detector, 3);
    fvad_set_sample_rate(detector, 8000);
    std::vector<std::vector<Segment>> out;
    for (const std::vector<int16_t> &x : channels) {
        std::vector<Segment> segments;
        bool open = false;
        for (size_t p = 0; p + length < x.size(); p += length) {
            const bool speech = fvad_process(detector, x.data() + p, length) > 0;
            if (speech && open) {
                segments.back().end = static_cast<double>(p + length) / 8000.0;
            } else if (speech) {
                segments.push_back({static_cast<double>(p) / 8000.0,
                                    static_cast<double>(p + length) / 8000.0});
            }
            open = speech;
        }
        out.push_back(segments);
    }
    fvad_free(detector);
    return out;
}

class FileSession : public test_support::OwnedSession {
public:
    FileSession() { created_ = v_create_session(&session_, SONARA_SOURCE_DIR "/config"); }
};

TEST(DetailsSegments, EqualTheDetectorsFrameDecisionsMerged) {
    const std::string samples = SONARA_SOURCE_DIR "/samples/";
    std::vector<std::pair<std::string, Bytes>> files;
    for (const char *name : {"clean_8000_stereo.wav", "noisy_right_channel_8000_stereo.wav",
                             "three_channels_8000.wav"}) {
        files.emplace_back(name, read_file(samples + name));
    }
    // Speech eight times over, a quarter second of silence after each: more segments than the
    // list first has room for.
    std::vector<int16_t> repeated;
    const std::vector<int16_t> left = channels_of(files[0].second)[0];
    for (int i = 0; i < 8; ++i) {
        repeated.insert(repeated.end(), left.begin(), left.end());
        repeated.insert(repeated.end(), 2000, 0);
    }
    files.emplace_back("speech repeated", mono_8000(repeated));

    FileSession live;
    ASSERT_TRUE(live.created());
    ASSERT_TRUE(v_set_details(&live.record(), SONARA_DETAILS_EVIDENCE | SONARA_DETAILS_SEGMENTS));
    size_t longest = 0;
    for (const auto &[name, content] : files) {
        SCOPED_TRACE(name);
        ASSERT_GT(content.size(), 44u);
        v_check_all(&live.record(), content.data(), content.size());
        const SonaraDetails *details = nullptr;
        ASSERT_TRUE(v_details_session(&live.record(), &details));
        ASSERT_TRUE(details->measured);
        const auto expected = detector_segments(channels_of(content));
        ASSERT_EQ(details->channel_count, expected.size());
        for (uint32_t c = 0; c < details->channel_count; ++c) {
            const SonaraChannelDetails &channel = details->channels[c];
            ASSERT_NE(channel.segments, nullptr);
            const std::vector<Segment> got(
                reinterpret_cast<const Segment *>(channel.segments),
                reinterpret_cast<const Segment *>(channel.segments) + channel.segment_count);
            EXPECT_EQ(got, expected[c]) << "channel " << c;
            longest = std::max(longest, got.size());
        }
    }
    EXPECT_GT(longest, 16u) << "the list never had to grow";
}

// The measures from the noise floor on are made only with SONARA_DETAILS_MEASURES: without it
// they are NaN (dropouts -1), and the evidence, the segments and the check are the same either
// way.
TEST(DetailsMeasures, OnlyWhenAsked) {
    const Bytes content = read_file(SONARA_SOURCE_DIR "/samples/noisy_right_channel_8000_stereo.wav");
    FileSession plain;
    FileSession measured;
    ASSERT_TRUE(plain.created() && measured.created());
    ASSERT_TRUE(v_set_details(&plain.record(), SONARA_DETAILS_EVIDENCE | SONARA_DETAILS_SEGMENTS));
    ASSERT_TRUE(v_set_details(&measured.record(),
                              SONARA_DETAILS_EVIDENCE | SONARA_DETAILS_SEGMENTS | SONARA_DETAILS_MEASURES));
    EXPECT_EQ(v_check_all(&plain.record(), content.data(), content.size()),
              v_check_all(&measured.record(), content.data(), content.size()));
    EXPECT_EQ(plain.record().state, measured.record().state);
    const SonaraDetails *without = nullptr;
    const SonaraDetails *with = nullptr;
    ASSERT_TRUE(v_details_session(&plain.record(), &without));
    ASSERT_TRUE(v_details_session(&measured.record(), &with));
    ASSERT_TRUE(without->measured && with->measured);
    ASSERT_EQ(without->channel_count, 2u);
    ASSERT_EQ(with->channel_count, 2u);
    for (uint32_t c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        const SonaraChannelDetails &a = without->channels[c];
        const SonaraChannelDetails &b = with->channels[c];
        EXPECT_EQ(a.peak_dbfs, b.peak_dbfs);
        EXPECT_EQ(a.rms_dbfs, b.rms_dbfs);
        EXPECT_EQ(a.dc_offset, b.dc_offset);
        EXPECT_EQ(a.clipped_samples, b.clipped_samples);
        EXPECT_EQ(a.speech_seconds, b.speech_seconds);
        EXPECT_EQ(a.frames, b.frames);
        ASSERT_EQ(a.segment_count, b.segment_count);
        for (uint64_t k = 0; k < a.segment_count; ++k) {
            EXPECT_EQ(a.segments[k].start, b.segments[k].start);
            EXPECT_EQ(a.segments[k].end, b.segments[k].end);
        }
        for (const double value : {a.noise_floor_dbfs, a.speech_level_dbfs, a.snr_estimate_db,
                                   a.digital_silence_seconds, a.loudness_lufs, a.loudness_range_lu,
                                   a.true_peak_dbtp, a.dropout_seconds, a.leading_silence_seconds,
                                   a.trailing_silence_seconds, a.bandwidth_hz, a.hum_hz, a.hum_db}) {
            EXPECT_TRUE(std::isnan(value)) << value;
        }
        EXPECT_EQ(a.dropouts, -1);
        // Measured: speech with noise has a floor, a loudness, a true peak at or over the
        // sample peak, and the detector's decisions for the gaps.
        EXPECT_TRUE(std::isfinite(b.noise_floor_dbfs));
        EXPECT_TRUE(std::isfinite(b.loudness_lufs));
        EXPECT_GE(b.true_peak_dbtp, b.peak_dbfs - 1e-9);
        EXPECT_FALSE(std::isnan(b.digital_silence_seconds));
        EXPECT_GE(b.dropouts, 0);
    }
}

// Everything a caller or the log sees of one check: result, state, each slot's state and value
// bits, the log.
std::string seen_of(Session &session, bool result, const LogCapture &log) {
    std::string text = std::to_string(result) + " " + std::to_string(session.state) + "\n";
    SessionValue *first = nullptr;
    if (v_result_session(&session, &first)) {
        for (const SessionValue *value = first; value != nullptr; value = value->next) {
            uint64_t bits = 0;
            std::memcpy(&bits, &value->value, sizeof bits);
            text += std::string(value->name != nullptr ? value->name : "?") + " " + std::to_string(value->state) +
                    " " + std::to_string(bits) + "\n";
        }
    }
    return text + log.text();
}

// SONARA_DETAILS_ALWAYS: a v_check that stops at the length or a header value still leaves the
// evidence of the samples, and its result, state, slots and log lines are those of the same
// check without it, in memory and through a reader. A header the check could not read, or a
// payload it could not decode, leaves the details unmeasured, without a line more.
TEST(DetailsAlways, EvidenceOfACheckStoppedBeforeTheSamples) {
    std::vector<int16_t> samples(24000);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(16000.0 * std::sin(static_cast<double>(i) * 0.3));
    }
    samples[1234] = -16384;  // the peak: -6.0206 dBFS
    const Bytes tone = mono_8000(samples);
    Bytes unreadable = tone;
    std::memcpy(unreadable.data() + 36, "dat!", 4);  // no 'data' chunk
    Bytes overlapping = tone;
    overlapping[22] = 200;  // 200 channels in 2-byte frames: more samples than payload bytes

    const std::string required = R"("signal_noise": { "value": 15 }, "overload_border": { "value": 0.5 })";
    struct Case {
        const char *name;
        std::string configuration;
        const Bytes *content;
        bool measured;
    };
    const std::vector<Case> cases = {
        {"length", R"({ "length": { "min": 0, "max": 1 }, )" + required + "}", &tone, true},
        {"duration", R"({ "duration": { "min": 10, "max": 20 }, )" + required + "}", &tone, true},
        {"channels", R"({ "channels": { "min": 2, "max": 2 }, )" + required + "}", &tone, true},
        {"sample rate", R"({ "sample_rate": { "min": 16000, "max": 48000 }, )" + required + "}", &tone, true},
        {"length, header unreadable", R"({ "length": { "min": 0, "max": 1 }, )" + required + "}", &unreadable, false},
        {"length, payload not decodable", R"({ "length": { "min": 0, "max": 1 }, )" + required + "}", &overlapping,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LiveSession session(c.configuration.c_str());
        ASSERT_TRUE(session.created());
        const Bytes &content = *c.content;
        ASSERT_TRUE(v_set_details(&session.record(), SONARA_DETAILS_EVIDENCE));
        std::string expected;
        {
            LogCapture log;
            expected = seen_of(session.record(), v_check(&session.record(), content.data(), content.size()), log);
        }
        const SonaraDetails *details = nullptr;
        ASSERT_TRUE(v_details_session(&session.record(), &details));
        ASSERT_FALSE(details->measured) << "the check itself stops before the samples";

        ASSERT_TRUE(v_set_details(&session.record(), SONARA_DETAILS_EVIDENCE | SONARA_DETAILS_ALWAYS));
        for (const bool reader : {false, true}) {
            SCOPED_TRACE(reader ? "reader" : "memory");
            test_support::MemoryReader served(content, 1001);
            LogCapture log;
            const bool result = reader ? v_check_reader(&session.record(), served.get(), false)
                                       : v_check(&session.record(), content.data(), content.size());
            EXPECT_EQ(seen_of(session.record(), result, log), expected);
            ASSERT_TRUE(v_details_session(&session.record(), &details));
            ASSERT_EQ(details->measured, c.measured);
            if (!c.measured) continue;
            ASSERT_EQ(details->channel_count, 1u);
            EXPECT_EQ(details->channels[0].frames, samples.size());
            EXPECT_NEAR(details->channels[0].peak_dbfs, 20.0 * std::log10(16384.0 / 32768.0), 1e-9);
            EXPECT_TRUE(std::isnan(details->channels[0].speech_seconds));
        }
    }
}

TEST(DetailsSegments, InvalidSessionsAnswerFalse) {
    Session never{};
    const SonaraDetails *details = reinterpret_cast<const SonaraDetails *>(&never);
    EXPECT_FALSE(v_set_details(&never, SONARA_DETAILS_EVIDENCE));
    EXPECT_FALSE(v_details_session(&never, &details));
    EXPECT_EQ(details, nullptr);
    EXPECT_FALSE(v_set_details(nullptr, 0));
    EXPECT_FALSE(v_details_session(nullptr, nullptr));
}

}  // namespace
