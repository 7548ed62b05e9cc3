// SPDX-License-Identifier: Apache-2.0
// One worker's session: reads a file, decodes it when asked, checks it through libsonara and
// copies the outcome out into a FileReport.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio_identity.h"
#include "file_reader.h"
#include "policy.h"
#include "record.h"
#include "sonara.h"
#include "sonara_convert.h"
#include "sources.h"
#include "store.h"
#include "strict.h"

namespace sonara_archive {

struct CheckSettings {
    std::string configuration;       // a file or folder, as v_create_session takes it
    std::string configuration_text;  // or the text, when configuration is empty
    bool all = false;                // v_check_all instead of v_check
    bool strict = false;
    bool decode = false;             // convert what is not integer PCM WAV before checking it
    bool segments = false;           // evidence carries speech segments
    bool measures = false;           // evidence carries the measures (noise floor ... hum): slower
    bool duplicates = false;         // records carry the audio hash and the fingerprint
    uint64_t max_size = 0;           // largest file read, and largest WAV a conversion may make
    int log_level = 0;               // records keep the library's log lines from this level on (0: none)
    StrictRules strict_rules;
    std::optional<Policy> policy;    // the policy's verdict beside the library's
    Store *store = nullptr;          // the results store, when the run keeps one
    bool reuse = true;               // a stored record stands for an unchanged file
};

// Bytes of a file's start that decide whether decoding converts it.
constexpr size_t DECIDING_BYTES = 1 << 20;

// Under decoding, a file longer than DECIDING_BYTES is judged as it is read, like any WAV, when
// the library's walk over its chunk headers (never the chunks it skips, however large) finds an
// integer PCM WAV whose 'data' it reaches; anything else is read whole and converted. 0 with
// *as_read, format and name (SONARA_CONVERT_FORMAT_SIZE bytes) filled, or the errno of the read
// that failed.
int judged_as_read(const OpenFile &file, SonaraWavFormat *format, char *name, bool *as_read);
// What a failed read of an open file says.
std::string read_error(int error);

class Checker {
public:
    explicit Checker(const CheckSettings &settings);
    ~Checker();
    Checker(const Checker &) = delete;
    Checker &operator=(const Checker &) = delete;

    // False when the configuration was refused (the library has logged why).
    bool created() const { return created_; }
    // The voice_session_ code of the creation.
    int creation_code() const { return code_; }
    // The configuration's SHA-256 as the session reports it.
    const std::string &configuration_hash() const { return hash_; }

    // A file, or an in-memory item, with the library's log lines of the check in its record
    // when the settings ask for them.
    FileReport check(const Item &item);

    // The session's switches, as v_enable_property and v_dbg_set_property set them.
    bool enable_property(const std::string &name, bool enable);
    bool set_sound_name(const std::string &name);
    // A configured limit as the session judges it (v_session_limit).
    bool limit(const char *property, SonaraLimit *out) { return v_session_limit(&session_, property, out); }

private:
    // The stored record of an unchanged file, when the store has one.
    std::optional<FileReport> reused(const Item &item, const std::optional<FileIdentity> &identity);
    FileReport check_file(const Item &item);
    // The caller's bytes, on the same road as a file's: judged as they are, or decoded within
    // the budget first.
    FileReport check_memory(const Item &item);
    // Decoding's part of both roads, once the whole content is in memory: the size limit, the
    // conversion within the budget, and the check of what it gives.
    void decode_and_judge(const unsigned char *content, size_t size, FileReport &report);
    void judge(const unsigned char *content, size_t size, FileReport &report);
    // A WAV file, judged as it is read; known_format, when not null, is its header as already
    // read for the decision to judge it as it is.
    void judge_file(const OpenFile &file, FileReport &report, const SonaraWavFormat *known_format = nullptr);
    // A conversion that held only the budget's worth of its WAV.
    void judge_past_budget(const SonaraConversion &conversion, size_t budget, FileReport &report);
    // The strict and policy verdicts of a checked record; header is the WAV's as the library
    // reads it, null when it could not be read.
    void judge_rules(FileReport &report, const SonaraWavFormat *header, const std::string &unread = {});
    // The result slots of the last check.
    void copy_slots(FileReport &report);
    // The session's state code and its name.
    void record_state(FileReport &report);
    // The signal_noise slot's per-channel values, as the session kept them.
    std::vector<double> signal_noise_values();
    // What the session's checks keep beside their values (v_set_details).
    unsigned details_flags() const;
    // The bytes of decoded WAV a conversion may hold, at most bound.
    size_t decoding_budget(size_t bound);
    // The evidence the session kept of its last check, when that check decoded the samples.
    std::optional<Evidence> evidence();
    // With duplicates: the audio hash and fingerprint of the samples the last check walked,
    // null when it walked none (or not the whole file).
    void record_identities(FileReport &report, bool walked);

    const CheckSettings &settings_;
    Session session_{};
    int code_ = 0;
    bool created_ = false;
    std::string version_;
    std::string hash_;
    std::unique_ptr<AudioIdentity> identity_;  // with duplicates: fed by the check's walk
};

}  // namespace sonara_archive
