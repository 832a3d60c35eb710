// SPDX-License-Identifier: MIT
#include "synthesis.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "random15.h"
#include "sha256.h"

static uint32_t bits(float value) {
  uint32_t word;
  std::memcpy(&word, &value, sizeof word);
  return word;
}

TEST(Random15, FollowsTheIsoCPortableGenerator) {
  seedRandom15(1);
  EXPECT_EQ(nextRandom15(), 16838u);
  EXPECT_EQ(nextRandom15(), 5758u);
  EXPECT_EQ(nextRandom15(), 10113u);
  EXPECT_EQ(nextRandom15(), 17515u);
}

TEST(Random15, StaysWithinFifteenBits) {
  seedRandom15(4294967295u);
  uint32_t highest = 0;
  for (int i = 0; i < 1000000; ++i) highest = std::max(highest, nextRandom15());
  EXPECT_EQ(highest, 32767u);
}

struct KnownAnswer {
  uint32_t seed;
  uint32_t first[4];
  uint32_t last;
  const char* digest;
};

// Failures name the path and the seed, not their bytes.
static void PrintTo(synthesis_path path, std::ostream* out) { *out << synthesisName(path); }
static void PrintTo(const KnownAnswer& answer, std::ostream* out) {
  *out << "seed " << answer.seed;
}

// Every path this build can run on this processor, each against every seed.
static std::vector<synthesis_path> runnablePaths() {
  std::vector<synthesis_path> paths;
  for (const synthesis_path path :
       {synthesis_path::plain, synthesis_path::sse2, synthesis_path::sse2_vex})
    if (canRunSynthesis(path)) paths.push_back(path);
  return paths;
}

static const KnownAnswer known_answers[] = {
    {0,
     {0xbfaac74c, 0xbe7213f2, 0xbf471e34, 0xbc55ea06},
     0x3fa28512,
     "cd5a880e55c796b1841599881bcc9b6b13d7d8438300c14e255ec3b0e99c4c38"},
    {1,
     {0x3d179a96, 0xbf58e59f, 0xbf6b7652, 0xbee36ab2},
     0xbec6ea7b,
     "c472dc5297a3d93f9f04c1615823bc98e3db048cb9d4aeef4961e2b0c49ceea2"},
    {1798000000,
     {0x3dad0901, 0x3f369c60, 0xbf1f45e7, 0xbe54cd40},
     0x3e6bd8f3,
     "59fe9e6c8e0a5b68017fd1b7f013b8728d9714102b09a13f88a2ef582bb3b23c"},
    {4294967295u,
     {0xbd179a96, 0xbf7e4262, 0xbf82762d, 0x3e72c889},
     0x3ed04d29,
     "482f3cd88a407c193a0366381ba8fe5264b989912354fc5046946678cbffb611"}};

class SynthesisKnownAnswer
    : public testing::TestWithParam<std::tuple<synthesis_path, KnownAnswer>> {};

// Each after another seed's noise, as a second GenNoise runs: nothing of
// one synthesis may carry over into the next.
TEST_P(SynthesisKnownAnswer, MatchesTheIndependentResult) {
  const synthesis_path path = std::get<0>(GetParam());
  const KnownAnswer& answer = std::get<1>(GetParam());
  synthPinkNoise(answer.seed + 7, path);
  synthPinkNoise(answer.seed, path);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bits(lfa_pink_noise[i]), answer.first[i]) << "sample " << i;
  EXPECT_EQ(bits(lfa_pink_noise[lfa_eleNum - 1]), answer.last);
  // Hashed as little-endian words, which is what the file holds on any machine.
  std::vector<unsigned char> little_endian(sizeof lfa_pink_noise);
  for (uint64_t i = 0; i < lfa_eleNum; ++i)
    for (int byte = 0; byte < 4; ++byte)
      little_endian[4 * i + byte] =
          static_cast<unsigned char>(bits(lfa_pink_noise[i]) >> (8 * byte));
  EXPECT_EQ(sha256(little_endian.data(), little_endian.size()), answer.digest);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, SynthesisKnownAnswer,
    testing::Combine(testing::ValuesIn(runnablePaths()), testing::ValuesIn(known_answers)),
    [](const testing::TestParamInfo<std::tuple<synthesis_path, KnownAnswer>>& info) {
      return std::string(synthesisName(std::get<0>(info.param))) + "_seed" +
             std::to_string(std::get<1>(info.param).seed);
    });

// A build for SSE2 arithmetic has its SSE2 loop, and GenNoise never falls
// back to the plain one there; any other build has only the plain loop.
TEST(Synthesis, GenNoiseTakesAVectorPathWhereTheBuildHasOne) {
#if defined(__SSE2__) && !defined(VELMORA_PLAIN_SYNTHESIS)
  EXPECT_TRUE(canRunSynthesis(synthesis_path::sse2));
  EXPECT_NE(fastestSynthesis(), synthesis_path::plain);
#else
  EXPECT_FALSE(canRunSynthesis(synthesis_path::sse2));
  EXPECT_FALSE(canRunSynthesis(synthesis_path::sse2_vex));
  EXPECT_EQ(fastestSynthesis(), synthesis_path::plain);
#endif
}

// White at its extremes: the first sample is then fixed by the gains alone,
// and stages 7 and 8 cannot have reached it yet.
TEST(Synthesis, FirstSampleAtTheExtremesOfWhite) {
  const struct {
    uint32_t seed;
    uint32_t first_random;
    uint32_t first_sample;
  } cases[] = {{24884, 32767, 0x3faac74c}, {0, 0, 0xbfaac74c}, {26579, 0, 0xbfaac74c}};
  for (const auto& c : cases) {
    seedRandom15(c.seed);
    EXPECT_EQ(nextRandom15(), c.first_random) << "seed " << c.seed;
    synthPinkNoise(c.seed);
    EXPECT_EQ(bits(lfa_pink_noise[0]), c.first_sample) << "seed " << c.seed;
  }
}

TEST(Synthesis, LeavesLoudSamplesUnclipped) {
  synthPinkNoise(1);
  uint64_t above_one = 0;
  float peak = 0.0f;
  for (float sample : lfa_pink_noise) {
    above_one += std::fabs(sample) > 1.0f;
    peak = std::max(peak, std::fabs(sample));
  }
  const double share = static_cast<double>(above_one) / static_cast<double>(lfa_eleNum);
  EXPECT_NEAR(share, 0.44, 0.03);
  EXPECT_GT(peak, 4.0f);
  EXPECT_LT(peak, 8.0f);
}

// Nothing linked into the program may set the processor to flush subnormal
// numbers to zero (crtfastmath.o does, when fast-math reaches the link
// line): the arithmetic above counts on them. FLT_MIN / 2 is subnormal;
// flush-to-zero loses it as a result, denormals-are-zero as an operand.
TEST(Synthesis, ProgramKeepsSubnormalNumbers) {
  volatile float smallest_normal = FLT_MIN, half = 0.5f, two = 2.0f;
  const float subnormal = smallest_normal * half;
  EXPECT_EQ(bits(subnormal), 0x00400000u);
  volatile float operand = subnormal;
  EXPECT_EQ(bits(operand * two), bits(FLT_MIN));
}
