// SPDX-License-Identifier: MIT
// The constants that generation and playback share.
#pragma once

#include <cstdint>

// Relative on purpose: the noise file lives in the process's working directory.
constexpr const char* noise_file_name = "Real_pink_noise.wav";

constexpr uint32_t sample_rate = 44100;
constexpr uint16_t channel_count = 1;
constexpr uint16_t bytes_per_sample = 4;  // 32-bit IEEE 754 float

// 100 seconds of mono noise.
constexpr uint64_t lfa_eleNum = 100 * uint64_t{sample_rate};
