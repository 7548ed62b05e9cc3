// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <dlfcn.h>

#include "libcommon.h"
#include "support/log_capture.h"

namespace {

using test_support::LogCapture;

// Only ever compared with null, never dereferenced.
void *const kPoison = reinterpret_cast<void *>(0x1);

// Fills every slot with a non-null value, so a test sees which slots the loader cleared.
void poison(SessionProxy &proxy) {
    // Reading the record as an array of pointers depends on every member being pointer-sized,
    // which RecordHasTwentyPointerSlots checks.
    auto **slots = reinterpret_cast<void **>(&proxy);
    for (size_t k = 0; k < sizeof proxy / sizeof(void *); ++k) slots[k] = kPoison;
}

size_t non_null_slots(const SessionProxy &proxy) {
    auto *const *slots = reinterpret_cast<void *const *>(&proxy);
    size_t count = 0;
    for (size_t k = 0; k < sizeof proxy / sizeof(void *); ++k) count += slots[k] != nullptr;
    return count;
}

// Only handles that were opened are closed; a null handle is skipped.
void close_libraries(SessionProxy &proxy) {
    if (proxy.photo_library != nullptr) dlclose(proxy.photo_library);
    if (proxy.sound_library != nullptr) dlclose(proxy.sound_library);
}

TEST(SessionProxy, RecordHasTwentyPointerSlots) {
    EXPECT_EQ(sizeof(SessionProxy), 20 * sizeof(void *));
}

TEST(SessionProxy, FillsTheSlotsTheLibraryExports) {
    SessionProxy proxy;
    poison(proxy);
    // The same library serves both paths, so one file supplies the photo and the sound slots.
    ASSERT_TRUE(session_proxy_init(&proxy, PROXY_TEST_LIBRARY, PROXY_TEST_LIBRARY));
    EXPECT_NE(proxy.photo_library, nullptr);
    EXPECT_NE(proxy.sound_library, nullptr);
    ASSERT_NE(proxy.photo_create, nullptr);
    ASSERT_NE(proxy.photo_check, nullptr);
    ASSERT_NE(proxy.sound_configuration_version, nullptr);
    ASSERT_NE(proxy.sound_create_with_log, nullptr);
    // Two handles and four functions make six; all fourteen other slots must have been reset from
    // the poison to null.
    EXPECT_EQ(non_null_slots(proxy), 6u);  // two handles and the four exported names

    // Each slot reaches the function of its own name.
    Session session{};
    // Each function leaves a distinct state: photo_create sets 120, photo_check the content size
    // 3, and sound_create_with_log the level 4.
    EXPECT_TRUE(proxy.photo_create(&session, "x"));
    EXPECT_EQ(session.state, 120);
    const unsigned char content[3] = {1, 2, 3};
    EXPECT_TRUE(proxy.photo_check(&session, content, sizeof content));
    EXPECT_EQ(session.state, 3);
    EXPECT_TRUE(proxy.sound_create_with_log(&session, "x", 4, nullptr));
    EXPECT_EQ(session.state, 4);
    EXPECT_STREQ(proxy.sound_configuration_version(&session), "test-1");
    close_libraries(proxy);
}

TEST(SessionProxy, NullPathLeavesThatLibrarysSlotsNull) {
    SessionProxy proxy;
    poison(proxy);
    // A null path must null that library's slots, not just leave them untouched, since they start
    // poisoned.
    ASSERT_TRUE(session_proxy_init(&proxy, PROXY_TEST_LIBRARY, nullptr));
    EXPECT_EQ(proxy.sound_library, nullptr);
    EXPECT_EQ(proxy.sound_configuration_version, nullptr);
    EXPECT_EQ(proxy.sound_create_with_log, nullptr);
    EXPECT_EQ(non_null_slots(proxy), 3u);  // the photo handle, photo_create, photo_check
    close_libraries(proxy);

    poison(proxy);
    // With both paths null the call still succeeds, and every slot comes back null.
    ASSERT_TRUE(session_proxy_init(&proxy, nullptr, nullptr));
    EXPECT_EQ(non_null_slots(proxy), 0u);
}

TEST(SessionProxy, UnloadableLibraryFailsWithTheLoaderReason) {
    struct Case {
        const char *what;
        const char *photo;
        const char *sound;
    };
    const Case cases[] = {
        {"missing photo library", "/nonexistent/libvisara.so", PROXY_TEST_LIBRARY},
        {"missing sound library after a good photo one", PROXY_TEST_LIBRARY, "/nonexistent/libsonara.so"},
        {"a file that is not a library", __FILE__, nullptr},
    };
    for (const Case &c : cases) {
        // Captures log output at debug level and above for this case only.
        LogCapture capture(LOG_DEBUG);
        SessionProxy proxy;
        poison(proxy);
        EXPECT_FALSE(session_proxy_init(&proxy, c.photo, c.sound)) << c.what;
        // On failure every slot is null, including those of a photo library that loaded before the
        // sound one failed.
        EXPECT_EQ(non_null_slots(proxy), 0u) << c.what;
        const std::string log = capture.text();
        EXPECT_NE(log.find("ERROR proxy.cpp:"), std::string::npos) << c.what << "\n" << log;
        // dlerror's text names the file it could not load.
        const char *failed = std::strstr(c.what, "sound") != nullptr ? c.sound : c.photo;
        // The log must hold the path, a colon, and then the loader's message, which itself begins
        // with the same path.
        EXPECT_NE(log.find(std::string(failed) + ": " + failed), std::string::npos) << c.what << "\n" << log;
    }
    // A null proxy record is refused.
    EXPECT_FALSE(session_proxy_init(nullptr, nullptr, nullptr));
}

}  // namespace
