// SPDX-License-Identifier: Apache-2.0
#include "strict.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "sonara.h"

namespace sonara_archive {
namespace {

// WAVE format codes: plain PCM, and the extensible form whose sub-format decides.
constexpr uint16_t FORMAT_PCM = 1;
constexpr uint16_t FORMAT_EXTENSIBLE = 0xFFFE;
constexpr double QUIET_PEAK_DBFS = -60.0;  // a channel this quiet holds no usable speech

// %.6g keeps six significant digits: 0.0123456789 becomes 0.0123457.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// Expected values come from the header's own fields. Bits round up to whole bytes: 24 bits gives 3
// and 12 gives 2. Two channels of 24 bits expect block align 6. Byte rate is expected as sample
// rate times the declared block align: 48000 × 6 = 288000. No reasons when the header has no
// format.
void header_reasons(const SonaraWavFormat &format, std::vector<std::string> &reasons) {
    if (!format.has_format) return;
    const uint64_t bytes_per_sample = (static_cast<uint64_t>(format.bits_per_sample) + 7) / 8;
    const uint64_t byte_rate = static_cast<uint64_t>(format.sample_rate) * format.block_align;
    const uint64_t block_align = static_cast<uint64_t>(format.channels) * bytes_per_sample;
    if (format.byte_rate != byte_rate) {
        reasons.push_back("header: byte rate " + std::to_string(format.byte_rate) + " != " +
                          std::to_string(byte_rate));
    }
    if (format.block_align != block_align) {
        reasons.push_back("header: block align " + std::to_string(format.block_align) + " != " +
                          std::to_string(block_align));
    }
    const bool pcm = format.format_code == FORMAT_PCM ||
                     (format.format_code == FORMAT_EXTENSIBLE && format.pcm_sub_format);
    if (!pcm) {
        reasons.push_back("header: format code " + std::to_string(format.format_code) + " is not integer PCM");
    }
}

void evidence_reasons(const Evidence &evidence, const StrictRules &rules, std::vector<std::string> &reasons) {
    for (size_t c = 0; c < evidence.channels.size(); ++c) {
        const ChannelEvidence &channel = evidence.channels[c];
        const std::string name = "channel " + std::to_string(c + 1);
        // The clipped share is taken per frame of that channel: 30 clipped in 10000 frames is
        // 0.003, reported when above max_clipped. It is skipped when clipping wasn't counted or
        // there are no frames.
        if (channel.clipped_samples.has_value() && channel.frames > 0) {
            const double share = static_cast<double>(channel.clipped_samples.value()) / static_cast<double>(channel.frames);
            if (share > rules.max_clipped) {
                reasons.push_back(name + ": " + std::to_string(channel.clipped_samples.value()) + " clipped samples (" +
                                  number(share) + " > " + number(rules.max_clipped) + ")");
            }
        }
        // A channel with no frames gets no peak verdict. A NaN peak is reported as silent, and a
        // peak below -60 dBFS as quiet.
        if (channel.frames == 0) continue;
        if (std::isnan(channel.peak_dbfs.value())) {
            reasons.push_back(name + ": silent");
        } else if (channel.peak_dbfs.value() < QUIET_PEAK_DBFS) {
            reasons.push_back(name + ": peak " + number(channel.peak_dbfs.value()) + " dBFS below -60 dBFS");
        }
    }
}

}  // namespace

// Slots with state 0 are skipped. A slot fails when its value or any per-channel value is NaN or
// infinite. Header, evidence and frame-count reasons follow in that order, and the file fails
// exactly when any reason exists.
StrictVerdict judge_strictly(const FileReport &report, const SonaraWavFormat *format, const StrictRules &rules) {
    StrictVerdict verdict;
    for (const SlotReport &slot : report.slots) {
        if (slot.state == 0) continue;
        bool finite = std::isfinite(slot.value);
        for (const double value : slot.channels) finite = finite && std::isfinite(value);
        if (!finite) verdict.reasons.push_back("not finite: " + slot.name);
    }
    if (format != nullptr) header_reasons(*format, verdict.reasons);
    if (report.evidence) evidence_reasons(*report.evidence, rules, verdict.reasons);
    if (report.declared_frames.has_value() && report.decoded_frames.has_value() &&
        report.declared_frames.value() != report.decoded_frames.value()) {
        verdict.reasons.push_back("decoded " + std::to_string(report.decoded_frames.value()) + " frames, header declares " +
                                  std::to_string(report.declared_frames.value()));
    }
    verdict.failed = !verdict.reasons.empty();
    return verdict;
}

}  // namespace sonara_archive
