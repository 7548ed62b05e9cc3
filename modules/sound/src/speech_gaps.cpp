// SPDX-License-Identifier: Apache-2.0
#include "speech_gaps.h"

#include "sample_scan.h"

#include <bit>
#include <limits>

namespace {

constexpr double not_measured = std::numeric_limits<double>::quiet_NaN();

}  // namespace

void SpeechGaps::start(uint32_t sample_rate) {
    *this = SpeechGaps();
    rate_ = sample_rate;
    run_value_ = std::numeric_limits<double>::quiet_NaN();
    // close_run decides exactly; this only keeps shorter runs from reaching it.
    shortest_run_ = static_cast<uint64_t>(shortest_dropout_seconds * sample_rate / 2.0);
}

void SpeechGaps::add(const double *samples, uint64_t count) {
    if (rate_ == 0 || count == 0) return;
    add_each(samples, 0, 1);
    uint64_t i = 1;
    // A group of samples is looked at only where a value changes: a run shorter than the group
    // lies between its first and last change and can't be a dropout, so only the run the first
    // change ends is judged, and the run the last change opens carried on. That needs a shortest
    // run longer than the group.
    constexpr uint32_t group = 32;
    if (shortest_run_ > group) {
        for (; i + group <= count; i += group) {
            const uint32_t changes = changes_from_the_last(samples + i, group);
            if (changes == 0) continue;  // the run goes on
            const uint64_t first = i + static_cast<uint64_t>(std::countr_zero(changes));
            const uint64_t last = i + (group - 1 - static_cast<uint64_t>(std::countl_zero(changes)));
            add_each(samples, first, first + 1);
            run_start_ = position_ + last;
            run_value_ = samples[last];
        }
    }
    add_each(samples, i, count);
    position_ += count;
}

void SpeechGaps::add_each(const double *samples, uint64_t from, uint64_t to) {
    for (uint64_t i = from; i < to; ++i) {
        // Most runs are a sample or two long: only one that could be a dropout is looked at.
        // run_value_ starts as NaN, which no sample equals, so the first sample opens a run.
        if (samples[i] != run_value_) {
            const uint64_t at = position_ + i;
            if (at - run_start_ >= shortest_run_) close_run(at);
            run_start_ = at;
            run_value_ = samples[i];
        }
    }
}

void SpeechGaps::close_run(uint64_t end_position) {
    if (end_position == run_start_) return;
    const double start = static_cast<double>(run_start_) / rate_;
    const double end = static_cast<double>(end_position) / rate_;
    // A half sample's slack: 10 ms is a whole count of samples only at some rates.
    if (end - start + 0.5 / rate_ < shortest_dropout_seconds) return;
    if (queue_count_ == queue_room) {
        // Decisions lag by far less than this; should they not, the oldest run is judged on
        // what is known.
        pass_runs(queue_[queue_first_].end + 1.0 / rate_);
    }
    queue_[(queue_first_ + queue_count_) % queue_room] = {start, end};
    ++queue_count_;
}

void SpeechGaps::pass_runs(double limit) {
    while (queue_count_ != 0 && queue_[queue_first_].end <= limit) {
        const Run &run = queue_[queue_first_];
        if (spoke_ && run.start >= first_speech_) {
            ++pending_;
            pending_seconds_ += run.end - run.start;
        }
        queue_first_ = (queue_first_ + 1) % queue_room;
        --queue_count_;
    }
}

void SpeechGaps::decision(double start, double end, bool speech) {
    decided_ = true;
    if (speech) {
        if (!spoke_) {
            spoke_ = true;
            first_speech_ = start;
        }
        pass_runs(end);
        counted_ += pending_;
        counted_seconds_ += pending_seconds_;
        pending_ = 0;
        pending_seconds_ = 0.0;
        last_speech_end_ = end;
    } else {
        pass_runs(start);
    }
    last_decided_end_ = end;
}

void SpeechGaps::finish() { close_run(position_); }

double SpeechGaps::dropouts() const {
    return decided_ ? static_cast<double>(counted_) : not_measured;
}

double SpeechGaps::dropout_seconds() const { return decided_ ? counted_seconds_ : not_measured; }

double SpeechGaps::leading_silence_seconds() const { return spoke_ ? first_speech_ : not_measured; }

double SpeechGaps::trailing_silence_seconds() const {
    if (!spoke_) return not_measured;
    return last_decided_end_ - last_speech_end_;
}
