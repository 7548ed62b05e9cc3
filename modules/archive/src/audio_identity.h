// SPDX-License-Identifier: Apache-2.0
// A recording's two identities, made from the samples the check decodes as its walk passes them
// (the library's sample hook), so the file is never read a second time: a SHA-256 of the decoded
// 16-bit samples, and an acoustic fingerprint of channel 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sonara.h"

struct ChromaprintContextPrivate;
struct evp_md_ctx_st;

namespace sonara_archive {

// Fingerprints are made of channel 0's first FINGERPRINT_SECONDS only: enough to tell recordings
// apart, and a bound on what a record and the grouping hold whatever the file's length.
constexpr uint32_t FINGERPRINT_SECONDS = 120;
// Fewer fingerprint items than this (one item per 0.124 s, the first after about 2.6 s of audio:
// files under about 4.6 s) say too little to match by: the fingerprint is null.
constexpr size_t FINGERPRINT_MIN_ITEMS = 16;

struct AudioIdentities {
    std::string audio_sha256;                // lower-case hex
    std::optional<std::string> fingerprint;  // chromaprint's compressed base64 text; null: too short
};

// Fed by one session's checks through the hook it gives; one per worker, reused for each file.
class AudioIdentity {
public:
    AudioIdentity();
    ~AudioIdentity();
    AudioIdentity(const AudioIdentity &) = delete;
    AudioIdentity &operator=(const AudioIdentity &) = delete;

    // The hook to set on the session (v_set_sample_hook); it points at this object.
    const SonaraSampleHook &hook() const { return hook_; }
    // Forgets the last file's samples: called before each check.
    void reset();
    // The identities of the samples fed since reset; nothing when no walk began, or when the
    // hashing or the fingerprint failed (memory).
    std::optional<AudioIdentities> finish();

private:
    static void on_begin(void *user, uint32_t channels, uint32_t sample_rate, uint64_t frames);
    static void on_samples(void *user, uint32_t channel, const double *samples, uint64_t count);
    void begin(uint32_t sample_rate);
    void add(uint32_t channel, const double *samples, uint64_t count);

    SonaraSampleHook hook_{};
    evp_md_ctx_st *digest_ = nullptr;
    ChromaprintContextPrivate *print_ = nullptr;
    bool begun_ = false;
    bool failed_ = false;
    bool printing_ = false;    // the fingerprint was started on this file and has taken every block
    uint64_t print_room_ = 0;  // channel 0 samples the fingerprint still takes
    std::vector<unsigned char> bytes_;
    std::vector<int16_t> print_block_;
};

// Texts longer than 4 characters an item for this many items are refused unread (the longest
// fingerprint the engine makes has under 1,000).
constexpr size_t ITEM_TEXT_LIMIT = size_t{1} << 16;

// The raw fingerprint items of a compressed text (the fingerprinter's default algorithm); empty
// for one that can't be read. Any text is answered, never read past.
std::vector<uint32_t> decode_fingerprint(const std::string &text);

}  // namespace sonara_archive
