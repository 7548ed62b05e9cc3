// SPDX-License-Identifier: Apache-2.0
// The checker over files on disk: what it reads of a header with a huge chunk before 'data',
// what the strict rules gather of a file whose check stops at a header value, and files that
// change between their opening and their reading.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "checker.h"
#include "file_reader.h"
#include "support/wav_bytes.h"

namespace sonara_archive {
namespace {

using test_support::Bytes;

// Every value the check measures, with limits a 16-bit recording of any length passes.
std::string configuration(int min_channels) {
    return R"({"version": "test", "length": {"min": 0, "max": 8388608}, "duration": {"min": 0, "max": 100000},
               "depth": {"min": 16, "max": 16}, "channels": {"min": )" +
           std::to_string(min_channels) + R"(, "max": 2}, "sample_rate": {"min": 8000, "max": 48000},
               "telephony_border": {"value": 10}, "overload_border": {"value": 0.9},
               "signal_noise": {"value": 15}, "voice_duration": {"value": 1.0}})";
}

// Bytes the process has read through read(2) and pread(2) so far.
uint64_t bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
}

class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/sonara_checker_XXXXXX";
        path_ = mkdtemp(name) != nullptr ? name : "";
    }
    ~TempDir() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A 16-bit mono 8000 Hz WAV: "RIFF", a 'junk' chunk declaring junk_size bytes (a sparse hole on
// disk: nothing of it is written), then 'fmt ' with the given byte rate, then 'data' with samples.
bool write_wav(const std::string &path, uint32_t junk_size, uint32_t byte_rate, const std::vector<int16_t> &samples) {
    const uint32_t data_size = static_cast<uint32_t>(samples.size() * 2);
    Bytes head;
    test_support::put_fourcc(head, "RIFF");
    test_support::put_le32(head, static_cast<uint32_t>(4 + 8 + junk_size + 24 + 8 + data_size));
    test_support::put_fourcc(head, "WAVE");
    test_support::put_fourcc(head, "junk");
    test_support::put_le32(head, junk_size);
    Bytes tail;
    test_support::put_fourcc(tail, "fmt ");
    test_support::put_le32(tail, 16);
    test_support::put_le16(tail, 1);
    test_support::put_le16(tail, 1);
    test_support::put_le32(tail, 8000);
    test_support::put_le32(tail, byte_rate);
    test_support::put_le16(tail, 2);
    test_support::put_le16(tail, 16);
    test_support::put_fourcc(tail, "data");
    test_support::put_le32(tail, data_size);
    for (const int16_t sample : samples) test_support::put_le16(tail, static_cast<uint16_t>(sample));

    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const off_t tail_at = static_cast<off_t>(head.size()) + junk_size;
    const bool written = ::pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
                         ::ftruncate(fd, tail_at) == 0 &&
                         ::pwrite(fd, tail.data(), tail.size(), tail_at) == static_cast<ssize_t>(tail.size());
    return ::close(fd) == 0 && written;
}

// Three seconds of a 440 Hz tone at half scale.
std::vector<int16_t> tone() {
    std::vector<int16_t> samples(24000);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(16384.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 8000.0));
    }
    return samples;
}

std::vector<std::string> header_reasons(const FileReport &report) {
    std::vector<std::string> reasons;
    if (!report.strict_failed.present()) return reasons;
    for (const std::string &reason : report.strict_reasons.value()) {
        if (reason.rfind("header:", 0) == 0) reasons.push_back(reason);
    }
    return reasons;
}

// A chunk of 3 GB before 'fmt ' and 'data' is walked over, not read: the strict header reasons
// and the decision to judge the file as it is come from a few reads of chunk headers, and say
// what they say of the same header after a small chunk.
TEST(Checker, AHugeChunkBeforeTheFormatIsWalkedOverNotRead) {
    TempDir dir;
    const std::vector<int16_t> samples = tone();
    const std::string small = dir.file("small.wav");
    const std::string huge = dir.file("huge.wav");
    struct Case {
        const char *name;
        uint32_t byte_rate;
        std::vector<std::string> reasons;
    };
    const std::vector<Case> cases = {
        {"byte rate agrees", 16000, {}},
        {"byte rate disagrees", 12345, {"header: byte rate 12345 != 16000"}},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(write_wav(small, 16, c.byte_rate, samples)) << c.name;
        ASSERT_TRUE(write_wav(huge, 3000000000u, c.byte_rate, samples)) << c.name;
        for (const bool decode : {false, true}) {
            CheckSettings settings;
            settings.configuration_text = configuration(1);
            settings.strict = true;
            settings.decode = decode;
            settings.max_size = 64 << 20;  // far below the huge file: nothing may need it whole
            Checker checker(settings);
            ASSERT_TRUE(checker.created());
            const std::string label = std::string(c.name) + (decode ? ", --decode" : "");

            const FileReport expected = checker.check(Item{small, ""});
            ASSERT_TRUE(expected.checked()) << label << ": " << expected.error.value();
            EXPECT_EQ(header_reasons(expected), c.reasons) << label;

            const uint64_t before = bytes_read();
            const FileReport report = checker.check(Item{huge, ""});
            const uint64_t read = bytes_read() - before;
            ASSERT_TRUE(report.checked()) << label << ": " << report.error.value();
            EXPECT_EQ(header_reasons(report), c.reasons) << label;
            EXPECT_LT(read, uint64_t{4} << 20) << label << ": " << read << " bytes read";
            if (decode) {
                EXPECT_EQ(report.source_format.value(), "WAV PCM 16-bit") << label;
                EXPECT_FALSE(report.converted.value()) << label;
            }
            // The same samples give the same evidence.
            ASSERT_TRUE(report.evidence.has_value()) << label;
            ASSERT_EQ(report.evidence->channels.size(), 1u) << label;
            EXPECT_EQ(report.evidence->channels[0].frames, samples.size()) << label;
            EXPECT_EQ(report.evidence->channels[0].peak_dbfs.value(), expected.evidence->channels[0].peak_dbfs.value()) << label;
        }
    }
}

// A check that stops at a header value leaves the samples unexamined; the strict rules still
// judge them, and the verdict and state stay the check's own.
TEST(Checker, StrictRulesJudgeTheSamplesOfAFileStoppedAtAHeaderValue) {
    TempDir dir;
    const std::string silent = dir.file("silent.wav");
    ASSERT_TRUE(write_wav(silent, 16, 16000, std::vector<int16_t>(24000, 0)));
    for (const bool all : {false, true}) {
        CheckSettings settings;
        settings.configuration_text = configuration(2);  // a mono file fails the channel count
        settings.strict = true;
        settings.all = all;
        settings.max_size = 64 << 20;
        Checker checker(settings);
        ASSERT_TRUE(checker.created());
        const FileReport report = checker.check(Item{silent, ""});
        ASSERT_TRUE(report.checked()) << report.error.value();
        EXPECT_FALSE(report.result.value()) << "all " << all;
        EXPECT_EQ(report.state.value(), STATE_CHANNELS_FAILED) << "all " << all;
        ASSERT_TRUE(report.strict_failed.present());
        const std::vector<std::string> &reasons = report.strict_reasons.value();
        EXPECT_NE(std::find(reasons.begin(), reasons.end(), "channel 1: silent"), reasons.end()) << "all " << all;
        ASSERT_TRUE(report.evidence.has_value()) << "all " << all;
        EXPECT_EQ(report.evidence->channels.at(0).frames, 24000u);
        // Without --all the check stopped at the channel count: no measurement was recorded.
        if (!all) {
            for (const SlotReport &slot : report.slots) {
                if (slot.name == "signal_noise" || slot.name == "overload_border") {
                    EXPECT_EQ(slot.state, 0) << slot.name;
                }
            }
        }
    }
    // Without the strict rules nothing more is decoded than the check needs.
    CheckSettings plain;
    plain.configuration_text = configuration(2);
    plain.max_size = 64 << 20;
    Checker checker(plain);
    const FileReport report = checker.check(Item{silent, ""});
    EXPECT_FALSE(report.evidence.has_value());
}

// A file cut, or rewritten, between its opening and its reading is an error, never a shorter
// or different content judged as the file: these are the reads --decode judges a file from.
TEST(FileReader, AFileThatChangedSinceItWasOpenedIsNotRead) {
    TempDir dir;
    const std::string path = dir.file("changing.wav");
    struct Case {
        const char *name;
        void (*change)(const std::string &);
        const char *error;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](const std::string &) {}, ""},
        {"cut short", [](const std::string &p) { ASSERT_EQ(::truncate(p.c_str(), 1000), 0); }, FILE_CHANGED},
        {"rewritten in place",
         [](const std::string &p) {
             const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
         },
         FILE_MODIFIED},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(write_wav(path, 16, 16000, tone()));
        const OpenFile file(path);
        ASSERT_TRUE(file.ok()) << file.error();
        c.change(path);
        const FileContent whole = read_whole_file(file, 64 << 20);
        const FileContent start = read_file_start(file, 1 << 20);  // the start is the whole file
        EXPECT_EQ(whole.error, c.error) << c.name;
        EXPECT_EQ(start.error, c.error) << c.name;
        if (*c.error == '\0') {
            EXPECT_EQ(whole.size, file.size()) << c.name;
        } else {
            EXPECT_EQ(whole.data, nullptr) << c.name;
        }
    }
}

}  // namespace
}  // namespace sonara_archive
