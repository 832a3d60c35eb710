// SPDX-License-Identifier: MIT
// The noise file: a 44-byte RIFF/WAVE header (IEEE float, mono, 44,100 Hz)
// followed by lfa_pink_noise as little-endian floats.
#pragma once

constexpr int gen_failed = -10086;

// Stores lfa_pink_noise as the noise file, replacing any previous one as
// replacement.h promises. Returns 0 or gen_failed.
int writeNoiseFile();
