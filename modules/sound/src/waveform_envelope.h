// SPDX-License-Identifier: Apache-2.0
// The envelope a recording is drawn from: per channel and bucket of frames, the smallest and
// largest sample and the samples in clipped runs, fed channel after channel as the samples are
// decoded. The clipped runs are the evidence's own (ChannelEvidence), not a second rule.
#pragma once

#include <cstdint>
#include <string>

#include "channel_evidence.h"
#include "sample_walk.h"
#include "sonara.h"

class WaveformEnvelope final : public SampleConsumer {
public:
    // buckets: 1 to SONARA_ENVELOPE_MAX_BUCKETS (checked by the caller).
    explicit WaveformEnvelope(uint32_t buckets) : buckets_asked_(buckets) {}
    ~WaveformEnvelope();
    WaveformEnvelope(const WaveformEnvelope &) = delete;
    WaveformEnvelope &operator=(const WaveformEnvelope &) = delete;

    // Allocates the buckets; false (reason() says why) past SONARA_ENVELOPE_MAX_CELLS or out of
    // memory.
    bool begin(const Head &head) override;
    void add(uint64_t channel, const double *samples, uint64_t count) override;

    const std::string &reason() const { return reason_; }
    // The finished envelope, the caller's from then on (v_free_envelope); null before begin.
    SonaraEnvelope *release();

private:
    uint64_t bucket_start(uint64_t bucket) const;
    // Starts channel's walk from its first frame.
    void start_channel(uint64_t channel);
    // count samples that all lie in the current bucket.
    void add_to_bucket(const double *samples, uint64_t count);

    uint32_t buckets_asked_;
    SonaraEnvelope *envelope_ = nullptr;
    int16_t *low_ = nullptr;
    int16_t *high_ = nullptr;
    uint64_t *clipped_ = nullptr;
    std::string reason_;

    uint64_t channel_ = UINT64_MAX;
    uint64_t position_ = 0;  // the channel's next frame
    uint64_t bucket_ = 0;    // the bucket that frame lies in
    uint64_t bucket_end_ = 0;
    ChannelEvidence evidence_;
};
