// SPDX-License-Identifier: Apache-2.0
// The details a session keeps of its last check (v_set_details, v_details_session): the
// accumulators the payload walk feeds, and the records handed to the caller afterwards.
#pragma once

#include <cstdint>
#include <memory>

#include "channel_evidence.h"
#include "channel_measures.h"
#include "sonara.h"

class PayloadAnalysis;

class CheckDetails {
public:
    static constexpr unsigned known_flags =
        SONARA_DETAILS_EVIDENCE | SONARA_DETAILS_SEGMENTS | SONARA_DETAILS_ALWAYS | SONARA_DETAILS_MEASURES;

    // false for flags outside known_flags. Takes effect from the next check.
    bool set_flags(unsigned flags);

    // Evidence is asked even of a check that stops before the samples.
    bool always() const { return kept_ && (flags_ & SONARA_DETAILS_ALWAYS) != 0; }

    // Forgets the last check's details. A check started while details are asked keeps them,
    // unmeasured until finish.
    void start_check();
    // The walk of a check is about to decode channels: true when it should feed the
    // accumulators, false when details are not asked or their memory can't be had (logged, and
    // the check keeps none).
    bool prepare(uint64_t channels, uint32_t sample_rate);
    ChannelEvidence *evidence() { return evidence_.get(); }
    SpeechSegments *segments() { return segments_.get(); }
    // Null unless SONARA_DETAILS_MEASURES was asked: the walk then feeds no measure.
    ChannelMeasures *measures() { return measures_.get(); }
    // After the walk: the records of every channel, speech from analysis.
    void finish(const PayloadAnalysis &analysis);
    // The check ended without finishing its walk: nothing measured.
    void abandon();
    // The per-channel signal-to-noise values the check stored in its slot, kept as numbers so
    // that nobody reads them back from the slot's text.
    void keep_signal_noise(const double *values, int count);

    // The caller's sample hook, fed by the evidence walk; null when none is set.
    void set_hook(const SonaraSampleHook *hook) {
        hook_ = hook != nullptr && hook->samples != nullptr ? *hook : SonaraSampleHook{};
    }
    const SonaraSampleHook *hook() const { return hook_.samples != nullptr ? &hook_ : nullptr; }

    // The last check's details; null when it kept none.
    const SonaraDetails *answer() const { return kept_ ? &answer_ : nullptr; }

private:
    void drop(bool keep);

    unsigned flags_ = 0;
    SonaraSampleHook hook_{};
    bool kept_ = false;
    SonaraDetails answer_{false, 0, nullptr, nullptr, 0};
    uint64_t channels_ = 0;
    std::unique_ptr<ChannelEvidence[]> evidence_;
    std::unique_ptr<SpeechSegments[]> segments_;
    std::unique_ptr<ChannelMeasures[]> measures_;
    std::unique_ptr<SonaraChannelDetails[]> records_;
    std::unique_ptr<double[]> signal_noise_;
};
