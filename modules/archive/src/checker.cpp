// SPDX-License-Identifier: Apache-2.0
#include "checker.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "escape.h"
#include "file_reader.h"
#include "libcommon.h"
#include "output.h"
#include "record_json.h"
#include "record_log.h"
#include "sonara_convert.h"
#include "sonara_vocabulary.h"

namespace sonara_archive {
namespace {

// Bytes of a file's start its decoding hint is read from: magic numbers, and a WAV's format
// chunk, which comes first in nearly every WAV.
constexpr size_t HINT_BYTES = 4 << 10;

std::string session_text(char *text) { return text != nullptr ? without_partial_character(text) : std::string(); }

int64_t read_descriptor(void *user, unsigned char *buffer, size_t size, uint64_t offset) {
    const int fd = *static_cast<const int *>(user);
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        errno = EOVERFLOW;
        return -1;
    }
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, size, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR) return got;
    }
}

// The header of an open file as the library's walk reads it: the chunk headers and fields only,
// never the chunks it skips, so a huge chunk before 'data' costs a few reads. 0, or the errno
// of the read that failed (EIO: the file ended before its size).
int read_file_format(const OpenFile &file, SonaraWavFormat *format) {
    int fd = file.fd();
    SonaraReader reader{read_descriptor, &fd, file.size(), 0};
    v_read_format_reader(&reader, format);
    return reader.error;
}

}  // namespace

std::string read_error(int error) {
    return error == EIO ? std::string(FILE_CHANGED) : std::string("cannot read: ") + std::strerror(error);
}

int judged_as_read(const OpenFile &file, SonaraWavFormat *format, char *name, bool *as_read) {
    *as_read = false;
    const int error = read_file_format(file, format);
    if (error != 0) return error;
    *as_read = format->reached_data && sonara_convert_format_is_integer_pcm(format, name);
    return 0;
}

Checker::Checker(const CheckSettings &settings) : settings_(settings) {
    code_ = settings_.configuration.empty()
                ? voice_session_init_from_memory(&session_, settings_.configuration_text.c_str())
                : voice_session_init(&session_, settings_.configuration.c_str());
    created_ = code_ == VOICE_SESSION_OK;
    if (created_) {
        try {
            version_ = session_text(v_session_configuration_version(&session_));
            hash_ = session_text(v_session_configuration_hash(&session_));
        } catch (...) {
            v_destroy_session(&session_);  // no destructor runs for a constructor that throws
            throw;
        }
        // Every record whose samples were decoded carries their evidence; the strict rules judge
        // it even of a file whose check stopped at a header value.
        v_set_details(&session_, details_flags());
        if (settings_.duplicates) {
            identity_ = std::make_unique<AudioIdentity>();
            v_set_sample_hook(&session_, &identity_->hook());
        }
    }
}

Checker::~Checker() {
    if (session_.payment != nullptr) v_destroy_session(&session_);
}

namespace {

// What a file the library could not read as integer PCM WAV is, when decoding would take it:
// the record's hint, empty for anything else.
std::string decode_hint(const unsigned char *start, size_t size) {
    if (start == nullptr) return {};
    const auto begins = [&](const char *magic) {
        const size_t length = std::strlen(magic);
        return size >= length && std::memcmp(start, magic, length) == 0;
    };
    if (begins("fLaC")) return "FLAC: use --decode";
    if (begins("OggS")) return "Ogg: use --decode";
    // An ID3 tag, or an MPEG audio frame's sync word (11 bits set) with layer III.
    if (begins("ID3") || (size >= 2 && start[0] == 0xFF && (start[1] & 0xE6) == 0xE2)) {
        return "MP3: use --decode";
    }
    SonaraWavFormat format{};
    v_read_format(start, size, &format);
    if (format.riff_wave && format.has_format && !sonara_convert_is_integer_pcm_wav(start, size)) {
        return "a WAV that is not integer PCM: use --decode";
    }
    return {};
}

}  // namespace

FileReport Checker::check(const Item &item) {
    // With a store, the identity is taken before the file is read: a change while it is read
    // leaves a stored identity that the next run finds different.
    std::optional<FileIdentity> identity;
    if (!item.in_memory && item.open_path.empty() && item.error.empty() && settings_.store != nullptr) {
        identity = identify(item.path);
        if (std::optional<FileReport> stored = reused(item, identity)) return std::move(*stored);
    }
    RecordLog log(settings_.log_level);
    if (identity_) identity_->reset();
    FileReport report = item.in_memory ? check_memory(item) : check_file(item);
    if (log.active()) report.log = log.take();
    report.identity = identity;
    return report;
}

std::optional<FileReport> Checker::reused(const Item &item, const std::optional<FileIdentity> &identity) {
    if (!settings_.reuse || !identity) return std::nullopt;
    std::optional<Store::Stored> stored = settings_.store->reusable(item.path, *identity);
    if (!stored) return std::nullopt;
    FileReport report;
    report.path = item.path;
    report.identity = identity;
    report.reused = true;
    report.bytes = identity->size;
    report.audio_seconds = stored->audio_seconds;
    if (!stored->checked) {
        report.error = std::string();  // the stored record says why
    } else {
        report.result = stored->result;
        report.state = stored->state;
        if (stored->strict) report.strict_failed = stored->strict_failed;
    }
    report.stored_jsonl = std::move(stored->jsonl);
    report.parse_pending = true;
    if (settings_.policy && stored->checked) {
        // The policy's verdict lives in the stored text alone: read it now, so the file counts
        // as the policy judged it.
        const double seconds = report.audio_seconds;
        complete_stored(report);
        report.audio_seconds = seconds;
    }
    return report;
}

bool Checker::enable_property(const std::string &name, bool enable) {
    return v_enable_property(&session_, name.c_str(), enable);
}

bool Checker::set_sound_name(const std::string &name) {
    return v_dbg_set_property(&session_, "processing_sound_name", name.c_str());
}

FileReport Checker::check_memory(const Item &item) {
    FileReport report;
    report.path = item.path;
    report.path_known = item.path_known;
    report.in_memory = true;
    report.bytes = item.size;
    if (!settings_.decode) {
        judge(item.data, item.size, report);
        const std::string hint = decode_hint(item.data, item.size < HINT_BYTES ? item.size : HINT_BYTES);
        if (!hint.empty()) report.hint = hint;
    } else {
        decode_and_judge(item.data, item.size, report);
    }
    return report;
}

FileReport Checker::check_file(const Item &item) {
    if (!item.error.empty()) return FileReport::unchecked(item.path, item.error);
    FileReport report;
    report.path = item.path;
    report.path_known = item.path_known;
    const OpenFile file(item.open_path.empty() ? item.path : item.open_path);
    if (!file.ok()) {
        report.error = file.error();
        return report;
    }
    report.bytes = file.size();
    if (!settings_.decode) {
        judge_file(file, report);
        return report;
    }
    // What decoding judges is decided by the bytes. A large integer PCM WAV is told from the
    // start of the file (the library's walk reaches its 'data' chunk there) and judged from the
    // file as it is read, like any WAV; anything else is read whole and converted.
    const FileContent start = read_file_start(file, DECIDING_BYTES);
    if (!start.error.empty()) {
        report.error = start.error;
        return report;
    }
    bool as_read = false;
    SonaraWavFormat format{};
    char name[SONARA_CONVERT_FORMAT_SIZE] = {};
    if (start.size < file.size()) {
        const int error = judged_as_read(file, &format, name, &as_read);
        if (error != 0) {
            report.error = read_error(error);
            return report;
        }
    }
    if (as_read) {
        report.source_format = name;
        report.converted = false;
        judge_file(file, report, &format);
        return report;
    }
    const FileContent whole = start.size == file.size() ? FileContent{} : read_whole_file(file, settings_.max_size);
    if (!whole.error.empty()) {
        report.error = whole.error;
        return report;
    }
    const FileContent &content = start.size == file.size() ? start : whole;
    decode_and_judge(content.data.get(), content.size, report);
    return report;
}

void Checker::decode_and_judge(const unsigned char *content, size_t size, FileReport &report) {
    if (size > settings_.max_size && !sonara_convert_is_integer_pcm_wav(content, size)) {
        report.error = too_large(size, settings_.max_size);
        return;
    }
    // The file's own bytes, or the WAV converted from them, which lives until this returns.
    SonaraConversion conversion{};
    struct Release {
        SonaraConversion &conversion;
        ~Release() { sonara_conversion_free(&conversion); }
    } release{conversion};
    const size_t bound = settings_.max_size > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(settings_.max_size);
    const size_t budget = decoding_budget(bound);
    const int code = sonara_convert_bounded(content, size, bound, budget, &conversion);
    if (code < 0) {
        report.error = conversion.error;
        return;
    }
    report.source_format = conversion.source_format;
    report.converted = conversion.converted;
    if (!conversion.converted) {
        judge(content, size, report);
        return;
    }
    if (conversion.declared_known) report.declared_frames = conversion.declared_frames;
    report.decoded_frames = conversion.decoded_frames;
    if (conversion.truncated) {
        judge_past_budget(conversion, budget, report);
    } else {
        judge(conversion.wav, conversion.wav_size, report);
    }
}

void Checker::judge_file(const OpenFile &file, FileReport &report, const SonaraWavFormat *known_format) {
    report.config_version = version_;
    report.config_hash = hash_;
    int error = 0;
    report.result = v_check_fd(&session_, file.fd(), settings_.all, &error);
    if (error != 0) {
        report.make_unchecked(read_error(error));
        return;
    }
    record_state(report);
    copy_slots(report);
    report.evidence = evidence();
    record_identities(report, report.evidence.has_value());
    // The start was just read by the check, so a few KiB more come from the page cache.
    if (!settings_.decode) {
        const FileContent start = read_file_start(file, HINT_BYTES);
        const std::string hint = decode_hint(start.data.get(), start.size);
        if (!hint.empty()) report.hint = hint;
    }
    if (settings_.strict || settings_.policy) {
        // The header as the library reads it, walked over the file's chunk headers.
        SonaraWavFormat format{};
        const int error = known_format != nullptr ? 0 : read_file_format(file, &format);
        const SonaraWavFormat *header = known_format != nullptr ? known_format : &format;
        judge_rules(report, error == 0 ? header : nullptr, error == 0 ? std::string() : read_error(error));
    }
}

void Checker::judge_rules(FileReport &report, const SonaraWavFormat *header, const std::string &unread) {
    if (settings_.strict) {
        StrictVerdict verdict = judge_strictly(report, header, settings_.strict_rules);
        if (!unread.empty()) verdict.reasons.push_back("header: not read (" + unread + ")");
        verdict.failed = !verdict.reasons.empty();
        report.set_strict(verdict);
    }
    if (settings_.policy) judge_policy(*settings_.policy, report, header, unread);
}

void Checker::record_identities(FileReport &report, bool walked) {
    if (!identity_) return;
    std::optional<AudioIdentities> identities = walked ? identity_->finish() : std::nullopt;
    if (!identities) {
        report.audio_sha256.set_null();
        report.fingerprint.set_null();
        return;
    }
    report.audio_sha256 = std::move(identities->audio_sha256);
    if (identities->fingerprint) {
        report.fingerprint = std::move(*identities->fingerprint);
    } else {
        report.fingerprint.set_null();
    }
}

unsigned Checker::details_flags() const {
    // Duplicates are found among files whatever their verdict, so the samples of a check that
    // stops at a header value are walked too.
    return SONARA_DETAILS_EVIDENCE | (settings_.segments ? SONARA_DETAILS_SEGMENTS : 0u) |
           (settings_.strict || settings_.policy || settings_.duplicates ? SONARA_DETAILS_ALWAYS : 0u) |
           (settings_.measures ? SONARA_DETAILS_MEASURES : 0u);
}

size_t Checker::decoding_budget(size_t bound) {
    // A WAV over the length maximum fails that check whatever its samples: holding more of it
    // than the maximum (and its header) would judge nothing more.
    SonaraLimit length{};
    if (!v_session_limit(&session_, "length", &length) || !length.enabled) return bound;
    const double bytes = std::max(0.0, length.maximum) * 1024.0 + SONARA_CONVERT_HEADER_SIZE;
    return bytes < static_cast<double>(bound) ? static_cast<size_t>(bytes) : bound;
}

namespace {

// The converted WAV as a file of its full size of which only the start is held: reading the
// rest fails, so a check that needed those samples could never judge made-up ones.
int64_t read_held_start(void *user, unsigned char *buffer, size_t size, uint64_t offset) {
    const auto *conversion = static_cast<const SonaraConversion *>(user);
    if (offset >= conversion->wav_size) {
        errno = ERANGE;
        return -1;
    }
    const size_t count = std::min<uint64_t>(size, conversion->wav_size - offset);
    std::memcpy(buffer, conversion->wav + offset, count);
    return static_cast<int64_t>(count);
}

}  // namespace

void Checker::judge_past_budget(const SonaraConversion &conversion, size_t budget, FileReport &report) {
    // The length check comes first and fails on the full size, so v_check answers from the
    // size alone, exactly as it would on the whole WAV; its samples are not judged, even with
    // --all, and the record says so.
    SonaraReader reader{read_held_start, const_cast<SonaraConversion *>(&conversion), conversion.full_wav_size, 0};
    report.config_version = version_;
    report.config_hash = hash_;
    // The samples past the budget can't be read, for the strict rules' evidence either.
    const unsigned flags = details_flags();
    if ((flags & SONARA_DETAILS_ALWAYS) != 0) v_set_details(&session_, flags & ~SONARA_DETAILS_ALWAYS);
    report.result = v_check_reader(&session_, &reader, false);
    const int32_t state = session_.state;
    if ((flags & SONARA_DETAILS_ALWAYS) != 0) v_set_details(&session_, flags);  // which sets the state to 0
    if (reader.error != 0) {
        report.make_unchecked("the decoded WAV passed the decoding budget and could not be judged");
        return;
    }
    report.state = state;
    report.state_name = state_name_of(state);
    copy_slots(report);
    record_identities(report, false);  // the samples past the budget were never walked
    report.unmeasured = "the decoded WAV is " + std::to_string(conversion.full_wav_size) +
                        " bytes, past the decoding budget of " + std::to_string(budget) +
                        " bytes: the samples past it were counted, not judged";
    LogText escaped{};
    LOG(LOG_WARN, "[archive] %s: %s", log_text(&escaped, report.path.c_str()), report.unmeasured.value().c_str());
    if (settings_.strict || settings_.policy) {
        SonaraWavFormat format{};
        v_read_format(conversion.wav, conversion.wav_size, &format);
        judge_rules(report, &format);
    }
}

void Checker::judge(const unsigned char *content, size_t size, FileReport &report) {
    report.config_version = version_;
    report.config_hash = hash_;
    const auto check = settings_.all ? v_check_all : v_check;
    report.result = check(&session_, content, size);
    record_state(report);
    copy_slots(report);
    report.evidence = evidence();
    record_identities(report, report.evidence.has_value());
    if (settings_.strict || settings_.policy) {
        SonaraWavFormat format{};
        v_read_format(content, size, &format);
        judge_rules(report, &format);
    }
}

void Checker::copy_slots(FileReport &report) {
    // An empty file leaves the previous file's values in the result block: none are reported.
    if (report.state.value() != STATE_CONTENT_FAILED) {
        SessionValue *first = nullptr;
        if (v_result_session(&session_, &first)) {
            for (const SessionValue *value = first; value != nullptr; value = value->next) {
                SlotReport slot;
                slot.name = value->name != nullptr ? value->name : "";
                slot.enabled = value->enable;
                slot.state = value->state;
                slot.value = value->value;
                if (slot.name == "signal_noise" && slot.state != 0) {
                    slot.has_channels = true;
                    slot.channels = signal_noise_values();
                }
                if (slot.name == "duration" && slot.state != 0 && std::isfinite(slot.value)) {
                    report.audio_seconds = slot.value;
                }
                report.slots.push_back(std::move(slot));
            }
        }
    }
}

void Checker::record_state(FileReport &report) {
    report.state = session_.state;
    report.state_name = state_name_of(session_.state);
}

std::vector<double> Checker::signal_noise_values() {
    const SonaraDetails *details = nullptr;
    if (!v_details_session(&session_, &details) || details == nullptr || details->signal_noise == nullptr) return {};
    return {details->signal_noise, details->signal_noise + details->signal_noise_count};
}

std::optional<Evidence> Checker::evidence() {
    const SonaraDetails *details = nullptr;
    if (!v_details_session(&session_, &details) || details == nullptr || !details->measured) return std::nullopt;
    Evidence evidence;
    evidence.segments = settings_.segments;
    evidence.channels.reserve(details->channel_count);
    for (uint32_t c = 0; c < details->channel_count; ++c) {
        const SonaraChannelDetails &from = details->channels[c];
        ChannelEvidence channel;
        channel.peak_dbfs = from.peak_dbfs;
        channel.rms_dbfs = from.rms_dbfs;
        channel.dc_offset = from.dc_offset;
        channel.clipped_samples = from.clipped_samples;
        channel.speech_seconds = from.speech_seconds;
        channel.frames = from.frames;
        channel.noise_floor_dbfs = from.noise_floor_dbfs;
        channel.speech_level_dbfs = from.speech_level_dbfs;
        channel.snr_estimate_db = from.snr_estimate_db;
        channel.digital_silence_seconds = from.digital_silence_seconds;
        channel.loudness_lufs = from.loudness_lufs;
        channel.loudness_range_lu = from.loudness_range_lu;
        channel.true_peak_dbtp = from.true_peak_dbtp;
        if (from.dropouts < 0) {
            channel.dropouts.set_null();
        } else {
            channel.dropouts = static_cast<uint64_t>(from.dropouts);
        }
        channel.dropout_seconds = from.dropout_seconds;
        channel.leading_silence_seconds = from.leading_silence_seconds;
        channel.trailing_silence_seconds = from.trailing_silence_seconds;
        channel.bandwidth_hz = from.bandwidth_hz;
        channel.hum_hz = from.hum_hz;
        channel.hum_db = from.hum_db;
        if (from.segments != nullptr) {
            channel.segments.emplace();
            channel.segments->reserve(from.segment_count);
            for (uint64_t i = 0; i < from.segment_count; ++i) {
                channel.segments->emplace_back(from.segments[i].start, from.segments[i].end);
            }
        }
        evidence.channels.push_back(std::move(channel));
    }
    return evidence;
}

}  // namespace sonara_archive
