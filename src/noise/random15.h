// SPDX-License-Identifier: MIT
// The ISO C standard's portable rand()/srand(): 15-bit values, 0 to 32767.
// glibc's rand() reaches 2^31 - 1 and is a different sequence, so the noise
// carries its own source; the same seed then gives the same file everywhere.
// Inline, because the synthesis draws one value per sample.
#pragma once

#include <cstdint>

inline uint32_t random15_next = 1;

inline void seedRandom15(uint32_t seed) { random15_next = seed; }

inline uint32_t nextRandom15() {
  random15_next = random15_next * 1103515245u + 12345u;
  return (random15_next / 65536u) % 32768u;
}
