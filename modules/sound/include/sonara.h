// SPDX-License-Identifier: Apache-2.0
/*
 * libsonara: judges the technical fitness of WAV recordings held in memory.
 *
 * A caller zero-fills a Session, creates a session on it from a JSON configuration, checks
 * complete WAV files with v_check, reads the result chain with v_result_session and the status
 * code from Session.state, and destroys the session. Nothing is thrown; every failure is
 * reported by the result, by Session.state where the record can be written, and by a log line.
 */
#ifndef SONARA_H
#define SONARA_H

#include <stdint.h>

#include "session_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes of the voice_session_ functions. */
enum VoiceSessionCode {
    VOICE_SESSION_OK = 0,
    VOICE_SESSION_CONFIGURATION_NULL = 1,
    VOICE_SESSION_CONFIGURATION_EMPTY = 2,
    VOICE_SESSION_CONFIGURATION_NOT_READ = 6,
    VOICE_SESSION_RECORD_NULL = 7,
    VOICE_SESSION_RECORD_DAMAGED = 8
};

/* Creates a session from a configuration file, or a directory holding cv_configuration.json. */
int voice_session_init(Session *session, const char *path);
/* Creates a session from configuration text. */
int voice_session_init_from_memory(Session *session, const char *text);
/* true when voice_session_init returned 0. */
bool v_create_session(Session *session, const char *path);
/* true when voice_session_init_from_memory returned 0. */
bool v_create_session_from_memory(Session *session, const char *text);
/* Sets libcommon's process-wide logger (level, FILE* target or null for stderr), then creates. */
bool v_create_session_with_log(Session *session, const char *path, int log_level, void *log_target);

/* The configuration's version text; owned by the session. An invalid record gets a fresh
 * "unknown" that the caller releases with free(). */
char *v_session_configuration_version(Session *session);
/* The configuration's SHA-256 text; ownership as for the version. */
char *v_session_configuration_hash(Session *session);
/* Stores in *out (when out is not null) the first slot of the result chain, owned by the session. */
bool v_result_session(Session *session, SessionValue **out);

/* Destroys the session and clears the version block. */
int voice_session_destroy(Session *session);
/* true when voice_session_destroy returned 0. */
bool v_destroy_session(Session *session);

/* Judges one complete WAV file (content is read, never kept). true when every value passed. */
bool v_check(Session *session, const unsigned char *content, size_t size);
/* Answers exactly as v_check, with the same state (the first failing step), but does not stop
 * there: the header values are recorded whenever the header can be read, and all four
 * measurements whenever the samples can be decoded, whatever the switches say. Each value is
 * judged as configured; a switched-off check records its value and passes. */
bool v_check_all(Session *session, const unsigned char *content, size_t size);

/* A source of a file's bytes: read_at copies up to size bytes at offset into buffer and answers
 * how many (0 at the end, -1 on error, errno kept). */
typedef struct SonaraReader {
    int64_t (*read_at)(void *user, unsigned char *buffer, size_t size, uint64_t offset);
    void *user;
    uint64_t size;        /* the file's size: the length slot, as v_check's size */
    int error;            /* set by the check: 0, or the errno of a failed read, or EIO when the
                           * file ended before `size` (it shrank) */
} SonaraReader;
/* Judges the file the reader serves exactly as v_check (all false) or v_check_all (all true)
 * judges the same bytes held in memory: same result, state, slots and log lines. A read that
 * fails or comes short sets reader->error and the check answers false; its state and slots then
 * mean nothing. The header is read in bounded blocks and the payload a block at a time, once per
 * group of channels whose samples fit a fixed 4 MiB budget (one group in most files; a channel too
 * long for the budget reads it alone), so the memory a check takes is fixed whatever the file's
 * size. */
bool v_check_reader(Session *session, SonaraReader *reader, bool all);
/* The same over an open file descriptor (positioned reads with pread; size from fstat). */
bool v_check_fd(Session *session, int fd, bool all, int *error);

/* Switches one configured check on or off for this session, by its property name. */
bool v_enable_property(Session *session, const char *name, bool enable);
/* Sets a debug property; "processing_sound_name" is the only one. The value is copied. */
bool v_dbg_set_property(Session *session, const char *name, const char *value);

/* The header fields of a WAV file as the check reads them: the library's own chunk walk (the
 * last 'fmt ' chunk before 'data'), without its log lines. */
typedef struct SonaraWavFormat {
    bool riff_wave;            /* starts with "RIFF", size, "WAVE" */
    bool has_format;           /* a complete 'fmt ' chunk was read before 'data' (or the end) */
    bool head_usable;          /* the check would accept the header (read_head) */
    uint16_t format_code;      /* 1 PCM, 3 float, 0xFFFE extensible, ... */
    uint16_t channels;
    uint32_t sample_rate;
    uint32_t byte_rate;
    uint16_t block_align;
    uint16_t bits_per_sample;
    uint32_t fmt_size;         /* the 'fmt ' chunk's declared size */
    bool pcm_sub_format;       /* extensible, and its sub-format GUID is integer PCM */
    uint32_t data_size;        /* the 'data' chunk's declared size (head_usable only) */
    double duration;           /* seconds, as the check computes it (head_usable only) */
    bool reached_data;         /* the walk came to a 'data' chunk: the start of a file given
                                  here describes the whole file's format */
} SonaraWavFormat;

/* Fills *out from content (any bytes, any size; null or empty gives an all-false record). true
 * when has_format. Logs nothing, keeps nothing, safe on any number of threads. */
bool v_read_format(const unsigned char *content, size_t size, SonaraWavFormat *out);
/* The same over the reader->size bytes a reader serves, reading only the chunk headers and fields
 * the walk needs, a few KiB at a time (a chunk it skips is never read, whatever its size). A read
 * that fails or comes short sets reader->error (as v_check_reader) and *out is all false. */
bool v_read_format_reader(SonaraReader *reader, SonaraWavFormat *out);

/* One configured limit as the session stores and judges it: a range (min ≤ value ≤ max, in the
 * entry's unit; length in KiB) or a border (minimum = maximum = the border). */
typedef struct SonaraLimit {
    bool range;       /* min/max entry; false: a border */
    bool configured;  /* the configuration named the entry; false: switched off with zero limits */
    bool enabled;     /* the entry's enable, as this session's switches left it */
    double minimum;
    double maximum;
} SonaraLimit;

/* The limit of one property ("length", "duration", "signal_noise", "overload_border", ...). false
 * for an unknown property or an invalid session; the session's state is left as it is. */
bool v_session_limit(Session *session, const char *property, SonaraLimit *out);

/* Evidence beside the values: what each channel of the decoded 16-bit samples x (N frames)
 * measures, kept by the checks of a session that asked for it. v_check and v_check_all give
 * exactly the same results with or without it; without it they do no work for it.
 *   peak_dbfs        20*log10(max|x| / 32768); NaN when max|x| is 0
 *   rms_dbfs         10*log10(mean(x^2) / 32768^2); NaN when that mean is 0 (or N is 0)
 *   dc_offset        mean(x) / 32768; NaN when N is 0
 *   clipped_samples  samples in runs of at least two consecutive equal samples with |x| >= 32512
 *   speech_seconds   the channel's speech time by the voice detector (its frames classed speech,
 *                    at 8000 Hz); NaN when the check made no detector pass
 *   segments         the detector's speech frames, consecutive ones merged, [start, end) seconds
 * The check walks every channel in one pass whatever step it stops at; a v_check that measures
 * nothing after the header (its three measurement switches off) decodes the samples once more for
 * the evidence alone, without the detector (speech_seconds NaN, no segments). */
#define SONARA_DETAILS_EVIDENCE 1u /* peak, RMS, DC offset, clipped samples, speech seconds */
#define SONARA_DETAILS_SEGMENTS 2u /* also the detector's speech segments */
/* Also when a v_check stops before the samples (at the length or a header value): after its
 * verdict the header is read again and the samples decoded for the evidence alone, without the
 * detector and without log lines (speech_seconds NaN, no segments). The result, state, slots and
 * log lines stay exactly v_check's. With v_check_reader a read that fails on the way sets
 * reader->error as the check's own reads do. */
#define SONARA_DETAILS_ALWAYS 4u
/* Also the measures below from the noise floor on (levels, loudness, true peak, dropouts,
 * silences, bandwidth, hum). They cost several times the check itself, so without this flag they
 * are not computed: NaN, and dropouts -1. */
#define SONARA_DETAILS_MEASURES 8u

/* Asks this session's following checks to keep details (flags above; 0 stops it). false for an
 * invalid session or unknown flags (nothing changes then). */
bool v_set_details(Session *session, unsigned flags);

typedef struct SonaraSegment {
    double start; /* seconds */
    double end;
} SonaraSegment;

typedef struct SonaraChannelDetails {
    double peak_dbfs, rms_dbfs, dc_offset; /* NaN where not measured (see above) */
    uint64_t clipped_samples;
    double speech_seconds;          /* NaN: the detector did not run on this channel */
    uint64_t frames;                /* N */
    const SonaraSegment *segments;  /* segments asked and speech measured: segment_count
                                       entries (never null, even for none); else null */
    uint64_t segment_count;
    /* Levels from the distribution of 20 ms frame levels, apart from the detector: the noise
       floor is their 10th percentile, the speech level the power mean of the frames above their
       median less the noise power, the estimate their difference (dBFS, dBFS, dB; NaN when no
       frame but digital zero, or no power above the noise). Frames of exact digital zero are
       counted apart, in seconds. These and every member below: NaN (dropouts -1) unless
       SONARA_DETAILS_MEASURES was asked. */
    double noise_floor_dbfs, speech_level_dbfs, snr_estimate_db, digital_silence_seconds;
    /* The channel as a mono programme: integrated loudness with BS.1770 gating (LUFS), loudness
       range (LU), true peak by four-times oversampling (dBTP); NaN where not measured. */
    double loudness_lufs, loudness_range_lu, true_peak_dbtp;
    /* Runs of one repeated sample value of at least 10 ms between the first and the last speech
       frame, their count (-1: the detector made no decision) and seconds; silence before the
       first and after the last speech frame (NaN without speech). */
    int64_t dropouts;
    double dropout_seconds, leading_silence_seconds, trailing_silence_seconds;
    /* From the long-term spectrum (200 ms Hann frames): the upper edge of the frames at or above
       the midpoint of noise floor and speech level, where the spectrum stays 50 dB under its
       loudest 50 Hz band (Hz); mains hum in the frames near the noise floor: 50 or 60 (Hz) when
       its line and three harmonics stand 10 dB over their neighbouring bins, and that excess
       (dB). NaN where not measured or, for hum_hz, no hum. */
    double bandwidth_hz, hum_hz, hum_db;
} SonaraChannelDetails;

typedef struct SonaraDetails {
    bool measured;                         /* the last check decoded the samples */
    uint32_t channel_count;                /* 0 unless measured */
    const SonaraChannelDetails *channels;  /* owned by the session until its next check or destroy */
    /* The signal_noise slot's per-channel values as numbers (its text holds them as "%f"):
       signal_noise_count entries when the check measured them, else null and 0. Owned as
       channels is. */
    const double *signal_noise;
    uint32_t signal_noise_count;
} SonaraDetails;

/* Stores in *out the details of the session's last check (measured false when it stopped before
 * the samples), owned by the session until its next check or destruction. false, *out null, when
 * the last check kept none: details not asked, no check yet, an invalid session, or the details'
 * own memory ran out (logged by the check, whose result stays as it is). */
bool v_details_session(Session *session, const SonaraDetails **out);

/* A caller's view of the samples a check decodes, for figures of its own beside the evidence
 * (an audio hash, a fingerprint). Fed by the same walk as the evidence, so only while details
 * are asked (v_set_details): begin once before the walk's first sample, then every decoded
 * 16-bit sample (as the evidence defines x) exactly once, channel after channel, each channel
 * whole and in frame order, in blocks of any size. The samples are the check's: a read that
 * fails on the way (reader->error) or details left unmeasured mean the walk is not the file's,
 * and the caller discards what it made of them. The callbacks run on the checking thread; they
 * must not throw and must not call into the session. */
typedef struct SonaraSampleHook {
    void *user;
    void (*begin)(void *user, uint32_t channels, uint32_t sample_rate, uint64_t frames);
    void (*samples)(void *user, uint32_t channel, const double *samples, uint64_t count);
} SonaraSampleHook;

/* Sets the hook of this session's following checks (copied; null, or null callbacks, remove it).
 * false for an invalid session. The verdict, values and log lines stay exactly as without it. */
bool v_set_sample_hook(Session *session, const SonaraSampleHook *hook);

/* The waveform of a file as the check decodes it, for drawing. The frames are cut into
 * bucket_count consecutive buckets (bucket b holds frames b * frames / bucket_count up to
 * (b + 1) * frames / bucket_count); for each channel and bucket: the smallest and largest decoded
 * 16-bit sample, and how many of the bucket's samples lie in clipped runs (the rule of
 * clipped_samples above, each sample counted in the bucket it lies in, so a channel's buckets
 * add up to its clipped_samples). Arrays are indexed channel * bucket_count + bucket. */
typedef struct SonaraEnvelope {
    uint16_t channel_count;
    uint16_t bits_per_sample;
    uint16_t audio_format;   /* the header's format code (1 PCM, 0xFFFE extensible, ...) */
    uint32_t sample_rate;
    uint64_t frames;         /* per channel */
    uint32_t bucket_count;   /* the buckets asked for, at most frames: 0 when there are none */
    const int16_t *low;
    const int16_t *high;
    const uint64_t *clipped;
} SonaraEnvelope;

/* The envelope of the file reader serves, in buckets (1 to SONARA_ENVELOPE_MAX_BUCKETS), decoded
 * exactly as v_check_reader decodes it: the same header walk (and its log lines), the same
 * samples, read a block at a time, so the memory it takes grows with the buckets, never with the
 * file. true with *out, released by v_free_envelope. false with *out null and the reason in error
 * (UTF-8, cut to error_size bytes with its NUL): a header or payload the check refuses, a failed
 * or short read (reader->error set as v_check_reader sets it), more than
 * SONARA_ENVELOPE_MAX_CELLS channels × buckets, exhausted memory. Nothing is thrown. */
#define SONARA_ENVELOPE_MAX_BUCKETS 65536u
#define SONARA_ENVELOPE_MAX_CELLS (1u << 22)
bool v_envelope_reader(SonaraReader *reader, uint32_t buckets, SonaraEnvelope **out, char *error,
                       size_t error_size);
/* Releases an envelope; null is ignored. */
void v_free_envelope(SonaraEnvelope *envelope);

/* The long-term spectrum of a file as the evidence measures it, for drawing, with the levels,
 * bandwidth and hum read from it (the members of SonaraChannelDetails of the same names, as a
 * check with SONARA_DETAILS_MEASURES gives them). Its points: 5 Hz bins under 400 Hz, then
 * 50 Hz bands; a point's power is the mean per 5 Hz bin and per 200 ms frame, full scale 1 (a
 * full-scale sine reads 1 in its bin), of the frames the bandwidth is read from (speech) and of
 * those the hum is read from (noise), NaN with no such frame. Arrays of power are indexed
 * channel * point_count + point; the other arrays hold one value per channel, NaN where not
 * measured. */
typedef struct SonaraLongTermPower {
    uint16_t channel_count;
    uint32_t sample_rate;
    uint32_t point_count;  /* per channel; 0 under 810 Hz, where nothing is measured */
    const double *hz;      /* point_count centre frequencies */
    const double *speech;
    const double *noise;
    const double *noise_floor_dbfs;
    const double *speech_level_dbfs;
    const double *bandwidth_hz;
    const double *hum_hz;
    const double *hum_db;
} SonaraLongTermPower;

/* The long-term power of the file reader serves, decoded as v_envelope_reader decodes it, a
 * block at a time; memory grows with the sample rate and the channels, never with the length.
 * true with *out, released by v_free_long_term_power; false with *out null and the reason in
 * error, as v_envelope_reader, also past SONARA_ENVELOPE_MAX_CELLS channels × points or a sample
 * rate over 4,194,304 Hz. */
bool v_long_term_power_reader(SonaraReader *reader, SonaraLongTermPower **out, char *error,
                              size_t error_size);
/* Null is ignored. */
void v_free_long_term_power(SonaraLongTermPower *power);

/* The decoded samples of a file, for listening: the 16-bit samples the check judges (8-bit and
 * deeper samples as it decodes them), frames × channel_count of them, interleaved. */
typedef struct SonaraPcm16 {
    uint16_t channel_count;
    uint32_t sample_rate;
    uint64_t frames;
    const int16_t *samples;
} SonaraPcm16;

/* The samples of the file reader serves, decoded as v_envelope_reader decodes them, when they
 * take at most max_bytes (2 × frames × channels): true with *out, released by v_free_pcm16;
 * false with *out null and the reason in error, as v_envelope_reader, also past max_bytes. */
bool v_pcm16_reader(SonaraReader *reader, uint64_t max_bytes, SonaraPcm16 **out, char *error,
                    size_t error_size);
/* Null is ignored. */
void v_free_pcm16(SonaraPcm16 *pcm);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* SONARA_H */
