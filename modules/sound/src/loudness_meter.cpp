// SPDX-License-Identifier: Apache-2.0
#include "loudness_meter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

constexpr double not_measured = std::numeric_limits<double>::quiet_NaN();
constexpr double pi = 3.14159265358979323846;
constexpr double full_scale_power = 32768.0 * 32768.0;

double loudness_of(double energy) { return -0.691 + 10.0 * std::log10(energy); }

// The loudness at the centre of bin.
double bin_loudness(int bin) {
    return LoudnessMeter::absolute_gate_lufs + (bin + 0.5) * LoudnessMeter::bin_lu;
}

// A state this small (on the 16-bit scale) is no signal; clearing it keeps the filter out of
// subnormal numbers, which are slow, after a recording falls silent.
constexpr double negligible_state = 1e-20;

#if defined(__SSE2__)
// The K filter two samples at a time: the second output of each stage is written out in terms of
// the outputs before the pair, so a pair waits on one multiply-add where one sample after the
// other would wait on two. Each stage's input v gives
//   out[n]   = v[n]             - a1 out[n-1] - a2 out[n-2]
//   out[n+1] = v[n+1] - a1 v[n] + (a1² - a2) out[n-1] + a1 a2 out[n-2].
// Math::madd(a, b, c) is a·b + c, fused where the processor has FMA.
template <class Math>
inline double filter_pairs_with(const KSection &s, const KSection &h, KState &z, const double *x,
                                uint64_t pairs) {
    auto pair = [](double low, double high) { return _mm_set_pd(high, low); };
    const __m128d b0 = _mm_set1_pd(s.b0), b1 = _mm_set1_pd(s.b1), b2 = _mm_set1_pd(s.b2);
    const __m128d shelf_v = pair(0.0, -s.a1);
    const __m128d shelf_1 = pair(-s.a1, s.a1 * s.a1 - s.a2);
    const __m128d shelf_2 = pair(-s.a2, s.a1 * s.a2);
    const __m128d high_v = pair(0.0, -h.a1);
    const __m128d high_1 = pair(-h.a1, h.a1 * h.a1 - h.a2);
    const __m128d high_2 = pair(-h.a2, h.a1 * h.a2);
    const __m128d minus_two = _mm_set1_pd(-2.0);
    // Each register holds (value[n-2], value[n-1]) before a pair, (value[n], value[n+1]) after.
    __m128d x_last = pair(z.x2, z.x1);
    __m128d f_last = pair(0.0, z.f1);
    __m128d m_last = pair(z.m2, z.m1);
    __m128d g_last = pair(0.0, z.g1);
    __m128d y_last = pair(z.y2, z.y1);
    __m128d sum = _mm_setzero_pd();
    for (uint64_t p = 0; p < pairs; ++p) {
        const __m128d xs = _mm_loadu_pd(x + 2 * p);
        const __m128d x_before = _mm_shuffle_pd(x_last, xs, 1);  // (x[n-1], x[n])
        const __m128d f = Math::madd(b2, x_last, Math::madd(b1, x_before, _mm_mul_pd(b0, xs)));
        const __m128d f_in = Math::madd(shelf_v, _mm_shuffle_pd(f_last, f, 1), f);
        const __m128d m = Math::madd(shelf_1, _mm_unpackhi_pd(m_last, m_last),
                                     Math::madd(shelf_2, _mm_unpacklo_pd(m_last, m_last), f_in));
        const __m128d g = Math::madd(minus_two, _mm_shuffle_pd(m_last, m, 1), _mm_add_pd(m, m_last));
        const __m128d g_in = Math::madd(high_v, _mm_shuffle_pd(g_last, g, 1), g);
        const __m128d y = Math::madd(high_1, _mm_unpackhi_pd(y_last, y_last),
                                     Math::madd(high_2, _mm_unpacklo_pd(y_last, y_last), g_in));
        sum = Math::madd(y, y, sum);
        x_last = xs;
        f_last = f;
        m_last = m;
        g_last = g;
        y_last = y;
    }
    double lanes[2];
    _mm_storeu_pd(lanes, x_last);
    z.x2 = lanes[0], z.x1 = lanes[1];
    _mm_storeu_pd(lanes, f_last);
    z.f1 = lanes[1];
    _mm_storeu_pd(lanes, m_last);
    z.m2 = lanes[0], z.m1 = lanes[1];
    _mm_storeu_pd(lanes, g_last);
    z.g1 = lanes[1];
    _mm_storeu_pd(lanes, y_last);
    z.y2 = lanes[0], z.y1 = lanes[1];
    _mm_storeu_pd(lanes, sum);
    return lanes[0] + lanes[1];
}

struct PlainMath {
    static __m128d madd(__m128d a, __m128d b, __m128d c) { return _mm_add_pd(_mm_mul_pd(a, b), c); }
};

double filter_pairs_plain(const KSection &s, const KSection &h, KState &z, const double *x, uint64_t pairs) {
    return filter_pairs_with<PlainMath>(s, h, z, x, pairs);
}

#if defined(__x86_64__) || defined(__i386__)
struct FusedMath {
    [[gnu::target("fma")]] static __m128d madd(__m128d a, __m128d b, __m128d c) { return _mm_fmadd_pd(a, b, c); }
};

// Built for processors with FMA, called only where __builtin_cpu_supports says so.
[[gnu::target("fma"), gnu::flatten]] double filter_pairs_fused(const KSection &s, const KSection &h, KState &z,
                                                               const double *x, uint64_t pairs) {
    return filter_pairs_with<FusedMath>(s, h, z, x, pairs);
}
#endif
#endif

#if defined(__x86_64__) || defined(__i386__)
// The K filter four samples at a time (AVX2 and FMA). For a section with input v and output
// out, the four outputs from n on are v[n..n+3] through the section's impulse response r, plus
// its responses p and q to the two outputs before them:
//   out[n+j] = sum over i <= j of r[i] v[n+j-i]  +  p[j] out[n-1]  +  q[j] out[n-2].
// Each stage's input is itself a three-tap sum of the stage's own input (b0, b1, b2), so the
// first part is one sum over the stage input u shifted by s = 0..5 places, with coefficients
// c[s][j] (the terms of r * b that land in lane j, zero where they would reach before n - 2):
//   out[n+j] = sum over s of c[s][j] u[n+j-s]  +  p[j] out[n-1]  +  q[j] out[n-2].
// The shelf's input is the caller's samples, read shifted straight from memory; the high pass's
// is the shelf's output, shifted in registers (read back from memory just after being stored
// it would stall). So a quad waits on a broadcast and two multiply-adds per stage, and the
// shuffle unit, which the older form kept busiest, does seven shuffles a quad.
struct QuadStage {
    __m256d c[6], p, q;
};

[[gnu::target("avx2,fma")]] inline QuadStage quad_stage(const KSection &k) {
    double r[4] = {1.0, -k.a1, 0.0, 0.0};
    r[2] = -k.a1 * r[1] - k.a2;
    r[3] = -k.a1 * r[2] - k.a2 * r[1];
    const double b[3] = {k.b0, k.b1, k.b2};
    QuadStage out{};
    for (int s = 0; s < 6; ++s) {
        double lanes[4] = {};
        for (int j = 0; j < 4; ++j) {
            for (int t = 0; t < 3; ++t) {
                const int i = s - t;
                if (i >= 0 && i <= j) lanes[j] += r[i] * b[t];
            }
        }
        out.c[s] = _mm256_loadu_pd(lanes);
    }
    double p[4], q[4];
    p[0] = -k.a1, p[1] = -k.a1 * p[0] - k.a2;
    q[0] = -k.a2, q[1] = -k.a1 * q[0];
    for (int j = 2; j < 4; ++j) {
        p[j] = -k.a1 * p[j - 1] - k.a2 * p[j - 2];
        q[j] = -k.a1 * q[j - 1] - k.a2 * q[j - 2];
    }
    out.p = _mm256_loadu_pd(p);
    out.q = _mm256_loadu_pd(q);
    return out;
}

// The four outputs of a stage from its input shifted by 0..5 places and the last outputs' two
// broadcasts, the older one's terms first so the newer one is waited on last.
[[gnu::target("avx2,fma")]] inline __m256d stage_out(const QuadStage &k, const __m256d (&u)[6],
                                                     __m256d last_broadcast, __m256d before_last_broadcast) {
    __m256d a = _mm256_mul_pd(k.c[0], u[0]);
    __m256d b = _mm256_mul_pd(k.c[1], u[1]);
    a = _mm256_fmadd_pd(k.c[2], u[2], a);
    b = _mm256_fmadd_pd(k.c[3], u[3], b);
    a = _mm256_fmadd_pd(k.c[4], u[4], a);
    b = _mm256_fmadd_pd(k.c[5], u[5], b);
    const __m256d acc = _mm256_fmadd_pd(k.q, before_last_broadcast, _mm256_add_pd(a, b));
    return _mm256_fmadd_pd(k.p, last_broadcast, acc);
}

// quads quads of samples from x, where x[-1] and x[-2] are the filter's last inputs and x[-3]
// to x[-5] readable (their terms are zero).
[[gnu::target("avx2,fma")]] inline void run_quads(const QuadStage &shelf, const QuadStage &high, const double *x,
                                                  uint64_t quads, __m256d &m_last, __m256d &y_last,
                                                  __m256d &sum) {
    for (uint64_t i = 0; i < quads; ++i) {
        const double *at = x + 4 * i;
        const __m256d xs[6] = {_mm256_loadu_pd(at),     _mm256_loadu_pd(at - 1), _mm256_loadu_pd(at - 2),
                               _mm256_loadu_pd(at - 3), _mm256_loadu_pd(at - 4), _mm256_loadu_pd(at - 5)};
        const __m256d m_before = _mm256_permute4x64_pd(m_last, 0xAA);  // m[n-2] in every lane
        const __m256d m = stage_out(shelf, xs, _mm256_permute4x64_pd(m_last, 0xFF), m_before);
        // m shifted by 0..5 places: 4 is the last quad itself, and 5 counts in lane 3 alone,
        // which holds m[n-2] in the broadcast.
        const __m256d two = _mm256_permute2f128_pd(m_last, m, 0x21);
        const __m256d ms[6] = {m, _mm256_shuffle_pd(two, m, 0x5), two, _mm256_shuffle_pd(m_last, two, 0x5),
                               m_last, m_before};
        const __m256d y = stage_out(high, ms, _mm256_permute4x64_pd(y_last, 0xFF),
                                    _mm256_permute4x64_pd(y_last, 0xAA));
        sum = _mm256_fmadd_pd(y, y, sum);
        m_last = m, y_last = y;
    }
}

[[gnu::target("avx2,fma")]] double filter_quads(const KSection &s, const KSection &h, KState &z, const double *x,
                                                  uint64_t quads) {
    const QuadStage shelf = quad_stage(s);
    const QuadStage high = quad_stage(h);
    // Only the last two lanes of the last quads count.
    __m256d m_last = _mm256_set_pd(z.m1, z.m2, 0.0, 0.0);
    __m256d y_last = _mm256_set_pd(z.y1, z.y2, 0.0, 0.0);
    __m256d sum = _mm256_setzero_pd();
    // The first two quads read inputs from before x: from a copy behind the last two.
    const uint64_t head = std::min<uint64_t>(quads, 2);
    double start[6 + 8] = {0.0, 0.0, 0.0, 0.0, z.x2, z.x1};
    std::copy(x, x + 4 * head, start + 6);
    run_quads(shelf, high, start + 6, head, m_last, y_last, sum);
    run_quads(shelf, high, x + 4 * head, quads - head, m_last, y_last, sum);

    const double *end = x + 4 * quads;
    z.x2 = end[-2], z.x1 = end[-1];
    z.f1 = s.b0 * end[-1] + s.b1 * end[-2] + s.b2 * end[-3];
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, m_last);
    z.m2 = lanes[2], z.m1 = lanes[3];
    z.g1 = lanes[3] - 2.0 * lanes[2] + lanes[1];
    _mm256_store_pd(lanes, y_last);
    z.y2 = lanes[2], z.y1 = lanes[3];
    _mm256_store_pd(lanes, sum);
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}
#endif

}  // namespace

void LoudnessMeter::Histogram::add(double energy) {
    const double loudness = loudness_of(energy);
    if (!(loudness >= absolute_gate_lufs)) return;
    const int bin = std::min(bin_count - 1, static_cast<int>((loudness - absolute_gate_lufs) / bin_lu));
    ++count[bin];
    this->energy[bin] += energy;
    ++total;
    total_energy += energy;
}

void LoudnessMeter::start(uint32_t sample_rate) {
    *this = LoudnessMeter();
    if (sample_rate < lowest_rate) return;
    // 100 ms rounded to the nearest sample.
    piece_length_ = (sample_rate + 5) / 10;
    // The two stages of BS.1770's K filter at this rate: the bilinear transform of their analogue
    // prototypes, which gives the coefficients the recommendation tabulates at 48 kHz.
    double k = std::tan(pi * 1681.974450955533 / sample_rate);
    const double q = 0.7071752369554196;
    const double vh = std::pow(10.0, 3.999843853973347 / 20.0);
    const double vb = std::pow(vh, 0.4996667741545416);
    double a0 = 1.0 + k / q + k * k;
    shelf_ = KSection{(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
              2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
    k = std::tan(pi * 38.13547087602444 / sample_rate);
    const double q2 = 0.5003270373238773;
    a0 = 1.0 + k / q2 + k * k;
    high_pass_ = KSection{1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q2 + k * k) / a0};
}

void LoudnessMeter::add(const double *samples, uint64_t count) {
    true_peak_.add(samples, count);
    if (piece_length_ == 0) return;
    uint64_t i = 0;
    while (i < count) {
        const uint64_t n = std::min<uint64_t>(count - i, piece_length_ - filled_);
        piece_energy_ += filter(samples + i, n);
        filled_ += static_cast<uint32_t>(n);
        i += n;
        if (filled_ == piece_length_) {
            close_piece();
            for (double *state : {&state_.f1, &state_.m1, &state_.m2, &state_.g1, &state_.y1, &state_.y2}) {
                if (std::fabs(*state) < negligible_state) *state = 0.0;
            }
        }
    }
}

double LoudnessMeter::filter(const double *x, uint64_t count) {
    double energy = 0.0;
    uint64_t k = 0;
#if defined(__SSE2__)
#if defined(__x86_64__) || defined(__i386__)
    static const bool quads = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (quads && count >= 4) {
        energy = filter_quads(shelf_, high_pass_, state_, x, count / 4);
        k = count / 4 * 4;
    }
#endif
    const uint64_t pairs = (count - k) / 2;
    if (pairs != 0) {
#if defined(__x86_64__) || defined(__i386__)
        static const bool fused = __builtin_cpu_supports("fma");
        energy += fused ? filter_pairs_fused(shelf_, high_pass_, state_, x + k, pairs)
                        : filter_pairs_plain(shelf_, high_pass_, state_, x + k, pairs);
#else
        energy += filter_pairs_plain(shelf_, high_pass_, state_, x + k, pairs);
#endif
        k += 2 * pairs;
    }
#endif
    const KSection s = shelf_;
    const KSection h = high_pass_;
    KState &z = state_;
    for (; k < count; ++k) {
        // The feedback terms last, so the chain from one output to the next is one multiply
        // and one add.
        const double f = s.b0 * x[k] + s.b1 * z.x1 + s.b2 * z.x2;
        const double m = (f - s.a2 * z.m2) - s.a1 * z.m1;
        const double g = m - 2.0 * z.m1 + z.m2;
        const double y = (g - h.a2 * z.y2) - h.a1 * z.y1;
        z.x2 = z.x1, z.x1 = x[k], z.f1 = f;
        z.m2 = z.m1, z.m1 = m, z.g1 = g;
        z.y2 = z.y1, z.y1 = y;
        energy += y * y;
    }
    return energy;
}

void LoudnessMeter::close_piece() {
    recent_[pieces_ % pieces_per_short_term] = piece_energy_ / full_scale_power;
    ++pieces_;
    piece_energy_ = 0.0;
    filled_ = 0;
    auto mean_of_last = [&](int pieces) {
        double sum = 0.0;
        for (int p = 1; p <= pieces; ++p) sum += recent_[(pieces_ - p) % pieces_per_short_term];
        return sum / (static_cast<double>(pieces) * piece_length_);
    };
    if (pieces_ >= pieces_per_block) blocks_.add(mean_of_last(pieces_per_block));
    if (pieces_ >= pieces_per_short_term &&
        (pieces_ - pieces_per_short_term) % pieces_per_short_term_step == 0) {
        short_terms_.add(mean_of_last(pieces_per_short_term));
    }
}

double LoudnessMeter::loudness_lufs() const {
    if (blocks_.total == 0) return not_measured;
    // The relative gate, 10 LU under the mean of the blocks over the absolute gate, falls inside
    // one bin: that bin counts when its centre is at or over the gate.
    const double gate = loudness_of(blocks_.total_energy / static_cast<double>(blocks_.total)) - 10.0;
    double energy = 0.0;
    uint64_t count = 0;
    for (int b = 0; b < bin_count; ++b) {
        if (bin_loudness(b) < gate) continue;
        energy += blocks_.energy[b];
        count += blocks_.count[b];
    }
    if (count == 0) return not_measured;
    return loudness_of(energy / static_cast<double>(count));
}

double LoudnessMeter::loudness_range_lu() const {
    if (short_terms_.total == 0) return not_measured;
    const double gate =
        loudness_of(short_terms_.total_energy / static_cast<double>(short_terms_.total)) - 20.0;
    int first = 0;
    while (first < bin_count && bin_loudness(first) < gate) ++first;
    uint64_t kept = 0;
    for (int b = first; b < bin_count; ++b) kept += short_terms_.count[b];
    if (kept == 0) return not_measured;
    // The 10th and 95th percentiles of the kept short-term loudness, as bin centres.
    auto at_rank = [&](uint64_t rank) {
        uint64_t seen = 0;
        for (int b = first; b < bin_count; ++b) {
            seen += short_terms_.count[b];
            if (seen > rank) return bin_loudness(b);
        }
        return bin_loudness(bin_count - 1);
    };
    const auto low = static_cast<uint64_t>(static_cast<double>(kept - 1) * 0.10 + 0.5);
    const auto high = static_cast<uint64_t>(static_cast<double>(kept - 1) * 0.95 + 0.5);
    return at_rank(high) - at_rank(low);
}
