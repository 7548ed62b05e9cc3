// SPDX-License-Identifier: Apache-2.0
#include "scripted_fvad.h"

#include <cstdlib>

#include "fvad.h"

namespace scripted_fvad {
// The shared script and record that every fvad_* call below reads or writes; reset() in the header
// restores both to their defaults.
Script script;
Seen seen;
}  // namespace scripted_fvad

using scripted_fvad::script;
using scripted_fvad::seen;

struct Fvad {
    size_t frames_seen;  // frames this instance has been handed
};

extern "C" Fvad *fvad_new(void) {
    // A refused creation counts nothing, so created minus freed still equals the instances handed
    // out.
    if (script.fail_creation) return nullptr;
    ++seen.created;
    return new Fvad{0};
}

extern "C" void fvad_free(Fvad *inst) {
    if (inst == nullptr) return;
    ++seen.freed;
    delete inst;
}

extern "C" int fvad_set_mode(Fvad *, int mode) {
    seen.mode = mode;
    return 0;
}

extern "C" int fvad_set_sample_rate(Fvad *, int sample_rate) {
    if (script.refuse_rate) return -1;
    seen.rate = sample_rate;
    return 0;
}

extern "C" int fvad_process(Fvad *inst, const int16_t *frame, size_t length) {
    // The index is taken before the increment, so the first frame is 0 as failing_frames counts
    // it. The frame is recorded even when it then fails.
    const size_t index = inst->frames_seen++;
    seen.frames.emplace_back(frame, frame + length);
    if (script.failing_frames.count(index) != 0) return -1;
    for (size_t i = 0; i < length; ++i) {
        // std::abs promotes the int16_t to int, so -32768 gives 32768 and counts as voice for any
        // threshold.
        if (std::abs(frame[i]) >= script.voice_threshold) return 1;
    }
    return 0;
}
