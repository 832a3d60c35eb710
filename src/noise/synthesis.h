// Pink noise: uniform white noise through eight one-pole low-pass stages
// plus a direct path.
#pragma once

#include <cstdint>

#include "velmora.h"

// Every synthesis overwrites all of it; the writer reads it in the same click.
extern float lfa_pink_noise[lfa_eleNum];

// Fills lfa_pink_noise from the random source seeded with `seed`.
void synthPinkNoise(uint32_t seed);

// The GenNoise phase: seeded with the low 32 bits of the calendar time.
void synthPinkNoise();
