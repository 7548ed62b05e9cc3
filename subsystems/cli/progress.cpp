// SPDX-License-Identifier: Apache-2.0
#include "progress.h"

#include <cstdio>

namespace sonara_cli {

Progress::Progress(bool enabled, size_t total)
    : enabled_(enabled), total_(total), start_(std::chrono::steady_clock::now()), last_draw_(start_) {}

void Progress::update(size_t done, double audio_seconds) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // Redraws at most every 200 ms, except for the last file; last_draw_ starts at start_, so the
    // first redraw waits too.
    if (done < total_ && now - last_draw_ < std::chrono::milliseconds(200)) return;
    last_draw_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double rate = elapsed > 0.0 ? static_cast<double>(done) / elapsed : 0.0;
    // Files left over the file rate: 30 files in 10 s is 3 files/s, so 90 files left take 30 s,
    // drawn as 00:30.
    const double left = rate > 0.0 ? static_cast<double>(total_ - done) / rate : 0.0;
    // \r and ESC[K rewrite the same line from its start.
    std::fprintf(stderr, "\r\033[K%zu/%zu files, %.2f audio h, %.1f files/s, %02d:%02d left", done,
                 total_, audio_seconds / 3600.0, rate, static_cast<int>(left) / 60,
                 static_cast<int>(left) % 60);
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::finish() {
    // Nothing is cleared when no line was drawn, so a disabled progress writes nothing.
    if (!drawn_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
}

}  // namespace sonara_cli
