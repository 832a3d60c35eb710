#include "synthesis.h"

#include <emmintrin.h>

#include <ctime>

#include "random15.h"

alignas(16) float lfa_pink_noise[lfa_eleNum];

// The stored bits depend on this exact order of operations and roundings,
// with IEEE 754 round-to-nearest; the build forbids contraction into fused
// multiply-adds for that reason. For every sample, in order:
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
// The arithmetic is that, lane by lane, laid out for SSE2. The eight stage
// updates of a sample are independent of one another, so they run two at a
// time: a pair of stages is one register of doubles, each lane an exact copy
// of its stage's single-precision value. The sums and the direct path of two
// consecutive samples run side by side in the lanes of one register.

namespace {

// Two stages side by side, in lanes 0 and 1.
struct stage_pair {
  __m128d feedback;
  __m128d gain;
};

const stage_pair stages_1_2 = {{0.99765, 0.963}, {0.099046, 0.2965164}};
const stage_pair stages_3_4 = {{0.57, 0.16}, {1.0526913, 0.3752564}};
const stage_pair stages_5_6 = {{0.084, 0.046}, {0.4844964, 0.3104856}};
const stage_pair stages_7_8 = {{0.992, 0.87}, {0.1074814, 0.0940362}};

struct filter_state {
  __m128d s12, s34, s56, s78;
  __m128 f78;  // stages 7 and 8 rounded to single, for the next sum
};

// What the sum of one sample adds up, in single precision, a pair of stages
// in lanes 0 and 1 of each.
struct stage_values {
  __m128 f12, f34, f56, f78;
};

// s <- (float)(s * feedback + gain * white) in both lanes. `single` gets the
// two rounded values.
inline __m128d update(const stage_pair& pair, __m128d s, __m128d white, __m128& single) {
  single = _mm_cvtpd_ps(s * pair.feedback + pair.gain * white);
  return _mm_cvtps_pd(single);
}

// One sample's stage updates, around its sum.
inline stage_values advance(filter_state& state, __m128d white) {
  stage_values values;
  state.s12 = update(stages_1_2, state.s12, white, values.f12);
  state.s34 = update(stages_3_4, state.s34, white, values.f34);
  state.s56 = update(stages_5_6, state.s56, white, values.f56);
  values.f78 = state.f78;  // from the sample before
  state.s78 = update(stages_7_8, state.s78, white, state.f78);
  return values;
}

inline __m128 high(__m128 pairs) { return _mm_movehl_ps(pairs, pairs); }

// s1 + s2 + ... + s8, left to right in single precision, for samples a and
// b at once: a's sum in lane 0, b's in lane 1.
inline __m128 sumOfStages(const stage_values& a, const stage_values& b) {
  const __m128 s1_s2 = _mm_unpacklo_ps(a.f12, b.f12);  // (s1 a, s1 b, s2 a, s2 b)
  const __m128 s3_s4 = _mm_unpacklo_ps(a.f34, b.f34);
  const __m128 s5_s6 = _mm_unpacklo_ps(a.f56, b.f56);
  const __m128 s7_s8 = _mm_unpacklo_ps(a.f78, b.f78);
  return s1_s2 + high(s1_s2) + s3_s4 + high(s3_s4) + s5_s6 + high(s5_s6) + s7_s8 + high(s7_s8);
}

// White depends only on the 15-bit integer: all 32,768 values, computed
// with the very expression above, each exact in double.
double white_of[32768];

}  // namespace

void synthPinkNoise(uint32_t seed) {
  for (uint32_t r = 0; r < 32768; ++r)
    white_of[r] = (static_cast<float>(r) / 32767.0f) * 2.0f - 1.0f;

  seedRandom15(seed);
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
          _mm_cvtps_pd(sumOfStages(a, b)) + 0.049922035 * _mm_unpacklo_pd(white_a, white_b);
      pair = _mm_cvtpd_ps(y) * 0.5f;
    }
    // Stored past the caches, so that the stream of samples does not push
    // the table of white values out of them.
    _mm_stream_ps(lfa_pink_noise + i, _mm_movelh_ps(two_pairs[0], two_pairs[1]));
  }
  _mm_sfence();
}

void synthPinkNoise() { synthPinkNoise(static_cast<uint32_t>(std::time(nullptr))); }
