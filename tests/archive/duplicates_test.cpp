// SPDX-License-Identifier: Apache-2.0
// The duplicates' units: the samples the library hands its hook against the ones written, in
// memory and through a reader, with the verdict unchanged; and the grouping over fingerprints
// made here (copies with flipped bits, trimmed at either end, unrelated ones, short ones).
#include <chromaprint.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "audio_identity.h"
#include "duplicate_groups.h"
#include "sonara.h"
#include "support/memory_reader.h"
#include "support/owned_session.h"
#include "support/wav_bytes.h"

namespace sonara_archive {
namespace {

using test_support::Bytes;

class TextSession : public test_support::OwnedSession {
public:
    explicit TextSession(const char *text) { created_ = v_create_session_from_memory(&session_, text); }
};

constexpr const char *CONFIGURATION =
    R"({"version": "test", "length": {"min": 0, "max": 8388608}, "duration": {"min": 0, "max": 100000},
        "depth": {"min": 16, "max": 16}, "channels": {"min": 1, "max": 2}, "sample_rate": {"min": 8000, "max": 48000},
        "telephony_border": {"value": 10}, "overload_border": {"value": 0.9},
        "signal_noise": {"value": 15}, "voice_duration": {"value": 1.0}})";

// A stereo 16-bit WAV of frames frames whose samples are distinct per channel and position.
Bytes stereo_wav(uint32_t rate, uint32_t frames, std::vector<std::vector<int16_t>> &channels) {
    channels.assign(2, std::vector<int16_t>(frames));
    std::mt19937 random(7);
    for (auto &channel : channels) {
        for (auto &sample : channel) sample = static_cast<int16_t>(static_cast<int32_t>(random() % 20000) - 10000);
    }
    Bytes bytes;
    test_support::put_canonical_wav_header(bytes, {2, rate, rate * 4, 4, 16, frames * 4});
    for (uint32_t f = 0; f < frames; ++f) {
        for (const auto &channel : channels) test_support::put_le16(bytes, static_cast<uint16_t>(channel[f]));
    }
    return bytes;
}

struct Collected {
    int begins = 0;
    uint32_t channels = 0, rate = 0;
    uint64_t frames = 0;
    std::vector<std::vector<int16_t>> samples;
    bool out_of_order = false;
};

void collect_begin(void *user, uint32_t channels, uint32_t rate, uint64_t frames) {
    auto &c = *static_cast<Collected *>(user);
    ++c.begins;
    c.channels = channels;
    c.rate = rate;
    c.frames = frames;
    c.samples.assign(channels, {});
}

void collect_samples(void *user, uint32_t channel, const double *samples, uint64_t count) {
    auto &c = *static_cast<Collected *>(user);
    // Each channel whole before the next.
    for (uint32_t later = channel + 1; later < c.samples.size(); ++later) {
        if (!c.samples[later].empty()) c.out_of_order = true;
    }
    for (uint64_t i = 0; i < count; ++i) c.samples[channel].push_back(static_cast<int16_t>(samples[i]));
}

TEST(SampleHook, HandsEverySampleOnceChannelAfterChannelWithTheVerdictUnchanged) {
    std::vector<std::vector<int16_t>> written;
    // Longer than one decoding block (16 Ki frames) and at a rate the detector resamples.
    const Bytes wav = stereo_wav(16000, 50000, written);
    for (const bool all : {false, true}) {
        for (const bool through_reader : {false, true}) {
            SCOPED_TRACE(std::string(all ? "all" : "check") + (through_reader ? " reader" : " memory"));
            TextSession plain(CONFIGURATION), hooked(CONFIGURATION);
            ASSERT_TRUE(plain.created() && hooked.created());
            Collected collected;
            const SonaraSampleHook hook{&collected, collect_begin, collect_samples};
            for (TextSession *session : {&plain, &hooked}) v_set_details(&session->record(), SONARA_DETAILS_EVIDENCE);
            ASSERT_TRUE(v_set_sample_hook(&hooked.record(), &hook));
            const auto run = [&](Session &session) {
                if (!through_reader) return (all ? v_check_all : v_check)(&session, wav.data(), wav.size());
                test_support::MemoryReader source(wav);
                return v_check_reader(&session, source.get(), all);
            };
            const bool expected = run(plain.record());
            EXPECT_EQ(run(hooked.record()), expected);
            EXPECT_EQ(hooked.record().state, plain.record().state);
            EXPECT_EQ(collected.begins, 1);
            EXPECT_EQ(collected.channels, 2u);
            EXPECT_EQ(collected.rate, 16000u);
            EXPECT_EQ(collected.frames, 50000u);
            EXPECT_FALSE(collected.out_of_order);
            EXPECT_EQ(collected.samples, written);
        }
    }
}

TEST(SampleHook, NullRemovesItAndAnInvalidSessionIsRefused) {
    Session none{};
    const SonaraSampleHook hook{nullptr, collect_begin, collect_samples};
    EXPECT_FALSE(v_set_sample_hook(&none, &hook));
    TextSession session(CONFIGURATION);
    ASSERT_TRUE(session.created());
    Collected collected;
    const SonaraSampleHook set{&collected, collect_begin, collect_samples};
    v_set_details(&session.record(), SONARA_DETAILS_EVIDENCE);
    ASSERT_TRUE(v_set_sample_hook(&session.record(), &set));
    ASSERT_TRUE(v_set_sample_hook(&session.record(), nullptr));
    std::vector<std::vector<int16_t>> written;
    const Bytes wav = stereo_wav(8000, 1000, written);
    v_check(&session.record(), wav.data(), wav.size());
    EXPECT_EQ(collected.begins, 0);
}

// Random fingerprint items, and a copy of a stretch of them with each bit flipped at rate.
std::vector<uint32_t> random_items(std::mt19937 &random, size_t count) {
    std::vector<uint32_t> items(count);
    for (auto &item : items) item = static_cast<uint32_t>(random());
    return items;
}

std::vector<uint32_t> noisy_copy(std::mt19937 &random, const std::vector<uint32_t> &items, size_t from, size_t to,
                                 double rate) {
    std::vector<uint32_t> copy(items.begin() + static_cast<std::ptrdiff_t>(from),
                               items.begin() + static_cast<std::ptrdiff_t>(to));
    std::bernoulli_distribution flip(rate);
    for (auto &item : copy) {
        for (int bit = 0; bit < 32; ++bit) {
            if (flip(random)) item ^= 1u << bit;
        }
    }
    return copy;
}

const std::string HASH_A(64, 'a');
const std::string HASH_B(64, 'b');

TEST(DuplicateGroups, CopiesTrimmedAtEitherEndOrWithFlippedBitsAreFoundAndNothingElse) {
    std::mt19937 random(30);
    const std::vector<uint32_t> original = random_items(random, 80);
    DuplicateGroups groups;
    groups.add(HASH_A, original);                                       // 0
    groups.add("", noisy_copy(random, original, 10, 80, 0.05));        // 1: trimmed at the start
    groups.add("", noisy_copy(random, original, 0, 60, 0.05));         // 2: trimmed at the end
    groups.add("", random_items(random, 80));                          // 3: unrelated
    groups.add(HASH_A, {});                                              // 4: same samples, no fingerprint
    groups.add("", noisy_copy(random, original, 0, 80, 0.30));          // 5: too far off
    groups.add("", std::vector<uint32_t>(original.begin(), original.begin() + 12));  // 6: too short
    groups.add(HASH_B, random_items(random, 40));                       // 7: alone
    // Path order: file 2 first.
    groups.group([](uint32_t a, uint32_t b) { return (a + 8 - 2) % 8 < (b + 8 - 2) % 8; });
    for (const uint32_t member : {0u, 1u, 2u, 4u}) {
        SCOPED_TRACE(member);
        const auto mark = groups.mark(member);
        ASSERT_TRUE(mark);
        EXPECT_EQ(mark->group, 2u);
    }
    EXPECT_TRUE(groups.mark(0)->exact);
    EXPECT_TRUE(groups.mark(4)->exact);
    EXPECT_FALSE(groups.mark(1)->exact);
    // 5 % of the bits flipped: a score near 0.95.
    EXPECT_NEAR(groups.mark(1)->score, 0.95, 0.02);
    for (const uint32_t alone : {3u, 5u, 6u, 7u}) EXPECT_FALSE(groups.mark(alone)) << alone;
    EXPECT_EQ(groups.group_count(), 1u);
    EXPECT_EQ(groups.grouped_files(), 4u);
}

TEST(DuplicateGroups, TheScoreIsTheBestAlignedShareOfEqualBitsOverEnoughOverlap) {
    // b is a's items 5..45 with one bit of every item flipped: 1/32 of the bits differ.
    std::mt19937 random(1);
    const std::vector<uint32_t> a = random_items(random, 50);
    std::vector<uint32_t> b(a.begin() + 5, a.begin() + 45);
    for (auto &item : b) item ^= 1u << 7;
    const auto score = DuplicateGroups::fingerprint_score(a.data(), a.size(), b.data(), b.size());
    ASSERT_TRUE(score);
    EXPECT_DOUBLE_EQ(*score, 1.0 - 1.0 / 32.0);
    // Fewer than the minimum overlap: no score at all.
    EXPECT_FALSE(DuplicateGroups::fingerprint_score(a.data(), a.size(), b.data(), MIN_OVERLAP_ITEMS - 1));
}

// The fingerprinter's own encoding of items, the text a record keeps.
std::string encoded(const std::vector<uint32_t> &items) {
    char *text = nullptr;
    int size = 0;
    EXPECT_EQ(chromaprint_encode_fingerprint(items.data(), static_cast<int>(items.size()),
                                             CHROMAPRINT_ALGORITHM_DEFAULT, &text, &size, 1),
              1);
    std::string out(text, static_cast<size_t>(size));
    chromaprint_dealloc(text);
    return out;
}

TEST(AudioIdentity, FingerprintTextsReadBackAsTheFingerprinterWroteThemAndDamagedOnesAreRefused) {
    std::mt19937 random(5);
    // Random items (every bit distance, the long ones through the second array) and slowly
    // moving ones (short distances), as speech gives.
    std::vector<std::vector<uint32_t>> cases = {random_items(random, 1), random_items(random, 200),
                                                {0u, 0u, 0xFFFFFFFFu}};
    std::vector<uint32_t> moving(300);
    for (size_t i = 1; i < moving.size(); ++i) moving[i] = moving[i - 1] ^ (1u << (random() % 32));
    cases.push_back(moving);
    for (const auto &items : cases) {
        const std::string text = encoded(items);
        EXPECT_EQ(decode_fingerprint(text), items) << text;
        // Every cut of the text, and each character changed, is answered without reading past
        // it (the sanitizer build holds it to that): refused, or some other items.
        for (size_t cut = 0; cut < text.size(); ++cut) {
            const std::vector<uint32_t> read = decode_fingerprint(text.substr(0, cut));
            EXPECT_TRUE(read.empty() || read.size() == items.size()) << cut;
        }
        for (size_t at = 0; at < text.size(); ++at) {
            std::string damaged = text;
            damaged[at] = damaged[at] == 'A' ? '_' : 'A';
            (void)decode_fingerprint(damaged);
        }
    }
    for (const char *refused : {"", "AQ", "!!!!", "AQAAAA", "AgAAAQA"}) {
        EXPECT_TRUE(decode_fingerprint(refused).empty()) << refused;
    }
}

TEST(AudioIdentity, ShortAudioHasAHashButNoFingerprintAndLongAudioHasBoth) {
    for (const uint32_t seconds : {2u, 12u}) {
        SCOPED_TRACE(seconds);
        AudioIdentity identity;
        identity.reset();
        const SonaraSampleHook &hook = identity.hook();
        const uint32_t rate = 8000;
        hook.begin(hook.user, 1, rate, uint64_t{seconds} * rate);
        std::mt19937 random(seconds);
        std::vector<double> block(rate);
        for (uint32_t s = 0; s < seconds; ++s) {
            // A tone that moves each second, over noise: something for the chroma to follow.
            for (uint32_t i = 0; i < rate; ++i) {
                block[i] = std::round(8000.0 * std::sin(2.0 * M_PI * (200.0 + 60.0 * (s % 7)) * i / rate) +
                                      static_cast<double>(random() % 200) - 100.0);
            }
            hook.samples(hook.user, 0, block.data(), block.size());
        }
        const std::optional<AudioIdentities> made = identity.finish();
        ASSERT_TRUE(made);
        EXPECT_EQ(made->audio_sha256.size(), 64u);
        EXPECT_EQ(made->fingerprint.has_value(), seconds == 12u);
        if (made->fingerprint) {
            EXPECT_GE(decode_fingerprint(*made->fingerprint).size(), FINGERPRINT_MIN_ITEMS);
        }
    }
    // No walk: nothing.
    AudioIdentity idle;
    EXPECT_FALSE(idle.finish());
}

}  // namespace
}  // namespace sonara_archive
