// SPDX-License-Identifier: MIT
#include "synthesis.h"

#include <cmath>
#include <ctime>

#include "random15.h"

#if defined(__SSE2__) && !defined(VELMORA_PLAIN_SYNTHESIS)
#define VELMORA_SSE2_SYNTHESIS 1
#include <emmintrin.h>
#endif

// The stored bits depend on this exact order of operations and roundings,
// with IEEE 754 round-to-nearest. For every sample, in order:
//
//   white = ((float)r / 32767.0f) * 2.0f - 1.0f            (single)
//   s     = (float)((double)s * feedback + gain * (double)white)   stages 1-6
//   sum   = s1 + s2 + s3 + s4 + s5 + s6 + s7 + s8           (single, left to right)
//   y     = (float)((double)sum + 0.049922035 * (double)white)
//   out   = y * 0.5f
//   s     = (float)((double)s * feedback + gain * (double)white)   stages 7-8
//
// so stages 7 and 8 reach the output one sample late.
//
// Each operation must round once, to its own type, in the order written. A
// multiply-add fused into one rounding gives other bits, so contraction is
// off here. GCC heeds that whatever its flags; clang's -ffp-contract=fast
// (which clang 18 and later also take from -funsafe-math-optimizations) does
// not, and the build undoes it with a -ffp-contract=off of this library's own
// after every other flag, then checks the compiled code. Where float and double
// arithmetic is carried in a wider format (the x87 unit), nothing in this
// file can make it exact, so such a build stops here; clang says so only
// through __SSE2_MATH__, since with SSE1 alone it reports no excess
// precision yet still computes double in the x87 unit.
#if !defined(__FLT_EVAL_METHOD__) || __FLT_EVAL_METHOD__ != 0 || \
    (defined(__i386__) && !defined(__SSE2_MATH__))
#error "Excess precision makes the noise inexact: on 32-bit x86 build with -msse2 -mfpmath=sse"
#endif

// Reordered sums and reciprocals in place of divisions give other bits too.
// GCC announces those options, so such a build stops here. clang announces
// -ffast-math (and -Ofast) alone, not -funsafe-math-optimizations or its
// parts, so for clang this file turns reordering off itself, and its one
// division is done in integers (below).
#if defined(__FAST_MATH__) || defined(__ASSOCIATIVE_MATH__) || defined(__RECIPROCAL_MATH__)
#error "Fast-math changes the noise: build without -ffast-math, -Ofast, -funsafe-math-optimizations"
#endif

#if defined(__clang__)
#pragma clang fp reassociate(off)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

alignas(16) float lfa_pink_noise[lfa_eleNum];

namespace {

struct stage {
  double feedback;
  double gain;
};

// Stages 1 to 6 are updated before the sum, 7 and 8 after it.
constexpr stage stages[8] = {{0.99765, 0.099046}, {0.963, 0.2965164}, {0.57, 1.0526913},
                             {0.16, 0.3752564},   {0.084, 0.4844964}, {0.046, 0.3104856},
                             {0.992, 0.1074814},  {0.87, 0.0940362}};
constexpr double direct_gain = 0.049922035;

// (float)r / 32767.0f, rounded to nearest as the division rounds it, in
// integers: a compiler allowed reciprocals (clang's unannounced
// -funsafe-math-optimizations) would multiply by 1 / 32767.0f instead, which
// rounds some of them otherwise. The quotient's 24-bit significand is
// r * 2^shift / 32767 for the shift that puts it in [2^23, 2^24); 32767 is
// odd, so the remainder is never exactly half of it.
float quotientBy32767(uint32_t r) {
  if (r == 0) return 0.0f;
  int shift = 0;
  while ((uint64_t{r} << shift) < (uint64_t{32767} << 23)) ++shift;
  const uint64_t scaled = uint64_t{r} << shift;
  const uint64_t significand = scaled / 32767 + (2 * (scaled % 32767) > 32767 ? 1 : 0);
  return std::ldexp(static_cast<float>(significand), -shift);
}

// White depends only on the 15-bit integer: all 32,768 values, computed
// with the very expression above, each exact in double. Once per process.
double white_of[32768];

void fillWhiteTable() {
  static const bool filled = [] {
    for (uint32_t r = 0; r < 32768; ++r) white_of[r] = quotientBy32767(r) * 2.0f - 1.0f;
    return true;
  }();
  (void)filled;
}

inline float update(float s, const stage& coefficients, double white) {
  return static_cast<float>(s * coefficients.feedback + coefficients.gain * white);
}

// The arithmetic as it reads, one sample after the other, stages 7 and 8
// entering the sum with the values they had before. Each stage's state is a
// variable of its own, so that all eight stay in registers from one sample
// to the next under -O2 as under -O3: kept in an array, they go through
// memory under GCC's -O2, and every sample waits for its stores to be read
// back.
void synthPlain() {
  float s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0, s8 = 0;
  for (uint64_t i = 0; i < lfa_eleNum; ++i) {
    const double white = white_of[nextRandom15()];
    s1 = update(s1, stages[0], white);
    s2 = update(s2, stages[1], white);
    s3 = update(s3, stages[2], white);
    s4 = update(s4, stages[3], white);
    s5 = update(s5, stages[4], white);
    s6 = update(s6, stages[5], white);
    const float sum = s1 + s2 + s3 + s4 + s5 + s6 + s7 + s8;
    lfa_pink_noise[i] = static_cast<float>(sum + direct_gain * white) * 0.5f;
    s7 = update(s7, stages[6], white);
    s8 = update(s8, stages[7], white);
  }
}

#ifdef VELMORA_SSE2_SYNTHESIS

// The same arithmetic, lane by lane, laid out for SSE2. The eight stage
// updates of a sample are independent of one another, so they run two at a
// time: a pair of stages is one register of doubles, each lane an exact copy
// of its stage's single-precision value. The sums and the direct path of two
// consecutive samples run side by side in the lanes of one register.

// Two stages side by side, in lanes 0 and 1.
struct stage_pair {
  __m128d feedback;
  __m128d gain;
};

const stage_pair stages_1_2 = {{stages[0].feedback, stages[1].feedback},
                               {stages[0].gain, stages[1].gain}};
const stage_pair stages_3_4 = {{stages[2].feedback, stages[3].feedback},
                               {stages[2].gain, stages[3].gain}};
const stage_pair stages_5_6 = {{stages[4].feedback, stages[5].feedback},
                               {stages[4].gain, stages[5].gain}};
const stage_pair stages_7_8 = {{stages[6].feedback, stages[7].feedback},
                               {stages[6].gain, stages[7].gain}};

struct filter_state {
  __m128d s12, s34, s56, s78;
  __m128 f78;  // stages 7 and 8 rounded to single, for the next sum
};

// What the sum of one sample adds up, in single precision, a pair of stages
// in lanes 0 and 1 of each.
struct stage_values {
  __m128 f12, f34, f56, f78;
};

// Inlined into each loop below, so that each is compiled for its own
// instruction set.
#define VELMORA_INLINE inline __attribute__((always_inline))

// s <- (float)(s * feedback + gain * white) in both lanes. `single` gets the
// two rounded values.
VELMORA_INLINE __m128d update(const stage_pair& pair, __m128d s, __m128d white, __m128& single) {
  single = _mm_cvtpd_ps(s * pair.feedback + pair.gain * white);
  return _mm_cvtps_pd(single);
}

// One sample's stage updates, around its sum.
VELMORA_INLINE stage_values advance(filter_state& state, __m128d white) {
  stage_values values;
  state.s12 = update(stages_1_2, state.s12, white, values.f12);
  state.s34 = update(stages_3_4, state.s34, white, values.f34);
  state.s56 = update(stages_5_6, state.s56, white, values.f56);
  values.f78 = state.f78;  // from the sample before
  state.s78 = update(stages_7_8, state.s78, white, state.f78);
  return values;
}

VELMORA_INLINE __m128 high(__m128 pairs) { return _mm_movehl_ps(pairs, pairs); }

// s1 + s2 + ... + s8, left to right in single precision, for samples a and
// b at once: a's sum in lane 0, b's in lane 1.
VELMORA_INLINE __m128 sumOfStages(const stage_values& a, const stage_values& b) {
  const __m128 s1_s2 = _mm_unpacklo_ps(a.f12, b.f12);  // (s1 a, s1 b, s2 a, s2 b)
  const __m128 s3_s4 = _mm_unpacklo_ps(a.f34, b.f34);
  const __m128 s5_s6 = _mm_unpacklo_ps(a.f56, b.f56);
  const __m128 s7_s8 = _mm_unpacklo_ps(a.f78, b.f78);
  return s1_s2 + high(s1_s2) + s3_s4 + high(s3_s4) + s5_s6 + high(s5_s6) + s7_s8 + high(s7_s8);
}

VELMORA_INLINE void sse2Loop() {
  filter_state state = {};

  static_assert(lfa_eleNum % 4 == 0, "the samples are stored four at a time");
  for (uint64_t i = 0; i < lfa_eleNum; i += 4) {
    __m128 two_pairs[2];
    for (__m128& pair : two_pairs) {
      const __m128d white_a = _mm_load1_pd(&white_of[nextRandom15()]);
      const stage_values a = advance(state, white_a);
      const __m128d white_b = _mm_load1_pd(&white_of[nextRandom15()]);
      const stage_values b = advance(state, white_b);

      const __m128d y =
          _mm_cvtps_pd(sumOfStages(a, b)) + direct_gain * _mm_unpacklo_pd(white_a, white_b);
      pair = _mm_cvtpd_ps(y) * 0.5f;
    }
    // Stored past the caches, so that the stream of samples does not push
    // the table of white values out of them.
    _mm_stream_ps(lfa_pink_noise + i, _mm_movelh_ps(two_pairs[0], two_pairs[1]));
  }
  _mm_sfence();
}

void synthSse2() { sse2Loop(); }

// The same instructions in VEX encoding, which frees the loop from SSE2's
// two-operand register copies. It adds no fused multiply-add and no wider
// vector: the bits stay those of the loop above.
__attribute__((target("avx2"))) void synthSse2Vex() { sse2Loop(); }

#endif

}  // namespace

bool canRunSynthesis(synthesis_path path) {
  switch (path) {
    case synthesis_path::plain:
      return true;
#ifdef VELMORA_SSE2_SYNTHESIS
    case synthesis_path::sse2:
      return true;
    case synthesis_path::sse2_vex:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#endif
    default:
      return false;
  }
}

synthesis_path fastestSynthesis() {
  if (canRunSynthesis(synthesis_path::sse2_vex)) return synthesis_path::sse2_vex;
  if (canRunSynthesis(synthesis_path::sse2)) return synthesis_path::sse2;
  return synthesis_path::plain;
}

const char* synthesisName(synthesis_path path) {
  switch (path) {
    case synthesis_path::plain:
      return "plain";
    case synthesis_path::sse2:
      return "sse2";
    case synthesis_path::sse2_vex:
      return "sse2_vex";
  }
  return "unknown";
}

void synthPinkNoise(uint32_t seed, synthesis_path path) {
  fillWhiteTable();
  seedRandom15(seed);
  switch (path) {
#ifdef VELMORA_SSE2_SYNTHESIS
    case synthesis_path::sse2:
      return synthSse2();
    case synthesis_path::sse2_vex:
      return synthSse2Vex();
#endif
    default:
      return synthPlain();
  }
}

void synthPinkNoise(uint32_t seed) { synthPinkNoise(seed, fastestSynthesis()); }

void synthPinkNoise() { synthPinkNoise(static_cast<uint32_t>(std::time(nullptr))); }
