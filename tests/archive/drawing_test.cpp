// SPDX-License-Identifier: Apache-2.0
// sonara_archive_draw against signals whose envelope and clipped runs are known by construction,
// and the reasons a file can't be drawn.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sonara.h"
#include "sonara_archive.h"
#include "support/wav_bytes.h"

namespace {

using test_support::Bytes;
using test_support::put_fourcc;
using test_support::put_le16;
using test_support::put_le32;

// Each test gets its own folder under the system temp directory, named from the process id and the
// test's name, so tests run in parallel or in separate processes never write into one another's
// files.
class DrawingTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("drawing_test_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
    }
    // Removes the folder and every file a test wrote into it, whether the test passed or not.
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string write(const std::string &name, const Bytes &bytes) {
        const std::string path = (folder_ / name).string();
        // The stream is a temporary, so it is closed and flushed at the end of this statement,
        // before the path is returned and the file is drawn.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    std::filesystem::path folder_;
};

// Holds the outcome of one sonara_archive_draw call and owns its drawing, freed when the Drawn
// goes out of scope; code stays -1 until draw() sets it.
struct Drawn {
    int code = -1;
    std::string error;
    SonaraArchiveDrawing *drawing = nullptr;
    SonaraArchiveDrawingInfo info{};

    ~Drawn() { sonara_archive_drawing_free(drawing); }

    std::vector<int16_t> low(uint32_t channel) const { return column(channel, 0); }
    std::vector<int16_t> high(uint32_t channel) const { return column(channel, 1); }
    // Passes null for the two envelope columns and asks only for the clipped counts; like
    // column(), it copies info.buckets values, so draw() must have filled info first.
    std::vector<uint64_t> clipped(uint32_t channel) const {
        const uint64_t *values = nullptr;
        EXPECT_TRUE(sonara_archive_drawing_channel(drawing, channel, nullptr, nullptr, &values));
        return {values, values + info.buckets};
    }

private:
    // Fetches both envelope columns in one call and keeps the one asked for: which 0 is the lower
    // bound of each bucket, 1 the upper.
    std::vector<int16_t> column(uint32_t channel, int which) const {
        const int16_t *low = nullptr;
        const int16_t *high = nullptr;
        EXPECT_TRUE(sonara_archive_drawing_channel(drawing, channel, &low, &high, nullptr));
        const int16_t *values = which == 0 ? low : high;
        return {values, values + info.buckets};
    }
};

void draw(const std::string &path, Drawn &out, uint32_t buckets = 800, const char *configuration = nullptr,
          bool decode = false) {
    SonaraArchiveDrawOptions options;
    // The options are initialised by the library first, so every field this helper leaves alone
    // keeps its default.
    sonara_archive_draw_options_init(&options);
    options.buckets = buckets;
    options.configuration = configuration;
    options.decode = decode;
    char error[256] = "";
    out.code = sonara_archive_draw(path.c_str(), &options, &out.drawing, error, sizeof error);
    out.error = error;
    // Info is read straight after drawing so the accessors above can size their copies from
    // info.buckets.
    sonara_archive_drawing_info(out.drawing, &out.info);
}

// A RIFF/WAVE with one 'fmt ' chunk (its body given) and the data.
Bytes wav_file(const Bytes &fmt, const Bytes &data) {
    Bytes out;
    put_fourcc(out, "RIFF");
    // The RIFF size counts everything after its own field: 4 for "WAVE", 8 for each chunk header,
    // then both bodies; a 16-byte fmt and 4 data bytes give 4 + 8 + 16 + 8 + 4 = 40.
    put_le32(out, static_cast<uint32_t>(4 + 8 + fmt.size() + 8 + data.size()));
    put_fourcc(out, "WAVE");
    put_fourcc(out, "fmt ");
    put_le32(out, static_cast<uint32_t>(fmt.size()));
    out.insert(out.end(), fmt.begin(), fmt.end());
    put_fourcc(out, "data");
    put_le32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes pcm_fmt(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits) {
    Bytes fmt;
    // Block align is bytes per frame: stereo 24-bit gives 2 * 3 = 6, so at 16000 Hz the byte rate
    // written below is 96000.
    const uint16_t align = static_cast<uint16_t>(channels * (bits / 8));
    put_le16(fmt, format);
    put_le16(fmt, channels);
    put_le32(fmt, rate);
    put_le32(fmt, rate * align);
    put_le16(fmt, align);
    put_le16(fmt, bits);
    return fmt;
}

Bytes pcm16(const std::vector<int16_t> &samples) {
    Bytes data;
    for (const int16_t s : samples) put_le16(data, static_cast<uint16_t>(s));
    return data;
}

// 40,000 frames in 8 buckets of 5,000, bucket k alternating +-1000 (k + 1), with clipped runs put
// where the answer is known: across a bucket boundary, across the walk's 16 Ki-frame block,
// single full-scale samples and runs just below the clipping magnitude that are not clipped.
TEST_F(DrawingTest, KnownEnvelopeAndClippedRunsOfA16BitSignal) {
    // Bucket k covers frames 5000k to 5000k + 4999, and even frames are positive: frame 12345 is
    // in bucket 2 and gets -3000.
    std::vector<int16_t> samples(40000);
    for (size_t i = 0; i < samples.size(); ++i) {
        const int16_t amplitude = static_cast<int16_t>(1000 * (i / 5000 + 1));
        samples[i] = i % 2 == 0 ? amplitude : static_cast<int16_t>(-amplitude);
    }
    samples[4999] = samples[5000] = 32767;                       // buckets 0 and 1: one each
    samples[12000] = samples[12001] = samples[12002] = -32768;   // bucket 2: three
    // 32600 is counted as clipped here while 32000 below is not, so the clipping magnitude lies
    // between the two, as the 32512 in the comment below says.
    samples[16383] = samples[16384] = 32600;                     // bucket 3, across the block: two
    samples[20000] = 32767;                                      // alone: not a run
    samples[30000] = samples[30001] = 32000;                     // below 32512: not clipped
    samples[39998] = samples[39999] = -32600;                    // bucket 7, the file's end: two
    Drawn drawn;
    draw(write("known.wav", wav_file(pcm_fmt(1, 1, 8000, 16), pcm16(samples))), drawn, 8);
    ASSERT_EQ(drawn.code, 0) << drawn.error;
    EXPECT_EQ(drawn.info.channels, 1u);
    EXPECT_EQ(drawn.info.frames, 40000u);
    EXPECT_EQ(drawn.info.buckets, 8u);
    EXPECT_EQ(drawn.info.sample_rate, 8000u);
    EXPECT_FALSE(drawn.info.segments);
    // Untouched buckets keep their own -1000 (k + 1); bucket 2 reaches -32768 from its run and
    // bucket 7 reaches -32600 from its last two frames.
    EXPECT_EQ(drawn.low(0), (std::vector<int16_t>{-1000, -2000, -32768, -4000, -5000, -6000, -7000, -32600}));
    // Bucket 4 reaches 32767 from the lone sample at 20000 yet counts no clipping, and bucket 6
    // reaches 32000 without counting any either.
    EXPECT_EQ(drawn.high(0), (std::vector<int16_t>{32767, 32767, 3000, 32600, 32767, 6000, 32000, 8000}));
    // Counts are samples in runs, not runs: the three-sample run gives bucket 2 a count of 3, and
    // the run straddling frames 4999 and 5000 gives one sample to each bucket.
    EXPECT_EQ(drawn.clipped(0), (std::vector<uint64_t>{1, 1, 3, 2, 0, 0, 0, 2}));
}

// Extensible 24-bit stereo: the check keeps each sample's two most significant bytes, and the
// channels are drawn apart. 7 frames in 3 buckets: 2, 2 and 3 frames.
TEST_F(DrawingTest, ExtensibleStereoDrawsEachChannelFromItsUpperSixteenBits) {
    Bytes fmt = pcm_fmt(0xFFFE, 2, 16000, 24);
    // The 22 extension bytes are the 2 of valid bits, the 4 of the channel mask and the 16 of the
    // subformat identifier that follow.
    put_le16(fmt, 22);     // extension size
    put_le16(fmt, 24);     // valid bits
    put_le32(fmt, 3);      // channel mask
    const unsigned char pcm_guid[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    fmt.insert(fmt.end(), pcm_guid, pcm_guid + 16);
    const std::vector<int16_t> left = {100, -200, 32767, 32767, 5, 6, -7};
    const std::vector<int16_t> right = {-1, -2, -3, -4, -32768, -32768, -32768};
    Bytes data;
    for (size_t i = 0; i < left.size(); ++i) {
        for (const int16_t value : {left[i], right[i]}) {
            // 24-bit samples are little-endian, so this first byte is the least significant one
            // and the int16 written after it becomes the upper two bytes.
            data.push_back(0x7F);  // the low byte the check leaves out
            put_le16(data, static_cast<uint16_t>(value));
        }
    }
    Drawn drawn;
    draw(write("extensible.wav", wav_file(fmt, data)), drawn, 3);
    ASSERT_EQ(drawn.code, 0) << drawn.error;
    EXPECT_EQ(drawn.info.audio_format, 0xFFFEu);
    EXPECT_EQ(drawn.info.bits_per_sample, 24u);
    ASSERT_EQ(drawn.info.buckets, 3u);
    // Left frames split as {100, -200}, {32767, 32767} and {5, 6, -7}, which gives these lows and
    // highs, and the two-sample full-scale run in the middle bucket gives its clipped count of 2.
    EXPECT_EQ(drawn.low(0), (std::vector<int16_t>{-200, 32767, -7}));
    EXPECT_EQ(drawn.high(0), (std::vector<int16_t>{100, 32767, 6}));
    EXPECT_EQ(drawn.clipped(0), (std::vector<uint64_t>{0, 2, 0}));
    EXPECT_EQ(drawn.low(1), (std::vector<int16_t>{-2, -4, -32768}));
    EXPECT_EQ(drawn.high(1), (std::vector<int16_t>{-1, -3, -32768}));
    // The right channel's last bucket holds three -32768 samples in a row, all counted as clipped;
    // the first two buckets never leave small negative values.
    EXPECT_EQ(drawn.clipped(1), (std::vector<uint64_t>{0, 0, 3}));
    // Only channels 0 and 1 exist, so index 2 is refused.
    EXPECT_FALSE(sonara_archive_drawing_channel(drawn.drawing, 2, nullptr, nullptr, nullptr));
}

// Fewer frames than buckets: one bucket a frame.
TEST_F(DrawingTest, BucketsNeverOutnumberTheFrames) {
    Drawn few;
    // 800 buckets asked for three frames are cut down to three, each holding a single frame, so
    // each bucket's low and high are that frame's value.
    draw(write("few.wav", wav_file(pcm_fmt(1, 1, 8000, 16), pcm16({1, -2, 3}))), few, 800);
    ASSERT_EQ(few.code, 0) << few.error;
    EXPECT_EQ(few.info.buckets, 3u);
    EXPECT_EQ(few.low(0), (std::vector<int16_t>{1, -2, 3}));
    EXPECT_EQ(few.high(0), (std::vector<int16_t>{1, -2, 3}));
}

// File problems give NOT_CHECKED and a reason from opening, reading the header or decoding; a
// bucket count of 0 or 65537 on a good file is a usage error instead.
TEST_F(DrawingTest, FilesThatCannotBeDrawnSayWhy) {
    std::filesystem::create_directories(folder_ / "folder");
    const struct {
        std::string path;
        int code;
        const char *reason;
        uint32_t buckets;
    } cases[] = {
        {(folder_ / "missing.wav").string(), SONARA_ARCHIVE_EXIT_NOT_CHECKED, "cannot open", 800},
        {(folder_ / "folder").string(), SONARA_ARCHIVE_EXIT_NOT_CHECKED, "not a regular file", 800},
        {write("text.wav", Bytes(100, 'x')), SONARA_ARCHIVE_EXIT_NOT_CHECKED, "does not accept its WAV header", 800},
        {write("empty.wav", wav_file(pcm_fmt(1, 1, 8000, 16), {})), SONARA_ARCHIVE_EXIT_NOT_CHECKED,
         "does not accept its WAV header", 800},
        {write("slow.wav", wav_file(pcm_fmt(1, 1, 500, 16), pcm16({1, 2}))), SONARA_ARCHIVE_EXIT_NOT_CHECKED,
         "does not decode its samples", 800},
        {write("good.wav", wav_file(pcm_fmt(1, 1, 8000, 16), pcm16({1}))), SONARA_ARCHIVE_EXIT_USAGE, "buckets", 0},
        {write("good2.wav", wav_file(pcm_fmt(1, 1, 8000, 16), pcm16({1}))), SONARA_ARCHIVE_EXIT_USAGE, "buckets", 65537},
    };
    // Each failure must leave no drawing behind and carry its reason somewhere in the error text.
    for (const auto &c : cases) {
        Drawn drawn;
        draw(c.path, drawn, c.buckets);
        EXPECT_EQ(drawn.code, c.code) << c.path;
        EXPECT_EQ(drawn.drawing, nullptr) << c.path;
        EXPECT_NE(drawn.error.find(c.reason), std::string::npos) << c.path << ": " << drawn.error;
    }
}

// With a configuration the segments are those a check of the same file keeps.
TEST(Drawing, SegmentsAreTheDetailsOfACheckOfTheFile) {
    Drawn drawn;
    // SONARA_TEST_SPEECH and SONARA_TEST_CONFIGURATION are paths the build supplies; bounds then
    // hold count start and end pairs, flattened.
    draw(SONARA_TEST_SPEECH, drawn, 100, SONARA_TEST_CONFIGURATION);
    ASSERT_EQ(drawn.code, 0) << drawn.error;
    ASSERT_TRUE(drawn.info.segments);
    const double *bounds = nullptr;
    size_t count = 0;
    ASSERT_TRUE(sonara_archive_drawing_segments(drawn.drawing, 0, &bounds, &count));
    EXPECT_GT(count, 0u);

    std::ifstream stream(SONARA_TEST_SPEECH, std::ios::binary);
    // The same file is checked again in memory with segment details switched on, so the drawing's
    // bounds can be compared with what the check itself keeps.
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    Session session{};
    ASSERT_EQ(voice_session_init(&session, SONARA_TEST_CONFIGURATION), VOICE_SESSION_OK);
    v_set_details(&session, SONARA_DETAILS_SEGMENTS);
    v_check_all(&session, bytes.data(), bytes.size());
    const SonaraDetails *details = nullptr;
    ASSERT_TRUE(v_details_session(&session, &details));
    ASSERT_EQ(details->channels[0].segment_count, count);
    // Compared for exact equality, so the drawing must hand back the check's own segment values,
    // not recomputed ones.
    for (size_t k = 0; k < count; ++k) {
        EXPECT_EQ(bounds[2 * k], details->channels[0].segments[k].start);
        EXPECT_EQ(bounds[2 * k + 1], details->channels[0].segments[k].end);
    }
    v_destroy_session(&session);

    Drawn plain;
    // Without a configuration there are no segments to fetch.
    draw(SONARA_TEST_SPEECH, plain, 100);
    ASSERT_EQ(plain.code, 0) << plain.error;
    EXPECT_FALSE(sonara_archive_drawing_segments(plain.drawing, 0, &bounds, &count));

    Drawn refused;
    // A configuration that cannot be read is a usage error, not a failure of the file.
    draw(SONARA_TEST_SPEECH, refused, 100, "/nonexistent/cv_configuration.json");
    EXPECT_EQ(refused.code, SONARA_ARCHIVE_EXIT_USAGE);
    EXPECT_NE(refused.error.find("configuration"), std::string::npos) << refused.error;
}

// With decode, a file the check converts is drawn from its conversion (16-bit), and an integer
// PCM WAV from its own samples.
TEST_F(DrawingTest, DecodingDrawsTheConversion) {
    // A-law: 0xD5 and 0x55 decode to +8 and -8 on the 16-bit scale.
    Bytes alaw(2000);
    // 2000 one-byte A-law samples give 2000 frames, 500 to each of the 4 buckets.
    for (size_t i = 0; i < alaw.size(); ++i) alaw[i] = i % 2 == 0 ? 0xD5 : 0x55;
    Bytes fmt = pcm_fmt(6, 1, 8000, 8);
    // Appends the size field of an empty format extension, making the fmt body 18 bytes.
    put_le16(fmt, 0);
    Drawn drawn;
    draw(write("alaw.wav", wav_file(fmt, alaw)), drawn, 4, nullptr, true);
    ASSERT_EQ(drawn.code, 0) << drawn.error;
    EXPECT_TRUE(drawn.info.converted);
    // The file declares 8 bits, but a converted drawing reports the 16 bits of its conversion.
    EXPECT_EQ(drawn.info.bits_per_sample, 16u);
    EXPECT_EQ(drawn.info.frames, 2000u);
    EXPECT_EQ(drawn.low(0), (std::vector<int16_t>{-8, -8, -8, -8}));
    EXPECT_EQ(drawn.high(0), (std::vector<int16_t>{8, 8, 8, 8}));

    Drawn pcm;
    // One bucket over both frames, so its low is the smaller of 7 and -9.
    draw(write("pcm.wav", wav_file(pcm_fmt(1, 1, 8000, 16), pcm16({7, -9}))), pcm, 1, nullptr, true);
    ASSERT_EQ(pcm.code, 0) << pcm.error;
    EXPECT_FALSE(pcm.info.converted);
    EXPECT_EQ(pcm.low(0), (std::vector<int16_t>{-9}));
}

// The samples kept for listening: interleaved as the check decodes them (the two upper bytes
// of each 24-bit sample), within the cap and not past it; sonara_archive_draw keeps none.
TEST_F(DrawingTest, AudioIsTheDecodedSamplesInterleavedWithinTheCap) {
    const std::vector<int16_t> left = {100, -200, 32767, 5};
    const std::vector<int16_t> right = {-1, -2, -3, -32768};
    Bytes data;
    for (size_t i = 0; i < left.size(); ++i) {
        for (const int16_t value : {left[i], right[i]}) {
            data.push_back(0x7F);
            put_le16(data, static_cast<uint16_t>(value));
        }
    }
    // Plain format 1 at 24 bits: 4 frames of 2 channels decode to 8 int16 samples, 16 bytes in
    // all.
    const std::string path = write("deep.wav", wav_file(pcm_fmt(1, 2, 16000, 24), data));
    SonaraArchiveDrawOptions options;
    sonara_archive_draw_options_init(&options);
    char error[256] = "";
    // Starts non-empty so the test can see a successful fetch clear it.
    char reason[256] = "x";
    const int16_t *samples = nullptr;
    uint64_t count = 0;

    SonaraArchiveDrawing *kept = nullptr;
    // A cap of 16 bytes fits the 16 decoded bytes exactly; the call below with 15 falls one byte
    // short.
    ASSERT_EQ(sonara_archive_draw_with_audio(path.c_str(), &options, 16, &kept, error, sizeof error), 0) << error;
    ASSERT_TRUE(sonara_archive_drawing_audio(kept, &samples, &count, reason, sizeof reason));
    EXPECT_EQ(std::vector<int16_t>(samples, samples + count),
              (std::vector<int16_t>{100, -1, -200, -2, 32767, -3, 5, -32768}));
    EXPECT_STREQ(reason, "");
    sonara_archive_drawing_free(kept);

    SonaraArchiveDrawing *over = nullptr;
    ASSERT_EQ(sonara_archive_draw_with_audio(path.c_str(), &options, 15, &over, error, sizeof error), 0) << error;
    EXPECT_FALSE(sonara_archive_drawing_audio(over, &samples, &count, reason, sizeof reason));
    EXPECT_STREQ(reason, "the decoded samples take 16 bytes, over the 15 allowed");
    SonaraArchiveDrawingInfo info{};
    sonara_archive_drawing_info(over, &info);
    EXPECT_EQ(info.frames, 4u);  // the drawing itself stands
    sonara_archive_drawing_free(over);

    Drawn plain;
    draw(path, plain, 2);
    ASSERT_EQ(plain.code, 0) << plain.error;
    EXPECT_FALSE(sonara_archive_drawing_audio(plain.drawing, &samples, &count, reason, sizeof reason));
    // A drawing made without audio simply has none; that is not an error, so the reason stays
    // empty.
    EXPECT_STREQ(reason, "");
}

// Each channel's spectrum is its own: a silent first channel measures nothing, the second's tone
// peaks in its bin, whichever order the walk hands them over in.
TEST_F(DrawingTest, LongTermPowerIsMeasuredPerChannel) {
    constexpr uint32_t rate = 8000;
    std::vector<int16_t> samples;
    for (uint32_t i = 0; i < 2 * rate; ++i) {
        // Frames interleave a silent channel 0 with a 250 Hz tone of amplitude 16000 on channel 1,
        // for two seconds: 16000 frames.
        samples.push_back(0);
        samples.push_back(static_cast<int16_t>(std::lround(16000.0 * std::sin(2.0 * 3.14159265358979 * 250.0 * i / rate))));
    }
    Drawn drawn;
    draw(write("tone.wav", wav_file(pcm_fmt(1, 2, rate, 16), pcm16(samples))), drawn, 10);
    ASSERT_EQ(drawn.code, 0) << drawn.error;
    SonaraArchiveLongTermPower silent{};
    SonaraArchiveLongTermPower tone{};
    ASSERT_TRUE(sonara_archive_drawing_long_term_power(drawn.drawing, 0, &silent));
    ASSERT_TRUE(sonara_archive_drawing_long_term_power(drawn.drawing, 1, &tone));
    // Only channels 0 and 1 exist; index 2 is refused.
    EXPECT_FALSE(sonara_archive_drawing_long_term_power(drawn.drawing, 2, &tone));
    // 5 Hz bins up to 395 Hz, then the 50 Hz bands of 400 to 4000 Hz.
    ASSERT_EQ(tone.point_count, 80u + 73u);
    EXPECT_TRUE(std::isnan(silent.noise_floor_dbfs));
    EXPECT_TRUE(std::isnan(silent.bandwidth_hz));
    for (uint32_t p = 0; p < silent.point_count; ++p) EXPECT_TRUE(std::isnan(silent.speech[p])) << p;
    uint32_t peak = 0;
    for (uint32_t p = 0; p < tone.point_count; ++p) {
        // Keeps the first index of the largest value, so ties go to the lower frequency.
        if (tone.speech[p] > tone.speech[peak]) peak = p;
    }
    EXPECT_EQ(tone.hz[peak], 250.0);
    // A sine of amplitude 16000 / 32768 in its bin: the square of that amplitude.
    EXPECT_NEAR(10 * std::log10(tone.speech[peak]), 20 * std::log10(16000.0 / 32768.0), 0.01);
    // Half the squared amplitude is a sine's mean power: 0.5 * 0.238 is about 0.119, near -9.2 dB,
    // within 0.3 dB.
    EXPECT_NEAR(tone.noise_floor_dbfs, 10 * std::log10(0.5 * (16000.0 / 32768.0) * (16000.0 / 32768.0)), 0.3);
}

}  // namespace
