// SPDX-License-Identifier: Apache-2.0
// The sound module of libsonara: the named whole-file functions over a file held in memory (the
// container walk, decoding, resampling and the measurements on a decoded record), and the
// module's log lines, which the streaming analysis writes through sound_log() wherever it runs.
// The work itself lives in the units below this one: wav_container (the walk), sample_decoding,
// resampler_feed, and payload_analysis with its passes (the measurements).
#pragma once

#include <cstdint>

#include "clipping_histogram.h"
#include "measurement_log.h"
#include "sample_decoding.h"
#include "wav_container.h"

// The module's log lines, for the streaming analysis and the checks that run it.
const MeasurementLog &sound_log();
// The same calls, writing no line.
const MeasurementLog &quiet_sound_log();

// Walks the RIFF chunks of content into head. false (one log line) when no usable header.
bool read_head(const unsigned char *content, uint64_t length, Head *head);
// read_head over a file of length bytes that bytes hands out: the same walk, fields and log
// lines. head->data stays null; data_offset gets where the payload starts. Also false, with no
// log line, as soon as bytes can't hand out a field.
bool read_head_from(HeadBytes &bytes, uint64_t length, Head *head, uint64_t *data_offset);
// read_head without its log lines; fmt_chunk gets the offset of the 'fmt ' chunk whose fields
// head holds (0: none was reached), reached_data whether the walk came to a 'data' chunk. Used
// to describe a file exactly as the check reads it; head->data stays null.
bool read_head_quietly(const unsigned char *content, uint64_t length, Head *head, uint64_t *fmt_chunk,
                       bool *reached_data);
// read_head_quietly over a file of length bytes that bytes hands out (head->data stays null).
// payload_offset, when given, gets where the payload starts.
bool read_head_quietly_from(HeadBytes &bytes, uint64_t length, Head *head, uint64_t *fmt_chunk,
                            bool *reached_data, uint64_t *payload_offset = nullptr);
// Copies every field but data and name, which become null.
void copy_head(Head *destination, const Head *source);

// Decodes the data chunk that head points at. Overwrites unpack without releasing it. false for
// block_align 0, a header out of proportion to its payload (logged), or exhausted memory.
bool read_unpack(const Head *head, Unpack *unpack);

// Seconds of detected voice in the channel with the most of it, at 8000 Hz.
double get_filtered_duration(Head *head, Unpack *unpack);
// Signal-to-noise of every channel in dB; new[]'d array that the caller delete[]s. Every
// element is -1.0 when the detector can't be used; null only when the array itself can't be
// allocated (one log line).
double *read_signal_noise(Head *head, Unpack *unpack);
// Clipping coefficient of one channel, 0 to 1: near 1 when clipped, and for short clean channels
// too (sparse histogram tails look alike). 1.0, logged, for samples that can't be counted.
double estimate_clipping_coefficient(const double *samples, unsigned long count);
// The smallest clipping coefficient of the channels.
double get_overloading_value(const Unpack *unpack);
// Signal-to-noise of the first channel after a pass through the resampler to 8000 Hz.
double get_telephony_border(const Head *head, const Unpack *unpack);
