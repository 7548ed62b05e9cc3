// SPDX-License-Identifier: Apache-2.0
// Sources: every named or found path is one item, the walk has no depth limit, lists are read
// line by line or NUL by NUL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sources.h"

namespace {

namespace fs = std::filesystem;
using sonara_archive::Item;
using sonara_archive::Sources;
using sonara_archive::WalkRules;

// Gives each test its own fresh folder under /tmp and removes it, with everything inside,
// afterwards.
class SourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/sources_test_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    // Creates a small regular file, or overwrites one, holding the single byte "x".
    void touch(const fs::path &path) { std::ofstream(path) << "x"; }

    fs::path root_;
};

TEST_F(SourcesTest, AFolderTwelveHundredLevelsDeepIsWalked) {
    fs::path deep = root_;
    // Each level adds only "/d", so the depth itself, not the path's length, is what is being
    // tested.
    for (int level = 0; level < 1200; ++level) {
        deep /= "d";
        ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0) << level;
    }
    touch(deep / "bottom.wav");
    touch(root_ / "top.wav");
    Sources sources(WalkRules{});
    std::string error;
    ASSERT_TRUE(sources.add_path(root_.string(), error));
    const std::vector<Item> items = sources.collect();
    // Only the two .wav files are items. The deep file sorts first because "d" comes before
    // "top.wav".
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].path, (deep / "bottom.wav").string());
    EXPECT_TRUE(items[0].error.empty()) << items[0].error;
}

TEST_F(SourcesTest, EveryNamedOrFoundPathIsOneItem) {
    touch(root_ / "b.WAV");
    touch(root_ / "notes.txt.bak");
    // A FIFO with a .wav name is reported as an item carrying an error rather than being opened.
    ASSERT_EQ(::mkfifo((root_ / "pipe.wav").c_str(), 0600), 0);
    // A dangling link is reported with its error text. The link to the root is not walked, so it
    // adds no items.
    fs::create_symlink(root_ / "nowhere.wav", root_ / "dangling.wav");
    fs::create_symlink(root_, root_ / "loop");  // a link to a folder is not followed
    Sources sources(WalkRules{});
    std::string error;
    ASSERT_TRUE(sources.add_path(root_.string(), error));
    ASSERT_TRUE(sources.add_path((root_ / "b.WAV").string(), error));  // named twice: once
    // A path that does not exist is still accepted and becomes an item, and its problem shows up
    // when it is collected.
    ASSERT_TRUE(sources.add_path((root_ / "missing.wav").string(), error));
    const std::vector<Item> items = sources.collect();
    // The four items are b.WAV (an uppercase extension still counts), the dangling link, the
    // missing path and the FIFO. The .bak file yields no item, and b.WAV, found and named, counts
    // only once.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].path, (root_ / "b.WAV").string());
    EXPECT_TRUE(items[0].error.empty());
    EXPECT_EQ(items[1].path, (root_ / "dangling.wav").string());
    EXPECT_NE(items[1].error.find("No such file"), std::string::npos);
    EXPECT_EQ(items[2].path, (root_ / "missing.wav").string());
    EXPECT_EQ(items[3].error, "not a regular file (FIFO)");
}

TEST_F(SourcesTest, ListsSkipCommentsAndRefuseANulInALineList) {
    touch(root_ / "a.wav");
    const fs::path lines = root_ / "takes.list";
    // The comment and the blank line are skipped, and the trailing CR of the CRLF ending is
    // stripped, leaving one entry.
    std::ofstream(lines) << "# comment\n\n" << (root_ / "a.wav").string() << "\r\n";
    Sources sources(WalkRules{});
    std::string error;
    ASSERT_TRUE(sources.add_path(lines.string(), error));
    ASSERT_EQ(sources.collect().size(), 1u);

    const fs::path nul = root_ / "nul.txt";
    std::ofstream(nul) << (root_ / "a.wav").string() << '\0' << (root_ / "b.wav").string();
    Sources refusing(WalkRules{});
    // Read through add_path, the file is taken as a line list and refused because of its NUL byte.
    EXPECT_FALSE(refusing.add_path(nul.string(), error));
    EXPECT_NE(error.find("NUL"), std::string::npos);
    Sources reading(WalkRules{});
    // The same bytes are read by entry when NUL separation is asked for.
    ASSERT_TRUE(reading.add_list(nul.string(), true, error)) << error;
    EXPECT_EQ(reading.collect().size(), 2u);  // b.wav is missing: an item with its error
}

// Folders whose paths run past PATH_MAX: made with mkdirat, as no path call reaches them.
TEST_F(SourcesTest, FoldersPastPathMaxAreWalkedAndTheirFilesReported) {
    // Each level adds 201 bytes, so 30 levels come to about 6030 bytes below the root.
    const std::string name(200, 'n');
    std::string path = root_.string();
    // The tree is built by descriptor with openat and mkdirat, because no call taking a whole path
    // reaches this deep.
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::string shallow_file;
    for (int level = 0; level < 30; ++level) {  // about 6,000 bytes deep
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0) << level;
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        path += "/" + name;
        // At level 5 the path is about 1206 bytes below the root, so this file can still be read
        // by path.
        if (level == 5) {
            const int file = ::openat(fd, "shallow.wav", O_WRONLY | O_CREAT, 0600);
            ASSERT_GE(file, 0);
            ::close(file);
            shallow_file = path + "/shallow.wav";
        }
    }
    const int file = ::openat(fd, "deep.wav", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(file, 0);
    ::close(file);
    ::close(fd);
    // Proves the deep path really is past the limit the walk must cope with.
    ASSERT_GT(path.size(), static_cast<size_t>(PATH_MAX));

    Sources sources(WalkRules{});
    std::string error;
    ASSERT_TRUE(sources.add_path(root_.string(), error));
    const std::vector<Item> items = sources.collect();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].path, path + "/deep.wav");
    // The deep file is reported with an error that names the limit as PATH_MAX - 1, the longest
    // usable path length.
    EXPECT_NE(items[0].error.find("over the system's limit of " + std::to_string(PATH_MAX - 1)), std::string::npos)
        << items[0].error;
    EXPECT_EQ(items[1].path, shallow_file);
    EXPECT_TRUE(items[1].error.empty()) << items[1].error;
    // The walk closed every folder it opened.
    EXPECT_EQ(::open("/dev/null", O_RDONLY), fd);
    ::close(fd);
    // Clean up from the bottom: remove_all can't reach past PATH_MAX either.
    for (size_t cut = path.size(); cut > root_.string().size(); cut = path.rfind('/', cut - 1)) {
        // Works from the deepest folder upward: each pass cuts the path back by one component.
        const std::string folder = path.substr(0, cut);
        const size_t parent_end = folder.rfind('/');
        // The parent is reached again by descriptor from the root, one name at a time, since its
        // path may be too long to open.
        int parent = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY);
        for (size_t at = root_.string().size() + 1; at < parent_end; at += name.size() + 1) {
            const int next = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY);
            ::close(parent);
            parent = next;
        }
        // The unlinks are attempted at every level, but the files exist at only two, so the other
        // calls simply fail.
        const int inside = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::unlinkat(inside, "deep.wav", 0);
        ::unlinkat(inside, "shallow.wav", 0);
        ::close(inside);
        // Each folder is removed from its parent once everything under it is gone.
        EXPECT_EQ(::unlinkat(parent, name.c_str(), AT_REMOVEDIR), 0);
        ::close(parent);
    }
}

// One list read: its raw bytes, how they are separated, and the reason the read is expected to be
// refused.
struct ListCase {
    const char *what;
    std::string bytes;
    bool nul_separated;
    std::string refusal;  // empty: read
};

TEST_F(SourcesTest, ListEntriesAreBoundedAndNamedWhenRefused) {
    // PATH_MAX - 1 bytes is the longest entry accepted; one more byte is refused.
    const std::string longest(PATH_MAX - 1, 'p');
    const ListCase cases[] = {
        {"longest line", longest + "\n", false, ""},
        {"longest line, CRLF", longest + "\r\n", false, ""},
        {"line past PATH_MAX", "a.wav\n" + longest + "p\n", false, "line 2 is longer than"},
        {"endless line", std::string(3 << 20, 'x'), false, "line 1 is longer than"},
        {"NUL in a line list", std::string("a.wav\nb\0.wav\n", 13), false, "holds a NUL byte (line 2)"},
        {"NUL entry past PATH_MAX", "a.wav" + std::string(1, '\0') + longest + "p", true, "entry 2 is longer than"},
        {"empty NUL entry", std::string("a.wav\0\0b.wav", 13), true, "holds an empty name (entry 2)"},
        {"endless NULs", std::string(1 << 20, '\0'), true, "holds an empty name (entry 1)"},
        {"trailing NUL", std::string("a.wav\0b.wav\0", 12), true, ""},
    };
    // The same file is rewritten for each case and read by a fresh Sources, so no case sees
    // another's entries.
    for (const ListCase &c : cases) {
        const fs::path list = root_ / "paths";
        // Binary mode writes NULs and CRs exactly as given.
        std::ofstream(list, std::ios::binary) << c.bytes;
        Sources sources(WalkRules{});
        std::string error;
        const bool read = sources.add_list(list.string(), c.nul_separated, error);
        if (c.refusal.empty()) {
            EXPECT_TRUE(read) << c.what << ": " << error;
        } else {
            EXPECT_FALSE(read) << c.what;
            // Every refusal names the list file as well as its specific reason.
            EXPECT_NE(error.find("the path list " + list.string()), std::string::npos) << c.what << ": " << error;
            EXPECT_NE(error.find(c.refusal), std::string::npos) << c.what << ": " << error;
        }
    }
}

}  // namespace
