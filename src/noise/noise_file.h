// SPDX-License-Identifier: MIT
// The noise file: a 44-byte RIFF/WAVE header (IEEE float, mono, 44,100 Hz)
// followed by lfa_pink_noise as little-endian floats.
#pragma once

constexpr int gen_failed = -10086;

// Stores lfa_pink_noise as the noise file, replacing any previous one only
// once the new one is complete and on disk. Returns 0 or gen_failed.
int writeNoiseFile();
