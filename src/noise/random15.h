// The ISO C standard's portable rand()/srand(): 15-bit values, 0 to 32767.
// glibc's rand() reaches 2^31 - 1 and is a different sequence, so the noise
// carries its own source; the same seed then gives the same file everywhere.
#pragma once

#include <cstdint>

void seedRandom15(uint32_t seed);
uint32_t nextRandom15();
