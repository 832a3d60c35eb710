// SPDX-License-Identifier: MIT
// What the playback tests play and how they check what was played: the
// .asoundrc texts that make ALSA's default device a capture (its file plugin
// over the null device, faster than real time) or a card that is not there,
// the comparison of a capture with the samples it should hold, and the test
// signals and sound files they play.
#pragma once

#include <sndfile.h>

#include <string>
#include <vector>

#include "play_lines.h"
#include "product.h"

// The text of an .asoundrc that captures to `path` as "raw" or "wav".
std::string captureConfig(const std::string& path, const std::string& format);

// An .asoundrc whose default device is a card that does not exist, so that
// PortAudio finds no default output.
constexpr const char* no_card_config = "pcm.!default {\n  type hw\n  card 7\n}\n";

// How a raw float capture departs from what it should hold: after
// PortAudio's leading silence exactly the samples `expected`, bit for bit,
// and then nothing but silence. Empty if it holds just that; `silence` and
// `at`, if given, get the length of a gap of silence where it first
// departs, and the frame of the file where that is.
std::string playedDifference(const std::string& captured, const float* expected, size_t count,
                             size_t* silence = nullptr, size_t* at = nullptr);

// Checks that a capture holds just that.
void expectPlayed(const std::string& captured, const float* expected, size_t count);
inline void expectPlayed(const std::string& captured, const std::vector<float>& expected) {
  expectPlayed(captured, expected.data(), expected.size());
}

// Noise-like samples, none of them zero, some well above 1.0.
std::vector<float> testSignal(size_t count);

// libsndfile's channel positions (SF_CHANNEL_MAP_*), by their short names.
namespace position {
enum : int {
  M = SF_CHANNEL_MAP_MONO,
  L = SF_CHANNEL_MAP_LEFT,
  R = SF_CHANNEL_MAP_RIGHT,
  FL = SF_CHANNEL_MAP_FRONT_LEFT,
  FR = SF_CHANNEL_MAP_FRONT_RIGHT,
  FC = SF_CHANNEL_MAP_FRONT_CENTER,
  LFE = SF_CHANNEL_MAP_LFE,
  BL = SF_CHANNEL_MAP_REAR_LEFT,
  BR = SF_CHANNEL_MAP_REAR_RIGHT,
  BC = SF_CHANNEL_MAP_REAR_CENTER,
  SL = SF_CHANNEL_MAP_SIDE_LEFT,
  SR = SF_CHANNEL_MAP_SIDE_RIGHT,
  W = SF_CHANNEL_MAP_AMBISONIC_B_W,
};
}  // namespace position

// A float WAVE file of interleaved `samples`, through libsndfile; its
// channels at `positions` (libsndfile's SF_CHANNEL_MAP_*, in the order of
// WAVE_FORMAT_EXTENSIBLE's channel mask), if given. Throws std::runtime_error
// if the file cannot be written whole.
void writeSoundFile(const std::string& path, const std::vector<float>& samples, int channels,
                    int rate, std::vector<int> positions = {});
