// SPDX-License-Identifier: Apache-2.0
// Where one channel's speech begins and ends, and the dropouts inside it: runs of one repeated
// sample value (exact digital zero included) of at least 10 ms between the first and the last
// speech frame the detector decides. The detector's decisions reach this unit later than the
// samples they cover (the resampler holds some back), so runs wait in a short queue until the
// decisions pass them; only counts stay once they have, so memory does not grow with length.
#pragma once

#include <cstdint>

class SpeechGaps {
public:
    static constexpr double shortest_dropout_seconds = 0.010;

    void start(uint32_t sample_rate);
    void add(const double *samples, uint64_t count);
    // One classified detector frame, [start, end) in seconds.
    void decision(double start, double end, bool speech);
    // No more samples: a run still open ends here.
    void finish();

    // NaN when the detector made no decision for the channel; 0 dropouts with no speech.
    double dropouts() const;
    double dropout_seconds() const;
    // NaN without speech (or without decisions). The trailing silence ends with the last frame
    // the detector classified: the samples after it, too few for a frame, are left out.
    double leading_silence_seconds() const;
    double trailing_silence_seconds() const;

private:
    struct Run {
        double start, end;
    };
    // Runs of at least 10 ms: 2.56 s of them, more than the decisions lag on any but a
    // contrived recording; past it the oldest is judged on the decisions so far.
    static constexpr int queue_room = 256;

    // The samples from..to of the block add sees, one by one.
    void add_each(const double *samples, uint64_t from, uint64_t to);
    // The run from run_start_ ends just before sample end_position.
    void close_run(uint64_t end_position);
    // Runs that end before limit leave the queue: into the pending tally once speech began.
    void pass_runs(double limit);

    uint32_t rate_ = 0;
    uint64_t shortest_run_ = 0;  // samples: half of shortest_dropout_seconds
    uint64_t position_ = 0;
    uint64_t run_start_ = 0;
    double run_value_ = 0.0;
    bool decided_ = false;
    bool spoke_ = false;
    double first_speech_ = 0.0;
    double last_speech_end_ = 0.0;
    double last_decided_end_ = 0.0;
    uint64_t counted_ = 0;   // runs between speech frames
    double counted_seconds_ = 0.0;
    uint64_t pending_ = 0;   // runs after the last speech frame so far
    double pending_seconds_ = 0.0;
    Run queue_[queue_room] = {};
    int queue_first_ = 0;
    int queue_count_ = 0;
};
