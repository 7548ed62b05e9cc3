// SPDX-License-Identifier: Apache-2.0
// Recordings held in memory go the file's road: the record of a buffer is the record of the file
// with the same bytes, whatever the run's options; only the path may differ.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sonara_archive.h"

namespace {

// SONARA_SOURCE_DIR comes from the build; the samples and the configuration every Archive below
// loads are found under it, so these tests read the source tree directly.
const std::string SOURCE = SONARA_SOURCE_DIR;
const std::string CONFIGURATION = SOURCE + "/config/cv_configuration.json";

// Collects the sample recordings by name and sorts them, so the order never depends on readdir; an
// unreadable folder gives an empty list, which the first test's size assertion turns into a
// failure.
std::vector<std::string> sample_paths() {
    std::vector<std::string> paths;
    DIR *dir = opendir((SOURCE + "/samples").c_str());
    if (dir == nullptr) return paths;
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // The size check keeps a bare ".wav" out and keeps substr in range; the match is
        // case-sensitive, so a ".WAV" name is skipped.
        if (name.size() > 4 && name.substr(name.size() - 4) == ".wav") paths.push_back(SOURCE + "/samples/" + name);
    }
    closedir(dir);
    std::sort(paths.begin(), paths.end());
    return paths;
}

// A file that can't be opened reads as an empty vector rather than an error, which is why the
// second test asserts its sample is not empty.
std::vector<unsigned char> read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Wraps the text in quotes without escaping anything, so it equals the JSON form of a path only
// for names with nothing to escape, such as the temporary paths and "take.wav" used here.
std::string quoted(const std::string &text) {
    std::string out(1, '"');
    out.append(text);
    out.push_back('"');
    return out;
}

// A record's JSON Lines text with its path member left out.
std::string without_path(const std::string &text, const std::string &path_json) {
    // The leading comma is matched with the member, so path must not be the first member, and
    // removing both leaves valid JSON: {"a":1,"path":"x.wav","b":2} becomes {"a":1,"b":2}.
    std::string member = ",\"path\":";
    member.append(path_json);
    const size_t at = text.find(member);
    // A fatal assertion can't be used in a function that returns a value; on a miss the text comes
    // back whole, so the caller's comparison fails too and shows it.
    EXPECT_NE(at, std::string::npos) << text;
    if (at == std::string::npos) return text;
    return text.substr(0, at) + text.substr(at + member.size());
}

// Owns one archive for a scope, always with the source configuration and JSON Lines output;
// copying is deleted so the handle is destroyed only once, and a failed create is reported without
// stopping the test.
struct Archive {
    SonaraArchive *handle = nullptr;
    explicit Archive(SonaraArchiveOptions options) {
        // The pointer stays valid for the archive's life because CONFIGURATION is a
        // namespace-scope string that lives until the program ends.
        options.configuration = CONFIGURATION.c_str();
        options.format = SONARA_ARCHIVE_JSONL;
        char error[256] = "";
        EXPECT_EQ(sonara_archive_create(&options, &handle, error, sizeof error), 0) << error;
    }
    ~Archive() { sonara_archive_destroy(handle); }
    Archive(const Archive &) = delete;
    Archive &operator=(const Archive &) = delete;
};

// Starting from the library's own defaults means every field not set here keeps the engine's
// value.
SonaraArchiveOptions options_with(bool decode, bool strict, bool all, int log_level, unsigned jobs) {
    SonaraArchiveOptions options;
    sonara_archive_options_init(&options);
    options.decode = decode;
    options.strict = strict;
    options.all = all;
    options.log_level = log_level;
    options.jobs = jobs;
    return options;
}

TEST(MemoryItems, EachBufferGivesItsFilesRecordUnderEveryOption) {
    const std::vector<std::string> paths = sample_paths();
    // At least eight samples, so the runs below have real recordings of several kinds to compare.
    ASSERT_GE(paths.size(), 8u);
    std::vector<std::vector<unsigned char>> contents;
    for (const std::string &path : paths) contents.push_back(read_bytes(path));
    // The empty and the refused buffers make failure records, too, match between the file and the
    // buffer roads.
    contents.push_back({});  // an empty recording
    contents.push_back(std::vector<unsigned char>(3000, 'x'));  // a header the library refuses

    struct Case {
        bool decode, strict, all;
        int log_level;
    };
    // Each switch is on in two cases and off in two; the log levels reach 6, the highest accepted,
    // since 7 is refused in the next test.
    for (const Case c : {Case{false, false, false, 0}, Case{true, true, false, 1}, Case{false, true, true, 4},
                         Case{true, false, true, 6}}) {
        SCOPED_TRACE(testing::Message() << "decode " << c.decode << " strict " << c.strict << " all " << c.all
                                        << " log " << c.log_level);
        // The files, through a run of two workers.
        std::vector<std::string> expected;
        {
            // mkdtemp rewrites the XXXXXX in place, so the name must sit in a writable array, not
            // a string literal.
            char folder[] = "/tmp/memory_items_XXXXXX";
            ASSERT_NE(mkdtemp(folder), nullptr);
            Archive files(options_with(c.decode, c.strict, c.all, c.log_level, 2));
            for (size_t i = 0; i < contents.size(); ++i) {
                // Numbering from 10 keeps every name two digits while there are fewer than 90
                // items, so name order equals index order: eleven items give 10.wav to 20.wav, and
                // expected[i] lines up with contents[i].
                const std::string path = std::string(folder) + "/" + std::to_string(10 + i) + ".wav";
                // The temporary stream is flushed and closed at the end of this statement, before
                // add_item is handed the file.
                std::ofstream(path, std::ios::binary)
                    .write(reinterpret_cast<const char *>(contents[i].data()), static_cast<std::streamsize>(contents[i].size()));
                ASSERT_EQ(sonara_archive_add_item(files.handle, path.c_str(), nullptr), 0);
            }
            SonaraArchiveRecord record{};
            // The text is taken with its size, not up to a NUL; each file is removed as its record
            // arrives, so the folder is empty when rmdir runs, which it requires.
            while (sonara_archive_next(files.handle, &record)) {
                expected.push_back(without_path(std::string(record.text, record.text_size),
                                                quoted(record.path)));
                std::remove(record.path);
            }
            rmdir(folder);
        }
        // One record per item, the failing ones included.
        ASSERT_EQ(expected.size(), contents.size());

        // One at a time on the caller's thread, unnamed, then named.
        Archive one(options_with(c.decode, c.strict, c.all, c.log_level, 1));
        for (size_t i = 0; i < contents.size(); ++i) {
            SonaraArchiveRecord record{};
            // An unnamed check leaves record.path null and writes null as the path member, which
            // without_path strips to compare with the file's record.
            ASSERT_EQ(sonara_archive_check_bytes(one.handle, nullptr, contents[i].data(), contents[i].size(), &record), 0)
                << sonara_archive_error(one.handle);
            EXPECT_EQ(record.path, nullptr);
            EXPECT_EQ(without_path(std::string(record.text, record.text_size), "null"), expected[i]) << i;
            // The same bytes under a name must give the same record, with only the path member
            // changed.
            ASSERT_EQ(sonara_archive_check_bytes(one.handle, "take.wav", contents[i].data(), contents[i].size(), &record), 0);
            EXPECT_STREQ(record.path, "take.wav");
            EXPECT_EQ(without_path(std::string(record.text, record.text_size), quoted("take.wav")), expected[i]) << i;
        }

        // Added to a run beside a file: after the sorted paths, in the order added.
        Archive run(options_with(c.decode, c.strict, c.all, c.log_level, 2));
        ASSERT_EQ(sonara_archive_add_path(run.handle, paths[0].c_str()), 0);
        // Counts down from the last index to 0 without wrapping; adding in reverse makes the order
        // added differ from index order, and odd indices get names while even ones stay unnamed.
        for (size_t i = contents.size(); i-- > 0;) {
            const std::string name = "buffer " + std::to_string(i);
            ASSERT_EQ(sonara_archive_add_bytes(run.handle, i % 2 ? name.c_str() : nullptr, contents[i].data(),
                                               contents[i].size()),
                      0);
        }
        SonaraArchiveRecord record{};
        // The file's record comes first, then one per buffer in the order added, so by falling
        // index.
        ASSERT_TRUE(sonara_archive_next(run.handle, &record));
        EXPECT_STREQ(record.path, paths[0].c_str());
        for (size_t i = contents.size(); i-- > 0;) {
            ASSERT_TRUE(sonara_archive_next(run.handle, &record));
            const std::string name = "buffer " + std::to_string(i);
            if (i % 2) {
                EXPECT_STREQ(record.path, name.c_str());
            } else {
                EXPECT_EQ(record.path, nullptr);
            }
            EXPECT_EQ(without_path(std::string(record.text, record.text_size), i % 2 ? quoted(name) : std::string("null")),
                      expected[i])
                << i;
        }
        // Exactly one record for the file and one per buffer, then no more.
        EXPECT_FALSE(sonara_archive_next(run.handle, &record));
        // A one-shot check can't borrow a session the run's workers own.
        EXPECT_NE(sonara_archive_check_bytes(run.handle, nullptr, contents[0].data(), contents[0].size(), &record), 0);
        // A refused call leaves a message to read.
        EXPECT_STRNE(sonara_archive_error(run.handle), "");
    }
}

TEST(MemoryItems, SwitchesReachEverySessionAndBadArgumentsAreRefused) {
    // An 8-bit recording, which the default configuration reports with state 109, the state the
    // comment below names depth.
    const std::vector<unsigned char> depth8 = read_bytes(SOURCE + "/samples/depth_8bit_8000_mono.wav");
    ASSERT_FALSE(depth8.empty());
    Archive archive(options_with(false, false, false, 0, 3));
    SonaraArchiveRecord record{};
    // A one-shot check works before the run has started.
    ASSERT_EQ(sonara_archive_check_bytes(archive.handle, nullptr, depth8.data(), depth8.size(), &record), 0);
    EXPECT_EQ(record.state, 109);  // depth
    // An unknown check name is refused and the message names it.
    EXPECT_NE(sonara_archive_enable_property(archive.handle, "no_such_check", false), 0);
    EXPECT_NE(std::string(sonara_archive_error(archive.handle)).find("no_such_check"), std::string::npos);
    // Once depth is switched off the same bytes no longer give 109; whatever state they give now
    // is the one every later record must have.
    ASSERT_EQ(sonara_archive_enable_property(archive.handle, "depth", false), 0);
    ASSERT_EQ(sonara_archive_set_sound_name(archive.handle, "take 1"), 0);
    ASSERT_EQ(sonara_archive_check_bytes(archive.handle, nullptr, depth8.data(), depth8.size(), &record), 0);
    EXPECT_NE(record.state, 109);
    const int switched_off = record.state;
    // The sessions the run makes later get the switch too.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(sonara_archive_add_bytes(archive.handle, "x", depth8.data(), depth8.size()), 0);
    int records = 0;
    while (sonara_archive_next(archive.handle, &record)) {
        EXPECT_EQ(record.state, switched_off);
        ++records;
    }
    EXPECT_EQ(records, 6);
    EXPECT_EQ(sonara_archive_jobs(archive.handle), 3u);
    // Once next has been called, switches and new items are refused.
    EXPECT_NE(sonara_archive_enable_property(archive.handle, "depth", true), 0);  // the run has started
    EXPECT_NE(sonara_archive_add_bytes(archive.handle, "late", depth8.data(), depth8.size()), 0);
    // Null data with a non-zero size is refused.
    EXPECT_NE(sonara_archive_check_bytes(archive.handle, nullptr, nullptr, 5, &record), 0);

    // A log level of 7 is one past the highest accepted; create fails with the usage code, leaves
    // the handle null and says why.
    SonaraArchiveOptions bad = options_with(false, false, false, 7, 1);
    bad.configuration = CONFIGURATION.c_str();
    SonaraArchive *none = nullptr;
    char error[256] = "";
    EXPECT_EQ(sonara_archive_create(&bad, &none, error, sizeof error), SONARA_ARCHIVE_EXIT_USAGE);
    EXPECT_EQ(none, nullptr);
    EXPECT_NE(std::string(error).find("log level"), std::string::npos) << error;
}

// A file checked under another name (an unlinked upload opened by its /proc/self/fd link) gets
// the record a check of its bytes gets under that name: the file road, the caller's path.
TEST(MemoryItems, AFileCheckedUnderAGivenNameGetsTheRecordOfItsBytes) {
    // Both decode settings, each with strict judging and a single job.
    for (const bool decode : {false, true}) {
        Archive archive(options_with(decode, true, false, 0, 1));
        for (const std::string &path : sample_paths()) {
            const std::vector<unsigned char> bytes = read_bytes(path);
            SonaraArchiveRecord record{};
            // The record of the bytes under a name is the reference; the file under the same name
            // must give the same text, path included.
            ASSERT_EQ(sonara_archive_check_bytes(archive.handle, "upload.wav", bytes.data(), bytes.size(), &record), 0);
            const std::string from_bytes(record.text, record.text_size);
            ASSERT_EQ(sonara_archive_check_file(archive.handle, "upload.wav", path.c_str(), &record), 0);
            EXPECT_EQ(std::string(record.text, record.text_size), from_bytes) << path;
            EXPECT_STREQ(record.path, "upload.wav");
            // Without a name the path is null, and the record differs from the named one only in
            // its path member.
            ASSERT_EQ(sonara_archive_check_file(archive.handle, nullptr, path.c_str(), &record), 0);
            EXPECT_EQ(record.path, nullptr);
            EXPECT_EQ(without_path(std::string(record.text, record.text_size), "null"),
                      without_path(from_bytes, quoted("upload.wav")))
                << path;
        }
        // A file that can't be opened is a record with its error, under the given name.
        SonaraArchiveRecord record{};
        // A file that can't be opened still returns 0 with an unchecked record under the given
        // name, while a null file path is refused outright.
        ASSERT_EQ(sonara_archive_check_file(archive.handle, "gone.wav", "/nonexistent/x.wav", &record), 0);
        EXPECT_FALSE(record.checked);
        EXPECT_STREQ(record.path, "gone.wav");
        EXPECT_NE(sonara_archive_check_file(archive.handle, "x", nullptr, &record), 0);
    }
}

}  // namespace
