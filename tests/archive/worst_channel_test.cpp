// SPDX-License-Identifier: Apache-2.0
// The worst of the channels, by the direction the schema's table gives each evidence field: one
// rule behind the CSV's worst_ columns and the C call a reader of stored records asks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sonara_archive.h"
#include "sonara_vocabulary.h"

namespace {

SonaraArchiveValue real(double value) {
    SonaraArchiveValue out{};
    out.kind = SONARA_ARCHIVE_VALUE_REAL;
    out.real = value;
    return out;
}

SonaraArchiveValue count(uint64_t value) {
    SonaraArchiveValue out{};
    out.kind = SONARA_ARCHIVE_VALUE_COUNT;
    out.count = value;
    return out;
}

SonaraArchiveValue null() {
    SonaraArchiveValue out{};
    out.kind = SONARA_ARCHIVE_VALUE_NULL;
    return out;
}

size_t field(const char *name) {
    for (size_t f = 0; f < sonara_vocabulary::DETAIL_FIELD_COUNT; ++f) {
        if (std::string(sonara_vocabulary::DETAIL_FIELDS[f].name) == name) return f;
    }
    ADD_FAILURE() << name;
    return 0;
}

struct Case {
    const char *field;
    std::vector<SonaraArchiveValue> values;
    bool found;
    size_t channel;
};

TEST(WorstChannel, FollowsEachFieldsDirectionAndSkipsWhatIsNotANumber) {
    const std::vector<Case> cases = {
        {"peak_dbfs", {real(-6.0), null(), real(-1.0), real(-3.0)}, true, 2},  // the highest
        {"rms_dbfs", {real(-20.0), real(-31.5), null()}, true, 1},             // the lowest
        {"dc_offset", {real(0.2), real(-0.5), real(0.4)}, true, 1},            // the largest magnitude
        {"clipped_samples", {count(3), count(7), count(7)}, true, 1},          // the first of equals
        {"speech_seconds", {null(), real(4.0), real(2.5)}, true, 2},
        {"speech_seconds", {null(), null()}, false, 0},
        {"peak_dbfs", {}, false, 0},
    };
    for (const Case &c : cases) {
        size_t channel = 99;
        const bool found = sonara_archive_worst_channel(field(c.field), c.values.data(), c.values.size(), &channel);
        EXPECT_EQ(found, c.found) << c.field;
        if (c.found) {
            EXPECT_EQ(channel, c.channel) << c.field;
        }
    }
}

TEST(WorstChannel, RefusesWhatItCannotAnswer) {
    const SonaraArchiveValue one = real(1.0);
    size_t channel = 0;
    EXPECT_FALSE(sonara_archive_worst_channel(sonara_vocabulary::DETAIL_FIELD_COUNT, &one, 1, &channel));
    EXPECT_FALSE(sonara_archive_worst_channel(0, nullptr, 1, &channel));
    EXPECT_FALSE(sonara_archive_worst_channel(0, &one, 1, nullptr));
}

}  // namespace
