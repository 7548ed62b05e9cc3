// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libcommon.h"
#include "support/log_capture.h"

namespace {

using test_support::LogCapture;

// Splits at '\n' and drops the newlines. A final newline adds no empty last element.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The line form is "LEVEL base:line: message\n". The directory part of the file argument is
// dropped and printf formatting is applied.
TEST(Log, LineFormatNamesLevelBaseNameAndLine) {
    struct Case {
        int level;
        const char *expected;
    };
    const Case cases[] = {
        {LOG_DEBUG, "DEBUG unit.cpp:7: value 42 and text\n"},
        {LOG_INFO, "INFO unit.cpp:7: value 42 and text\n"},
        {LOG_NOTICE, "NOTICE unit.cpp:7: value 42 and text\n"},
        {LOG_WARN, "WARN unit.cpp:7: value 42 and text\n"},
        {LOG_ERROR, "ERROR unit.cpp:7: value 42 and text\n"},
    };
    for (const Case &c : cases) {
        LogCapture capture(LOG_DEBUG);
        log_log(c.level, "/some/deep/path/unit.cpp", 7, "value %d and %s", 42, "text");
        EXPECT_EQ(capture.text(), c.expected) << "level " << c.level;
    }
}

// LOG passes __FILE__ and __LINE__, so the line named is the LOG call on the next line. UTF-8 text
// passes through unchanged.
TEST(Log, MacroPassesThisSourceFile) {
    LogCapture capture(LOG_DEBUG);
    const int line = __LINE__ + 1;
    LOG(LOG_INFO, "Сессия создана");
    EXPECT_EQ(capture.text(), "INFO log_test.cpp:" + std::to_string(line) + ": Сессия создана\n");
}

// Level values are walked as consecutive integers. A minimum keeps that level and every higher
// one, giving LOG_ERROR - minimum + 1 lines.
TEST(Log, MinimumLevelFiltersLowerLevels) {
    for (int minimum = LOG_DEBUG; minimum <= LOG_ERROR; ++minimum) {
        LogCapture capture(minimum);
        for (int level = LOG_DEBUG; level <= LOG_ERROR; ++level) log_log(level, "f.c", level, "x");
        const auto lines = lines_of(capture.text());
        ASSERT_EQ(lines.size(), static_cast<size_t>(LOG_ERROR - minimum + 1)) << "minimum " << minimum;
        // Each call passed its level as the line number, so the first kept line must name the
        // minimum itself.
        EXPECT_EQ(lines.front().substr(lines.front().find(':') + 1), std::to_string(minimum) + ": x");
    }
}

TEST(Log, BeforeInitWritesNoticeAndAboveToStandardError) {
    // A separate process, since this one has already configured the logger.
    FILE *child = popen(LOG_DEFAULT_PROBE " 2>&1 1>/dev/null", "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char chunk[256];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, child)) > 0;) output.append(chunk, got);
    // Zero means the probe itself exited with status 0.
    ASSERT_EQ(pclose(child), 0);
    EXPECT_EQ(output, "NOTICE log_default_probe.cpp:9: notice\nERROR log_default_probe.cpp:10: error\n");
}

// A 70000-byte message arrives whole and is not cut to a buffer size.
TEST(Log, LongMessageIsWrittenWhole) {
    LogCapture capture(LOG_DEBUG);
    const std::string long_text(70000, 'z');
    log_log(LOG_WARN, "f.c", 3, "<%s>", long_text.c_str());
    EXPECT_EQ(capture.text(), "WARN f.c:3: <" + long_text + ">\n");
}

// Eight threads write 300 lines each. Every line must arrive unbroken, with no line mixed into
// another, lost or repeated.
TEST(Log, ConcurrentWritersProduceWholeLines) {
    LogCapture capture(LOG_DEBUG);
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // A payload longer than the writer's stack buffer exercises the heap path as well.
            const std::string payload(t % 2 == 0 ? 40 : 1500, static_cast<char>('a' + t));
            for (int k = 0; k < kLines; ++k) log_log(LOG_INFO, "mt.c", t, "%d %s", k, payload.c_str());
        });
    }
    for (auto &thread : threads) thread.join();

    const auto lines = lines_of(capture.text());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::set<std::string> seen;
    for (const auto &line : lines) {
        // "INFO mt.c:<thread>: <k> <payload of one letter>"
        ASSERT_EQ(line.rfind("INFO mt.c:", 0), 0u) << line.substr(0, 80);
        // Index 10 is the character right after the 10 characters of "INFO mt.c:". It is the
        // thread number, which has a single digit since kThreads is at most 10.
        const int thread = line[10] - '0';
        ASSERT_TRUE(thread >= 0 && thread < kThreads) << line.substr(0, 80);
        // Searching from index 13 skips "INFO mt.c:t: " and finds the space between k and the
        // payload.
        const size_t space = line.find(' ', 13);
        ASSERT_NE(space, std::string::npos) << line.substr(0, 80);
        const std::string payload = line.substr(space + 1);
        EXPECT_EQ(payload, std::string(thread % 2 == 0 ? 40 : 1500, static_cast<char>('a' + thread)))
            << line.substr(0, 80);
        // The prefix "INFO mt.c:t: k" is unique for each thread and k, so 2400 distinct prefixes
        // prove no line was lost or repeated.
        seen.insert(line.substr(0, space));
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// Lines handed to a thread's sink, each without its newline.
struct SinkLines {
    std::vector<std::string> lines;
    // The line handed over must end with a NUL right at length. The stored lines show it carries
    // no newline.
    static void write(void *user, int /*level*/, const char *line, size_t length) {
        auto *self = static_cast<SinkLines *>(user);
        EXPECT_EQ(std::strlen(line), length);
        self->lines.emplace_back(line, length);
    }
};

// A thread sink takes this thread's lines at its own level, INFO here, even though the process
// level is ERROR. Other threads still write to the process target. Each install returns the sink
// it replaced.
TEST(LogSink, TakesThisThreadsLinesFromItsOwnLevelAndLeavesTheProcessTargetAlone) {
    LogCapture capture(LOG_ERROR);  // the process-wide level would drop everything below errors
    SinkLines mine;
    const LogSink sink{SinkLines::write, &mine, LOG_INFO};
    EXPECT_EQ(log_set_thread_sink(&sink), nullptr);
    log_log(LOG_DEBUG, "a.c", 1, "below the sink's level");
    log_log(LOG_INFO, "/x/a.c", 2, "kept %d", 2);
    log_log(LOG_ERROR, "a.c", 3, "error");
    // Another thread at the same moment still writes to the process-wide target.
    std::thread([] { log_log(LOG_ERROR, "other.c", 9, "elsewhere"); }).join();
    EXPECT_EQ(log_set_thread_sink(nullptr), &sink);
    log_log(LOG_ERROR, "a.c", 4, "after");
    EXPECT_EQ(mine.lines, (std::vector<std::string>{"INFO a.c:2: kept 2", "ERROR a.c:3: error"}));
    EXPECT_EQ(capture.text(), "ERROR other.c:9: elsewhere\nERROR a.c:4: after\n");
}

// Each thread installs its own sink and, halfway through, swaps in a nested one and back. Every
// thread must get exactly its 200 lines in order, and nothing may reach the process target.
TEST(LogSink, ThreadsWritingAtOnceEachGetExactlyTheirOwnLines) {
    LogCapture capture(LOG_DEBUG);
    constexpr int kThreads = 6;
    constexpr int kLines = 200;
    std::vector<SinkLines> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &got] {
            const LogSink outer{SinkLines::write, &got[t], LOG_DEBUG};
            log_set_thread_sink(&outer);
            for (int k = 0; k < kLines; ++k) {
                // A nested sink takes over and gives the outer one back.
                if (k == kLines / 2) {
                    SinkLines inner;
                    const LogSink nested{SinkLines::write, &inner, LOG_DEBUG};
                    EXPECT_EQ(log_set_thread_sink(&nested), &outer);
                    log_log(LOG_WARN, "n.c", t, "nested");
                    EXPECT_EQ(log_set_thread_sink(&outer), &nested);
                    EXPECT_EQ(inner.lines.size(), 1u);
                }
                log_log(LOG_INFO, "mt.c", t, "%d", k);
            }
            // Uninstalled before outer, a local of this lambda, goes out of scope.
            log_set_thread_sink(nullptr);
        });
    }
    for (auto &thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(got[t].lines.size(), static_cast<size_t>(kLines)) << t;
        for (int k = 0; k < kLines; ++k) {
            EXPECT_EQ(got[t].lines[k], "INFO mt.c:" + std::to_string(t) + ": " + std::to_string(k));
        }
    }
    EXPECT_EQ(capture.text(), "");
}

// log_text escapes control bytes, C1 controls, backslashes and bytes that are not UTF-8, and keeps
// the result within 200 bytes. It cuts only between whole escapes or characters and then adds the
// cut mark. For example, 199 a's plus "\n" would need 201 bytes, so the "\\n" is dropped.
TEST(LogText, EscapesControlsAndCutsAtTheLimit) {
    const std::string a199(199, 'a');
    const std::string a200(200, 'a');
    const std::string cut = LOG_TEXT_CUT_MARK;
    struct Case {
        const char *what;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", "duration", "duration"},
        {"line breaks and tab", "a\nb\r\tc", "a\\nb\\r\\tc"},
        {"other C0 controls and DEL", "\x01\x1b[31m\x7f", "\\x01\\x1b[31m\\x7f"},
        {"backslash doubled, so an escape can't be faked", "a\\nb", "a\\\\nb"},
        {"C1 control", "x\xc2\x85y", "x\\u0085y"},
        {"UTF-8 kept", "длина €", "длина €"},
        {"bytes outside UTF-8", "\xff\xc0\xd0", "\\xff\\xc0\\xd0"},
        {"exactly at the limit", a200, a200},
        {"one byte over", a200 + "b", a200 + cut},
        {"an escape is not split", a199 + "\n", a199 + cut},
        {"a character is not split", a199 + "д", a199 + cut},
        {"a character fits the last two bytes", std::string(198, 'a') + "д", std::string(198, 'a') + "д"},
        {"escapes fill the limit", std::string(50, '\x01'), [] {
             std::string all;
             for (int k = 0; k < 50; ++k) all += "\\x01";
             return all;
         }()},
    };
    for (const Case &c : cases) {
        LogText buffer;
        const char *written = log_text(&buffer, c.text.c_str());
        // The result points into the caller's LogText, not into static storage.
        EXPECT_EQ(written, buffer.text) << c.what;
        EXPECT_EQ(std::string(written), c.expected) << c.what;
    }
    LogText buffer;
    EXPECT_STREQ(log_text(&buffer, nullptr), "(null)");
}

// Escaped and cut through log_text, a hostile name leaves one LOG call as a single line under 300
// bytes.
TEST(LogText, KeepsOneLogCallOneLine) {
    LogCapture capture(LOG_DEBUG);
    LogText safe;
    const std::string hostile = "x\nERROR forged.cpp:1: " + std::string(100000, 'y');
    LOG(LOG_ERROR, "name '%s'", log_text(&safe, hostile.c_str()));
    const auto lines = lines_of(capture.text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LT(lines[0].size(), 300u);
    EXPECT_NE(lines[0].find("'x\\nERROR forged.cpp:1: yyy"), std::string::npos) << lines[0];
}

}  // namespace
