#include "synthesis.h"

#include <ctime>

#include "random15.h"

float lfa_pink_noise[lfa_eleNum];

// One stage's update: widened to double, rounded back to float on store.
static inline float stage(float s, double feedback, double gain, float white) {
  return static_cast<float>(static_cast<double>(s) * feedback + gain * static_cast<double>(white));
}

// The stored bits depend on this exact order of operations and roundings;
// the build forbids contraction into fused multiply-adds for that reason.
void synthPinkNoise(uint32_t seed) {
  seedRandom15(seed);
  float s1 = 0.0f, s2 = 0.0f, s3 = 0.0f, s4 = 0.0f;
  float s5 = 0.0f, s6 = 0.0f, s7 = 0.0f, s8 = 0.0f;

  for (uint64_t i = 0; i < lfa_eleNum; ++i) {
    const float white = (static_cast<float>(nextRandom15()) / 32767.0f) * 2.0f - 1.0f;

    s1 = stage(s1, 0.99765, 0.099046, white);
    s2 = stage(s2, 0.963, 0.2965164, white);
    s3 = stage(s3, 0.57, 1.0526913, white);
    s4 = stage(s4, 0.16, 0.3752564, white);
    s5 = stage(s5, 0.084, 0.4844964, white);
    s6 = stage(s6, 0.046, 0.3104856, white);

    // Stages 7 and 8 still hold the previous sample's values here.
    const float sum = s1 + s2 + s3 + s4 + s5 + s6 + s7 + s8;
    const float y =
        static_cast<float>(static_cast<double>(sum) + 0.049922035 * static_cast<double>(white));
    lfa_pink_noise[i] = y * 0.5f;

    s7 = stage(s7, 0.992, 0.1074814, white);
    s8 = stage(s8, 0.87, 0.0940362, white);
  }
}

void synthPinkNoise() { synthPinkNoise(static_cast<uint32_t>(std::time(nullptr))); }
