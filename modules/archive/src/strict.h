// SPDX-License-Identifier: Apache-2.0
// The strict rules: what the library's verdict lets through, found from the values, the header
// the library itself reads, the evidence and the decoding.
#pragma once

#include <cstddef>

#include "record.h"
#include "sonara.h"

namespace sonara_archive {

struct StrictRules {
    double max_clipped = 0.001;  // share of a channel's samples that may be clipped
};

// Reasons, each once, in this order: every evaluated slot (or signal-to-noise channel) whose
// value is not finite; a byte rate or block align that disagrees with the other fields; a format
// code that is not integer PCM; clipped or silent channels; a decoded length that differs from
// the one the source's header declares. format is the header of the WAV that was judged, as
// v_read_format or v_read_format_reader read it; null when it could not be read.
StrictVerdict judge_strictly(const FileReport &report, const SonaraWavFormat *format, const StrictRules &rules);

}  // namespace sonara_archive
