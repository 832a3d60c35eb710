// SPDX-License-Identifier: MIT
// Pink noise: uniform white noise through eight one-pole low-pass stages
// plus a direct path.
#pragma once

#include <cstdint>

#include "velmora.h"

// Every synthesis overwrites all of it; the writer reads it in the same click.
extern float lfa_pink_noise[lfa_eleNum];

// The ways the same arithmetic can run, each giving the same bits: plain
// C++ on every machine; SSE2 where the build targets it; and that SSE2 loop
// in VEX encoding on an x86 processor with AVX2, chosen at run time.
enum class synthesis_path { plain, sse2, sse2_vex };

// Whether this build, on this processor, can run `path`.
bool canRunSynthesis(synthesis_path path);

// The fastest of them here; GenNoise uses it.
synthesis_path fastestSynthesis();

const char* synthesisName(synthesis_path path);

// Fills lfa_pink_noise from the random source seeded with `seed`, through
// `path`, which must be one that canRunSynthesis() allows.
void synthPinkNoise(uint32_t seed, synthesis_path path);

// The same through the fastest path.
void synthPinkNoise(uint32_t seed);

// The GenNoise phase: seeded with the low 32 bits of the calendar time.
void synthPinkNoise();
