// SPDX-License-Identifier: Apache-2.0
// A walk over the decoded samples of a file read as it goes, for callers that need the samples a
// check judges without a check: the reader-based check's own header walk and decoding, channel
// after channel, a block at a time.
#pragma once

#include <cstdint>
#include <string>

#include "sonara.h"
#include "sound.h"

// What the walk hands the samples to.
class SampleConsumer {
public:
    // The header the check reads; false ends the walk (the consumer keeps its reason).
    virtual bool begin(const Head &head) = 0;
    // The next count samples of channel, in frame order; each channel whole before the next.
    virtual void add(uint64_t channel, const double *samples, uint64_t count) = 0;

protected:
    ~SampleConsumer() = default;
};

enum class SampleWalk {
    done,
    no_header,       // the check's header walk refuses the file (logged)
    not_decodable,   // the check would not decode its samples (logged)
    refused,         // the consumer's begin said no
    read_failed,     // reader->error says why; failed_at where
    out_of_memory,
};

// Walks every sample of the file reader serves, as v_check_reader decodes them. reader->error is
// set as v_check_reader sets it.
SampleWalk walk_reader_samples(SonaraReader *reader, SampleConsumer &consumer, uint64_t *failed_at);

// What a walk that ended with outcome says to its caller; refused is the consumer's reason,
// what names what could not be had ("the envelope").
// Copies text into a caller's error buffer of error_size bytes, cut to fit and NUL-terminated;
// a null or empty buffer is left alone.
void put_walk_error(char *error, size_t error_size, const std::string &text);

std::string sample_walk_error(SampleWalk outcome, const SonaraReader &reader, uint64_t failed_at,
                              const std::string &refused, const char *what);
