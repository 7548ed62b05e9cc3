// SPDX-License-Identifier: Apache-2.0
/*
 * libsonara_archive: the one road from "a list of paths" to "a stream of records".
 *
 * Every front end (the sonara program, the Python package, the Dask workers) asks this engine:
 * it takes files, folders and list files, walks them, reads each file within the size limit,
 * probes it with libsonara's own header walk, decodes it through libsonara_convert when asked,
 * checks it on a session owned by the worker thread, applies the strict rules, and writes the
 * record (text, JSON Lines or CSV) whole, in path order, byte-identical for any number of jobs.
 * The summary and the exit status come from here too.
 *
 * Usage: sonara_archive_options_init, sonara_archive_create, any number of sonara_archive_add_*
 * calls, then sonara_archive_next until it answers false, then the summary and exit status,
 * then sonara_archive_destroy. One archive is driven from one thread (its workers are its own);
 * independent archives may run at once. Nothing is thrown; every text handed out is UTF-8
 * (paths excepted: they are the bytes given or found) and owned by the archive.
 */
#ifndef SONARA_ARCHIVE_H
#define SONARA_ARCHIVE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define SONARA_ARCHIVE_API __attribute__((visibility("default")))
#else
#define SONARA_ARCHIVE_API
#endif

/* Record formats. */
enum SonaraArchiveFormat {
    SONARA_ARCHIVE_TEXT = 0,  /* one readable line per file */
    SONARA_ARCHIVE_JSONL = 1, /* docs/results-schema.md */
    SONARA_ARCHIVE_CSV = 2    /* docs/results-schema.md; sonara_archive_header gives the header row */
};

/* Exit statuses, shared by every front end. */
enum SonaraArchiveExit {
    SONARA_ARCHIVE_EXIT_PASSED = 0,       /* every file passed */
    SONARA_ARCHIVE_EXIT_FAILED = 1,       /* some file failed a check (or --strict) */
    SONARA_ARCHIVE_EXIT_USAGE = 2,        /* usage or configuration error */
    SONARA_ARCHIVE_EXIT_NOT_CHECKED = 3,  /* some input could not be checked, or none was found */
    SONARA_ARCHIVE_EXIT_INTERRUPTED = 130,
    SONARA_ARCHIVE_EXIT_TERMINATED = 143
};

/* Answered by a call that could not have the memory it needed: the run can't go on (every later
 * call refuses, sonara_archive_next answers false, the exit status is
 * SONARA_ARCHIVE_EXIT_USAGE) and sonara_archive_error says where. */
#define SONARA_ARCHIVE_OUT_OF_MEMORY (-12)

#define SONARA_ARCHIVE_DEFAULT_MAX_SIZE ((uint64_t)4 << 30) /* 4 GiB */
#define SONARA_ARCHIVE_DEFAULT_MAX_CLIPPED 0.001

/* What a run does. Fill with sonara_archive_options_init, then change what differs. */
typedef struct SonaraArchiveOptions {
    uint32_t struct_size;            /* sizeof(SonaraArchiveOptions), set by options_init */
    const char *configuration;       /* a configuration file, or a folder of cv_configuration.json */
    const char *configuration_text;  /* or the configuration itself, used when configuration is null */
    int format;                      /* enum SonaraArchiveFormat */
    unsigned jobs;                   /* worker threads, one session each; 0: online processors.
                                        Capped at the number of files and at what the system gives */
    bool all;                        /* v_check_all instead of v_check */
    bool strict;                     /* add the strict verdict */
    bool decode;                     /* convert what is not integer PCM WAV; folders also walked for
                                        the decode extensions */
    bool segments;                   /* details carry each channel's speech segments */
    bool recurse;                    /* folders are walked into their subfolders (default true) */
    uint64_t max_size;               /* the largest file read whole (one to convert) and the largest
                                        WAV a conversion may make; larger: a record with an error.
                                        WAV files are read as they go, never bounded by it. At
                                        least 1; UINT64_MAX: no limit */
    double max_clipped;              /* --strict: the share of clipped samples a channel may have */
    /* Warnings (a skipped thread, nothing found): null writes "sonara: TEXT" to standard error. */
    void (*warn)(void *user, const char *text);
    void *warn_user;
    /* 0: the library's log lines go to libcommon's process-wide logger, as log_init set it.
       1 (debug) ... 5 (errors): each record keeps the lines its own check wrote, from this level
       on, in a "log" list (JSON Lines), and they are written nowhere else; 6: records keep an
       empty list and the lines are dropped. The lines are taken on the checking thread alone,
       so they are the same for any number of jobs. */
    int log_level;
    /* A results store (a SQLite file, made when missing; docs/store-schema.md): every record is
       kept there, and a file whose identity and settings are unchanged since its stored record
       is not opened: that record stands for it. Null: none. */
    const char *store;
    bool no_reuse; /* with a store: check every file again and store the records anew */
    /* Details also carry the measures from the noise floor on (levels, loudness, true peak,
       dropouts, silences, bandwidth, hum); several times slower than the check. Without it
       those fields are null. */
    bool measures;
    /* A policy (docs/policies.md): a JSON file (a name holding '/' or ending in .json) or a
       shipped preset's name ("prompts", "enrolment", "callcentre", "strict"), or the policy's
       JSON text itself (its first character past blanks is '{'). Each checked
       record gets policy.name, policy.passed and policy.reasons, and a file that fails it counts
       as failed; a rule on a measure turns measures on. A policy that can't be read or holds a
       refused rule makes sonara_archive_create a usage error naming it. Null: none. */
    const char *policy;
    /* Records carry the audio hash and fingerprint, and the run groups the same audio found again
       (duplicate.group, .kind, .score; README "Duplicates"). The grouping needs every record, so
       the first sonara_archive_next returns once every file is checked; records wait on a
       temporary file meanwhile. With a store, files it holds are matched too. */
    bool duplicates;
} SonaraArchiveOptions;

typedef struct SonaraArchive SonaraArchive;

/* One finished file, handed out in path order. Texts stay valid until the next call on the
 * archive. */
typedef struct SonaraArchiveRecord {
    size_t index;          /* position in path order, from 0 */
    size_t count;          /* files in the run */
    const char *path;      /* the path's bytes, NUL-terminated; null for bytes given without a name */
    const char *text;      /* the whole record in the run's format, ending with a newline */
    size_t text_size;
    int32_t state;         /* the session's state after the check; -1: not checked */
    bool checked;          /* false: the record carries an error instead of values */
    bool passed;           /* checked, passed by the library and, with strict or a policy, by its rules */
    double audio_seconds;  /* the header's duration when the header was read, else 0 */
} SonaraArchiveRecord;

/* The defaults: text, jobs 0, recurse, 4 GiB, max_clipped 0.001. */
SONARA_ARCHIVE_API void sonara_archive_options_init(SonaraArchiveOptions *options);

/* Creates an archive and its first session (further sessions come when the run starts).
 * SONARA_ARCHIVE_EXIT_PASSED (0) and *out; else SONARA_ARCHIVE_EXIT_USAGE with the reason in
 * error (a refused configuration, bad options), or SONARA_ARCHIVE_OUT_OF_MEMORY, and *out null. */
SONARA_ARCHIVE_API int sonara_archive_create(const SonaraArchiveOptions *options, SonaraArchive **out,
                                             char *error, size_t error_size);
/* Reads a policy (as SonaraArchiveOptions.policy takes it) as sonara_archive_create would,
 * without creating anything, so a front end can tell a refused policy from a refused
 * configuration: 0, with the policy's canonical JSON text (itself a policy that reads back as
 * this one, what a run's records are judged and stored under) in text when text is not null;
 * SONARA_ARCHIVE_EXIT_USAGE with the reason (naming the rule) in error, also when the text does
 * not fit in text_size bytes with its NUL. */
SONARA_ARCHIVE_API int sonara_archive_policy_check(const char *policy, char *text, size_t text_size, char *error,
                                                   size_t error_size);
/* Stops the workers, if running, and releases everything. Null is ignored. */
SONARA_ARCHIVE_API void sonara_archive_destroy(SonaraArchive *archive);

/* Sources, before the first sonara_archive_next. Each answers 0, or SONARA_ARCHIVE_EXIT_USAGE
 * (or SONARA_ARCHIVE_OUT_OF_MEMORY) with the reason in sonara_archive_error. A list's line or
 * entry longer than PATH_MAX bytes is refused, naming the list and the line. */
/* A file (checked whatever its name), a folder (walked for the format's extensions), or a list
 * file (a name ending in .txt, .lst or .list: one path a line, blank and '#' lines skipped). */
SONARA_ARCHIVE_API int sonara_archive_add_path(SonaraArchive *archive, const char *path);
/* The paths of a list file ("-": standard input): one a line, or NUL-separated. A NUL inside a
 * newline-separated list is refused, never merged into a path. */
SONARA_ARCHIVE_API int sonara_archive_add_list(SonaraArchive *archive, const char *list, bool nul_separated);
/* Exactly this file, not walked and not read as a list (the items of a batch); error non-null
 * makes it a record with that error, unchecked. */
SONARA_ARCHIVE_API int sonara_archive_add_item(SonaraArchive *archive, const char *path, const char *error);

/* A recording held in memory, checked on the same road as a file (probe, decoding within the
 * budget when the run decodes, check, strict rules, record). name is the record's path (copied;
 * null: the record's path is null); it is not opened, and sorts with nothing: in-memory items
 * come after the sorted paths, in the order they were added. The bytes are borrowed, never
 * copied: they must stay as they are until this item's record has been handed out by
 * sonara_archive_next (or the archive is destroyed). size 0 is an empty file (state 103). */
SONARA_ARCHIVE_API int sonara_archive_add_bytes(SonaraArchive *archive, const char *name, const void *data,
                                                size_t size);
/* Checks one recording held in memory at once, on the caller's thread and the archive's first
 * session, without starting a run (before the first sonara_archive_next; the summary does not
 * count it), and hands out its record as sonara_archive_next does (index 0, count 1). name and
 * the bytes as for sonara_archive_add_bytes, but the bytes are borrowed for this call only.
 * 0, or SONARA_ARCHIVE_EXIT_USAGE with the reason in sonara_archive_error. */
SONARA_ARCHIVE_API int sonara_archive_check_bytes(SonaraArchive *archive, const char *name, const void *data,
                                                  size_t size, SonaraArchiveRecord *record);
/* Checks one file at once as sonara_archive_check_bytes checks bytes, but on the file road (read
 * as a file is read: an integer PCM WAV a block at a time, anything else whole within max_size),
 * opened at path and recorded under name (null: the record's path is null), so a file with no
 * name of its own (an unlinked temporary file, opened by its /proc/self/fd link) gets the name a
 * caller gives it. Not looked up in or kept in the archive's store. 0, or
 * SONARA_ARCHIVE_EXIT_USAGE with the reason in sonara_archive_error. */
SONARA_ARCHIVE_API int sonara_archive_check_file(SonaraArchive *archive, const char *name, const char *path,
                                                 SonaraArchiveRecord *record);
/* Switches one configured check of every session of the archive on or off, by its property
 * name, as v_enable_property does; before the run starts. 0, or SONARA_ARCHIVE_EXIT_USAGE for an
 * unknown name or a started run. */
SONARA_ARCHIVE_API int sonara_archive_enable_property(SonaraArchive *archive, const char *name, bool enable);
/* Names the sound in the library's log lines of every session ("processing_sound_name"); before
 * the run starts. */
SONARA_ARCHIVE_API int sonara_archive_set_sound_name(SonaraArchive *archive, const char *name);

/* Resolves the sources into the sorted list of items (each path once). Called by the first
 * sonara_archive_next when not called before; calling it again does nothing. */
SONARA_ARCHIVE_API int sonara_archive_collect(SonaraArchive *archive);
SONARA_ARCHIVE_API size_t sonara_archive_count(const SonaraArchive *archive);
/* Item index of the collected list: its path, and its error (null when it is to be checked). */
SONARA_ARCHIVE_API const char *sonara_archive_item_path(const SonaraArchive *archive, size_t index);
SONARA_ARCHIVE_API const char *sonara_archive_item_error(const SonaraArchive *archive, size_t index);

/* What comes before the first record: the CSV header row, "" for the other formats. */
SONARA_ARCHIVE_API const char *sonara_archive_header(const SonaraArchive *archive);

/* Starts the workers on the first call and hands out the next record in path order. false at
 * the end, once the run was cancelled and the records in hand are finished or dropped, or when
 * the run could not go on (sonara_archive_failure tells). */
SONARA_ARCHIVE_API bool sonara_archive_next(SonaraArchive *archive, SonaraArchiveRecord *record);

/* The typed record: the values of the record sonara_archive_next (or sonara_archive_check_bytes)
 * handed out last, valid until the next call on the archive. Fields are named by their index in
 * the results schema's table (RECORD_FIELDS of the generated sonara_vocabulary.h and
 * python/sonara/_vocabulary.py), so a field added there is read here with no change to this
 * interface. */
enum SonaraArchiveValueKind {
    SONARA_ARCHIVE_VALUE_ABSENT = 0,  /* not part of this record (a strict field without strict rules) */
    SONARA_ARCHIVE_VALUE_NULL = 1,    /* part of it, not known (or a real that is not finite) */
    SONARA_ARCHIVE_VALUE_BOOL = 2,    /* integer 0 or 1 */
    SONARA_ARCHIVE_VALUE_INTEGER = 3, /* integer */
    SONARA_ARCHIVE_VALUE_COUNT = 4,   /* count */
    SONARA_ARCHIVE_VALUE_REAL = 5,    /* real, finite */
    SONARA_ARCHIVE_VALUE_TEXT = 6,    /* text, size bytes (UTF-8 but for paths), NUL-terminated */
    SONARA_ARCHIVE_VALUE_TEXTS = 7    /* size texts, read one by one with sonara_archive_record_text_item */
};

typedef struct SonaraArchiveValue {
    int32_t kind; /* enum SonaraArchiveValueKind */
    int64_t integer;
    uint64_t count;
    double real;
    const char *text;
    size_t size;
} SonaraArchiveValue;

/* One result slot of the record. */
typedef struct SonaraArchiveSlot {
    const char *name;
    bool enabled;
    int32_t state;          /* 0 not evaluated (value meaningless), 1 passed, 2 failed */
    double value;           /* may be NaN or infinite when evaluated */
    size_t channel_count;   /* signal_noise's per-channel values, when evaluated */
    const double *channels; /* channel_count values, or null */
} SonaraArchiveSlot;

/* Field field of the record (an index of the table's record fields); false when no record is
 * held or the index is past the table (the slots and details fields read SONARA_ARCHIVE_VALUE_ABSENT: use the calls
 * below). */
SONARA_ARCHIVE_API bool sonara_archive_record_field(const SonaraArchive *archive, size_t field,
                                                    SonaraArchiveValue *value);
/* Item item of a TEXTS field, as a TEXT value. */
SONARA_ARCHIVE_API bool sonara_archive_record_text_item(const SonaraArchive *archive, size_t field, size_t item,
                                                        SonaraArchiveValue *value);
/* The result slots, in chain order (none for an empty file or a file not checked). */
SONARA_ARCHIVE_API size_t sonara_archive_record_slot_count(const SonaraArchive *archive);
SONARA_ARCHIVE_API bool sonara_archive_record_slot(const SonaraArchive *archive, size_t slot,
                                                   SonaraArchiveSlot *out);
/* The per-channel evidence: false when the record has none (the samples were not decoded);
 * else the channel count, and whether speech segments were asked for. */
SONARA_ARCHIVE_API bool sonara_archive_record_details(const SonaraArchive *archive, size_t *channels,
                                                      bool *segments);
/* Evidence field field (an index of the table's detail fields) of channel channel. */
SONARA_ARCHIVE_API bool sonara_archive_record_detail(const SonaraArchive *archive, size_t channel, size_t field,
                                                     SonaraArchiveValue *value);
/* The speech segments of channel channel: false when it has none (not asked, or the detector
 * made no pass over it); else *count segments, and for index < *count the segment's seconds. */
SONARA_ARCHIVE_API bool sonara_archive_record_segment_count(const SonaraArchive *archive, size_t channel,
                                                            size_t *count);
SONARA_ARCHIVE_API bool sonara_archive_record_segment(const SonaraArchive *archive, size_t channel, size_t index,
                                                      double *start, double *end);
/* Which of count channels' values of evidence field field (an index of the table's detail fields)
 * is the worst, in the direction the table gives the field (highest, lowest or largest in
 * magnitude; the first of equally bad ones): true and *channel, or false when no value is a
 * number (REAL, COUNT or INTEGER). The CSV's worst_ columns are the worst channel's values; a
 * reader of stored records asks here rather than ranking them itself. */
SONARA_ARCHIVE_API bool sonara_archive_worst_channel(size_t field, const SonaraArchiveValue *values, size_t count,
                                                    size_t *channel);
/* Drawing one recording: the waveform envelope, the clipped runs and the speech segments of a
 * file, from the samples its check judges (libsonara's own decoding, after libsonara_convert's
 * conversion with decode), read a block at a time, so the memory taken grows with the buckets and
 * not with the file (a converted file is held as its check holds it). Independent of any archive;
 * safe on any number of threads. */
typedef struct SonaraArchiveDrawOptions {
    uint32_t struct_size;           /* sizeof(SonaraArchiveDrawOptions), set by draw_options_init */
    const char *configuration;      /* with configuration_text as in SonaraArchiveOptions: the
                                       segments come from a check (v_check_all) of the file with
                                       segments asked; both null: no check, no segments */
    const char *configuration_text;
    bool decode;                    /* as SonaraArchiveOptions.decode */
    uint32_t buckets;               /* 1 to 65,536; default 800 */
    uint64_t max_size;              /* as SonaraArchiveOptions.max_size (files converted) */
} SonaraArchiveDrawOptions;

typedef struct SonaraArchiveDrawing SonaraArchiveDrawing;

typedef struct SonaraArchiveDrawingInfo {
    uint32_t channels;
    uint32_t sample_rate;
    uint32_t bits_per_sample;  /* of the WAV judged (16 after a conversion) */
    uint32_t audio_format;     /* its format code: 1 PCM, 0xFFFE extensible, ... */
    uint64_t frames;           /* per channel */
    uint32_t buckets;          /* the buckets asked for, at most frames; 0 for no samples */
    bool converted;            /* decoded through libsonara_convert first */
    bool segments;             /* a check kept the detector's segments: drawing_segments answers */
} SonaraArchiveDrawingInfo;

/* The defaults: no configuration, no decoding, 800 buckets, 4 GiB. */
SONARA_ARCHIVE_API void sonara_archive_draw_options_init(SonaraArchiveDrawOptions *options);
/* Draws the file at path: SONARA_ARCHIVE_EXIT_PASSED (0) and *out (released with
 * sonara_archive_drawing_free); SONARA_ARCHIVE_EXIT_NOT_CHECKED (3) when the file can't be drawn,
 * SONARA_ARCHIVE_EXIT_USAGE (2) for bad options or a refused configuration, each with *out null
 * and the reason in error (UTF-8, cut to error_size bytes with its NUL). */
SONARA_ARCHIVE_API int sonara_archive_draw(const char *path, const SonaraArchiveDrawOptions *options,
                                           SonaraArchiveDrawing **out, char *error, size_t error_size);
/* As sonara_archive_draw, also keeping the decoded 16-bit samples (sonara_archive_drawing_audio)
 * when they take at most max_audio_bytes; 0 keeps none, as sonara_archive_draw. */
SONARA_ARCHIVE_API int sonara_archive_draw_with_audio(const char *path, const SonaraArchiveDrawOptions *options,
                                                      uint64_t max_audio_bytes, SonaraArchiveDrawing **out,
                                                      char *error, size_t error_size);
/* Null is ignored. */
SONARA_ARCHIVE_API void sonara_archive_drawing_free(SonaraArchiveDrawing *drawing);
SONARA_ARCHIVE_API void sonara_archive_drawing_info(const SonaraArchiveDrawing *drawing,
                                                    SonaraArchiveDrawingInfo *out);
/* Channel channel's buckets (info.buckets entries each, owned by the drawing): the smallest and
 * largest 16-bit sample, and the samples in clipped runs (runs of at least two equal samples of
 * magnitude 32,512 or more: the evidence's clipped_samples, counted where each sample lies). false
 * past the channels. */
SONARA_ARCHIVE_API bool sonara_archive_drawing_channel(const SonaraArchiveDrawing *drawing, uint32_t channel,
                                                       const int16_t **low, const int16_t **high,
                                                       const uint64_t **clipped);
/* Channel channel's speech segments: *count segments, bounds holding 2 * *count seconds (start,
 * end, ...), owned by the drawing. false when the check kept none for it (no configuration, or the
 * detector made no pass over it). */
SONARA_ARCHIVE_API bool sonara_archive_drawing_segments(const SonaraArchiveDrawing *drawing, uint32_t channel,
                                                        const double **bounds, size_t *count);
/* Channel channel's long-term spectrum, from the same samples (libsonara's v_long_term_power_reader:
 * 5 Hz bins under 400 Hz, then 50 Hz bands; a point's power is the mean per 5 Hz bin and 200 ms
 * frame, a full-scale sine reading 1 in its bin), of the frames the bandwidth is read from
 * (speech) and of those the hum is read from (noise), NaN with no such frame; with the channel's
 * noise floor, speech level, bandwidth and hum as the evidence measures them (NaN where not
 * measured). The arrays (point_count entries) are owned by the drawing. false past the channels,
 * or when the spectrum could not be had (a rate under 810 Hz has none: true with 0 points). */
typedef struct SonaraArchiveLongTermPower {
    uint32_t point_count;
    const double *hz;
    const double *speech;
    const double *noise;
    double noise_floor_dbfs, speech_level_dbfs, bandwidth_hz, hum_hz, hum_db;
} SonaraArchiveLongTermPower;
SONARA_ARCHIVE_API bool sonara_archive_drawing_long_term_power(const SonaraArchiveDrawing *drawing, uint32_t channel,
                                                              SonaraArchiveLongTermPower *out);
/* The decoded samples sonara_archive_draw_with_audio kept: true with *samples (info.frames × info.channels
 * 16-bit samples, interleaved, owned by the drawing) and *count (their number); false when none
 * were asked for or kept, with the reason in reason (cut to reason_size bytes with its NUL; "" when
 * none were asked for). */
SONARA_ARCHIVE_API bool sonara_archive_drawing_audio(const SonaraArchiveDrawing *drawing, const int16_t **samples,
                                                    uint64_t *count, char *reason, size_t reason_size);
/* sizeof(SonaraArchiveDrawOptions) and sizeof(SonaraArchiveDrawingInfo), for bindings. */
SONARA_ARCHIVE_API size_t sonara_archive_draw_options_size(void);
SONARA_ARCHIVE_API size_t sonara_archive_drawing_info_size(void);

/* Safe in a signal handler: no more work is handed out; signal (0, SIGINT or SIGTERM) chooses
 * the exit status. */
SONARA_ARCHIVE_API void sonara_archive_cancel(SonaraArchive *archive, int signal);

/* The worker threads the run uses (known once it has started). */
SONARA_ARCHIVE_API unsigned sonara_archive_jobs(const SonaraArchive *archive);
/* The closing figures of the records handed out so far: a paragraph for standard error, and
 * one JSON object (the --summary-json file). exit_status as sonara_archive_exit_status gives. */
SONARA_ARCHIVE_API const char *sonara_archive_summary_text(SonaraArchive *archive);
SONARA_ARCHIVE_API const char *sonara_archive_summary_json(SonaraArchive *archive, int exit_status);
/* 0, 1 or 3 from the records handed out (3 also when none was found); 130/143 after a cancel by
 * signal. output_failed (the caller could not write a record or the summary) makes it 3. */
SONARA_ARCHIVE_API int sonara_archive_exit_status(const SonaraArchive *archive, bool output_failed);

/* Where sonara_archive_store_results hands its texts: emit gets each and answers false to stop. */
typedef struct SonaraArchiveSink {
    bool (*emit)(void *user, const char *text, size_t size);
    void *user;
} SonaraArchiveSink;

/* What the results store at store holds, without touching the files: the latest record of every
 * path, in path order, in format (enum SonaraArchiveFormat; CSV's header row first, with the
 * strict and decoding columns); only those that fail (failing), or only those whose verdict
 * changed since changed_since (a run number, or a date "YYYY-MM-DD[ HH:MM[:SS]]", UTC; null:
 * every path). SONARA_ARCHIVE_EXIT_PASSED, or SONARA_ARCHIVE_EXIT_USAGE with the reason in error
 * (no store there, another layout, a bad date), or SONARA_ARCHIVE_EXIT_NOT_CHECKED when the sink
 * stopped. */
SONARA_ARCHIVE_API int sonara_archive_store_results(const char *store, int format, bool failing,
                                                    const char *changed_since, const SonaraArchiveSink *sink,
                                                    char *error, size_t error_size);

/* A results store written from records checked elsewhere (the Dask command's client keeps the
 * records its workers send): open begins a run row under the key archive's configuration and
 * options give (the key sonara_archive_create with a store would use), add keeps one record
 * (its JSON Lines text, with or without its newline, for the path's bytes; the file's identity
 * as stat gave it before the file was read, or has_identity false when unknown), close commits
 * what is pending and ends the run row with its closing figures, and releases the handle.
 * Nothing is reused through it. Each answers SONARA_ARCHIVE_EXIT_PASSED, or
 * SONARA_ARCHIVE_EXIT_USAGE with the reason in error (a store that can't be opened or written,
 * an unreadable record). close with finished false (a run cut short) commits what is pending but
 * leaves the run row unfinished, as a killed run leaves it. */
typedef struct SonaraArchiveStore SonaraArchiveStore;
SONARA_ARCHIVE_API int sonara_archive_store_open(const SonaraArchive *archive, const char *store,
                                                 SonaraArchiveStore **out, char *error, size_t error_size);
SONARA_ARCHIVE_API int sonara_archive_store_add(SonaraArchiveStore *store, const char *path, size_t path_size,
                                                const char *jsonl, size_t jsonl_size, bool has_identity,
                                                uint64_t device, uint64_t inode, uint64_t size, int64_t mtime_ns,
                                                int64_t ctime_ns, char *error, size_t error_size);
SONARA_ARCHIVE_API int sonara_archive_store_close(SonaraArchiveStore *store, bool finished, size_t files, size_t checked,
                                                  size_t failed, size_t not_checked, int exit_status,
                                                  char *error, size_t error_size);

/* The duplicates among records checked elsewhere (the Dask command's client gathers its workers'
 * records): the JSON Lines records in the file at records (one a line, in path order, as
 * sonara check -f jsonl --duplicates writes them, so each carries its audio_sha256 and
 * fingerprint), grouped with those the results store at store holds when store is not null, by
 * the engine's one rule (README "Duplicates"). Each record goes back through sink in the order
 * read, as a JSON Lines text with its group fields set (or cleared); *groups and *files (either
 * may be null) get the summary's counts. The records wait on a temporary file meanwhile, so
 * memory holds their identities only. SONARA_ARCHIVE_EXIT_PASSED; SONARA_ARCHIVE_EXIT_USAGE with
 * the reason in error (the file can't be read, a line is not a record of this schema, no store
 * there); SONARA_ARCHIVE_EXIT_NOT_CHECKED when the sink stopped; SONARA_ARCHIVE_OUT_OF_MEMORY. */
SONARA_ARCHIVE_API int sonara_archive_group_records(const char *records, const char *store,
                                                    const SonaraArchiveSink *sink, size_t *groups,
                                                    size_t *files, char *error, size_t error_size);

/* Files that appear whole (a summary, an export): written under a temporary name in the
 * target's folder and renamed over it, so a reader or a second run writing the same name never
 * sees a torn or mixed file. A link is followed; a target that is not a regular file, or lies
 * under /dev or /proc (/dev/stdout), is appended to directly. Each answers 0, or the errno of
 * the failure with its reason in error. */
typedef struct SonaraArchiveFile SonaraArchiveFile;
/* Makes the temporary file (so an unwritable folder shows before any work). */
SONARA_ARCHIVE_API int sonara_archive_file_open(const char *path, SonaraArchiveFile **out, char *error,
                                                size_t error_size);
/* Writes data, syncs it and renames it into place; releases file whatever the answer. */
SONARA_ARCHIVE_API int sonara_archive_file_commit(SonaraArchiveFile *file, const void *data, size_t size,
                                                  char *error, size_t error_size);
/* Releases file without writing: the temporary file is removed. Null is ignored. */
SONARA_ARCHIVE_API void sonara_archive_file_discard(SonaraArchiveFile *file);

/* 0, or SONARA_ARCHIVE_OUT_OF_MEMORY once a call ran out of memory and the run ended. */
SONARA_ARCHIVE_API int sonara_archive_failure(const SonaraArchive *archive);
/* The reason of the last failing call; "" when none. */
SONARA_ARCHIVE_API const char *sonara_archive_error(const SonaraArchive *archive);
/* The engine's version, "major.minor.patch" of the project. */
SONARA_ARCHIVE_API const char *sonara_archive_version(void);
/* The version text of one component, static, or null for an unknown name: "libsonara" (the
   checking library built with this engine), "vendor" (its version block's vendor text),
   "libsoxr" and "libsndfile" (as the loaded libraries report it: soxr_version(),
   sf_version_string()), "detector" (the voice-activity detector the build links). */
SONARA_ARCHIVE_API const char *sonara_archive_component_version(const char *component);
/* Option values as every front end reads them (the option table, modules/archive/options.json,
 * names which option takes which). A size: digits, optionally with K, M, G, T, P or E (1024-based;
 * KiB and KB read the same, any case), from 1 byte up to 16E; 16E (2^64) means no limit and gives
 * UINT64_MAX. A number: decimal digits (whole: no point or exponent) within [minimum, maximum].
 * true and *value (when non-null); false for anything else, *value untouched. */
SONARA_ARCHIVE_API bool sonara_archive_parse_size(const char *text, uint64_t *value);
SONARA_ARCHIVE_API bool sonara_archive_parse_number(const char *text, double minimum, double maximum, bool whole,
                                                    double *value);

/* The default configuration, for a front end given none: the first readable of the candidates,
 * or null. The candidates, in order: share/sonara/cv_configuration.json of the installation this
 * library belongs to (found relative to the library), then cv_configuration.json beside the
 * library (a build folder, bundled libraries). Static texts. */
SONARA_ARCHIVE_API const char *sonara_archive_default_configuration(void);
/* Candidate index in lookup order, null past the last: for a message that says what was tried. */
SONARA_ARCHIVE_API const char *sonara_archive_default_configuration_candidate(size_t index);

/* sizeof(SonaraArchiveOptions) and sizeof(SonaraArchiveRecord), for bindings that declare them. */
SONARA_ARCHIVE_API size_t sonara_archive_options_size(void);
SONARA_ARCHIVE_API size_t sonara_archive_record_size(void);
/* sizeof(SonaraArchiveValue) and sizeof(SonaraArchiveSlot), likewise. */
SONARA_ARCHIVE_API size_t sonara_archive_value_size(void);
SONARA_ARCHIVE_API size_t sonara_archive_slot_size(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* SONARA_ARCHIVE_H */
