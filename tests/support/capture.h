// SPDX-License-Identifier: MIT
// ALSA's file plugin as the default device: whatever PortAudio plays is
// written to a file, over the null device, faster than real time.
#pragma once

#include <regex>
#include <string>
#include <vector>

// The text of an .asoundrc that captures to `path` as "raw" or "wav".
std::string captureConfig(const std::string& path, const std::string& format);

// An .asoundrc whose default device is a card that does not exist, so that
// PortAudio finds no default output.
constexpr const char* no_card_config = "pcm.!default {\n  type hw\n  card 7\n}\n";

// Checks a raw float capture: after PortAudio's leading silence come exactly
// the samples `expected`, bit for bit, and then nothing but silence.
void expectPlayed(const std::string& captured, const float* expected, size_t count);
inline void expectPlayed(const std::string& captured, const std::vector<float>& expected) {
  expectPlayed(captured, expected.data(), expected.size());
}

// PLAY's report of a file of `frames` frames played to its end.
std::string finishedReport(size_t frames);

// PLAY's report of a stream that ended before a file of `frames` frames
// did; how far it got is the first group.
std::regex cutShortReport(size_t frames);

// Noise-like samples, none of them zero, some well above 1.0.
std::vector<float> testSignal(size_t count);

// A float WAVE file of interleaved `samples`, through libsndfile.
void writeSoundFile(const std::string& path, const std::vector<float>& samples, int channels,
                    int rate);
