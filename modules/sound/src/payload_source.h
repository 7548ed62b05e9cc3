// SPDX-License-Identifier: Apache-2.0
// Where the payload walk gets a channel's samples when the payload is not held in memory, or
// when they were decoded before (the whole-file measurements' records).
#pragma once

#include <cstdint>

class PayloadSource {
public:
    // The histogram the overload estimate counts channel's samples into: a sample v in bin
    // trunc(v - origin) of bins. false when they can't be counted: not all finite, or spread
    // wider than a histogram may be. Samples decoded from a payload are whole 16-bit values.
    virtual bool histogram_of(uint64_t channel, double *origin, uint64_t *bins) {
        (void)channel;
        *origin = -32768.0;
        *bins = 65536;
        return true;
    }

    // count samples of channel, from frame first on, into samples; from a payload, exactly as
    // decode_channel decodes them from the same bytes. A source that can't read fills zeros and
    // remembers why; its owner then discards the figures.
    virtual void decode(uint64_t channel, uint64_t first, uint64_t count, double *samples) = 0;

protected:
    ~PayloadSource() = default;
};
