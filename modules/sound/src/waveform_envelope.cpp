// SPDX-License-Identifier: Apache-2.0
#include "waveform_envelope.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

namespace {

// Used by the destructor and v_free_envelope: frees the three arrays, then the struct; null
// pointers are no-ops for delete.
void free_arrays(SonaraEnvelope *envelope) {
    if (envelope == nullptr) return;
    delete[] envelope->low;
    delete[] envelope->high;
    delete[] envelope->clipped;
    delete envelope;
}

}  // namespace

WaveformEnvelope::~WaveformEnvelope() { free_arrays(envelope_); }

// Bucket b starts at frame b * frames / bucket_count, rounded down: 10 frames in 4 buckets start
// at 0, 2, 5, 7, and bucket_start(4) is 10.
uint64_t WaveformEnvelope::bucket_start(uint64_t bucket) const {
    // bucket <= 2^16 and frames < 2^32: the product fits.
    return bucket * envelope_->frames / envelope_->bucket_count;
}

bool WaveformEnvelope::begin(const Head &head) {
    const uint64_t frames = head.data_size / head.block_align;
    // No more buckets than frames, so each bucket holds at least one frame: 1000 asked of 300
    // frames gives 300 buckets.
    const uint64_t buckets = std::min<uint64_t>(buckets_asked_, frames);
    const uint64_t cells = buckets * head.channels;
    if (cells > SONARA_ENVELOPE_MAX_CELLS) {
        reason_ = std::to_string(head.channels) + " channels of " + std::to_string(buckets) +
                  " buckets: more than the " + std::to_string(SONARA_ENVELOPE_MAX_CELLS) +
                  " an envelope holds";
        return false;
    }
    envelope_ = new (std::nothrow) SonaraEnvelope{};
    if (envelope_ == nullptr) {
        reason_ = "not enough memory for the envelope";
        return false;
    }
    // Cells are zero when there are no frames or no channels; one element is still allocated.
    const uint64_t room = cells == 0 ? 1 : cells;
    low_ = new (std::nothrow) int16_t[room];
    // Each array goes into the envelope as soon as it is made, so on a later failure the
    // destructor frees it.
    envelope_->low = low_;
    high_ = new (std::nothrow) int16_t[room];
    envelope_->high = high_;
    clipped_ = new (std::nothrow) uint64_t[room]();
    envelope_->clipped = clipped_;
    if (low_ == nullptr || high_ == nullptr || clipped_ == nullptr) {
        reason_ = "not enough memory for the envelope";
        return false;
    }
    // Low starts at the largest value and high at the smallest, so a bucket's first sample
    // replaces both.
    std::fill(low_, low_ + room, std::numeric_limits<int16_t>::max());
    std::fill(high_, high_ + room, std::numeric_limits<int16_t>::min());
    envelope_->channel_count = head.channels;
    envelope_->bits_per_sample = head.bits_per_sample;
    envelope_->audio_format = static_cast<uint16_t>(head.audio_format);
    envelope_->sample_rate = head.sample_rate;
    envelope_->frames = frames;
    envelope_->bucket_count = static_cast<uint32_t>(buckets);
    return true;
}

void WaveformEnvelope::start_channel(uint64_t channel) {
    channel_ = channel;
    position_ = 0;
    bucket_ = 0;
    bucket_end_ = bucket_start(1);
    // The evidence starts anew for each channel, so no clipped run carries over from the previous
    // channel.
    evidence_ = ChannelEvidence{};
}

void WaveformEnvelope::add(uint64_t channel, const double *samples, uint64_t count) {
    if (envelope_ == nullptr || envelope_->bucket_count == 0) return;
    // channel_ starts at UINT64_MAX, so the first call always starts a channel; any change of
    // channel restarts at frame 0.
    if (channel != channel_) start_channel(channel);
    while (count > 0 && bucket_ < envelope_->bucket_count) {
        // Splits the batch at bucket ends: with 10 frames in 4 buckets, 6 samples from frame 0 go
        // 2, 3 and 1 into buckets 0, 1 and 2.
        const uint64_t part = std::min(count, bucket_end_ - position_);
        add_to_bucket(samples, part);
        samples += part;
        count -= part;
        position_ += part;
        if (position_ == bucket_end_) {
            ++bucket_;
            bucket_end_ = bucket_start(bucket_ + 1);
        }
    }
}

void WaveformEnvelope::add_to_bucket(const double *samples, uint64_t count) {
    // Cells run channel by channel: with 4 buckets, channel 1's bucket 2 is cell 6.
    const uint64_t cell = channel_ * envelope_->bucket_count + bucket_;
    int16_t low = low_[cell];
    int16_t high = high_[cell];
    for (uint64_t i = 0; i < count; ++i) {
        // Decoded samples are whole 16-bit values.
        const auto x = static_cast<int16_t>(samples[i]);
        low = std::min(low, x);
        high = std::max(high, x);
    }
    low_[cell] = low;
    high_[cell] = high;

    // clipped_samples is a running total for the channel, so the difference across each add is
    // this call's share.
    uint64_t before = evidence_.clipped_samples();
    // position_ is still this part's first frame, as add advances it only afterwards; bucket 0 has
    // no earlier cell.
    if (position_ == bucket_start(bucket_) && bucket_ > 0) {
        // A run's first sample is counted when the second joins it: a run that crosses into this
        // bucket counts its sample before the boundary here, where it belongs to the last bucket.
        evidence_.add(samples, 1);
        const uint64_t joined = evidence_.clipped_samples() - before;
        // A rise of two means this first sample joined a run begun by the previous bucket's last
        // sample, so each of the two cells gets one.
        if (joined == 2) {
            ++clipped_[cell - 1];
            ++clipped_[cell];
        } else {
            clipped_[cell] += joined;
        }
        before = evidence_.clipped_samples();
        ++samples;
        --count;
    }
    evidence_.add(samples, count);
    clipped_[cell] += evidence_.clipped_samples() - before;
}

SonaraEnvelope *WaveformEnvelope::release() {
    SonaraEnvelope *envelope = envelope_;
    envelope_ = nullptr;
    return envelope;
}

extern "C" {

bool v_envelope_reader(SonaraReader *reader, uint32_t buckets, SonaraEnvelope **out, char *error,
                       size_t error_size) {
    // Set first, so every failed call leaves the caller no envelope.
    if (out != nullptr) *out = nullptr;
    try {
        if (reader == nullptr || reader->read_at == nullptr || out == nullptr) {
            if (reader != nullptr) reader->error = EINVAL;
            put_walk_error(error, error_size, "no reader or no place for the envelope");
            return false;
        }
        if (buckets == 0 || buckets > SONARA_ENVELOPE_MAX_BUCKETS) {
            put_walk_error(error, error_size, "buckets must be 1 to " + std::to_string(SONARA_ENVELOPE_MAX_BUCKETS));
            return false;
        }
        WaveformEnvelope envelope(buckets);
        uint64_t failed_at = 0;
        const SampleWalk outcome = walk_reader_samples(reader, envelope, &failed_at);
        if (outcome != SampleWalk::done) {
            // On failure the envelope's destructor frees whatever begin had allocated.
            put_walk_error(error, error_size, sample_walk_error(outcome, *reader, failed_at, envelope.reason(), "the envelope"));
            return false;
        }
        *out = envelope.release();
        return true;
    } catch (...) {
        // A reason text that could not be built: exhausted memory.
        put_walk_error(error, error_size, "not enough memory for the envelope");
        return false;
    }
}

void v_free_envelope(SonaraEnvelope *envelope) { free_arrays(envelope); }

}  // extern "C"
