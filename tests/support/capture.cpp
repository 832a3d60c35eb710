// SPDX-License-Identifier: MIT
#include "capture.h"

#include <sndfile.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

// The capture takes FLOAT_LE alone: a stream opened in any other format is
// converted on its way there, and so no longer matches the file.
std::string captureConfig(const std::string& path, const std::string& format) {
  return "pcm.!default {\n  type plug\n  slave {\n    pcm {\n      type file\n      slave.pcm "
         "\"null\"\n      file \"" +
         path + "\"\n      format \"" + format + "\"\n    }\n    format FLOAT_LE\n  }\n}\n";
}

std::string playedDifference(const std::string& captured, const float* expected, size_t count,
                             size_t* silence, size_t* at) {
  if (silence != nullptr) *silence = 0;
  if (at != nullptr) *at = 0;
  if (captured.size() % sizeof(float) != 0) return "the capture is not whole samples";
  const size_t total = captured.size() / sizeof(float);
  std::vector<uint32_t> played(total);
  // An empty vector may have no storage at all, which memcpy must not see.
  if (total > 0) std::memcpy(played.data(), captured.data(), captured.size());
  size_t start = 0;
  while (start < total && played[start] == 0) ++start;
  if (total - start < count) return "fewer samples played than the file holds";
  // Bit patterns, so that every value compares as exactly what it is.
  const auto* wanted = reinterpret_cast<const uint32_t*>(expected);
  size_t same = 0;
  while (same < count && played[start + same] == wanted[same]) ++same;
  if (same < count) {
    size_t silent = 0;  // a gap of silence shows as a run of zeros
    while (start + same + silent < total && played[start + same + silent] == 0) ++silent;
    if (silence != nullptr) *silence = silent;
    if (at != nullptr) *at = same;
    return "the samples played differ from the file's from frame " + std::to_string(same) + " of " +
           std::to_string(count) +
           (silent > 0 ? ", where " + std::to_string(silent) + " samples of silence were inserted"
                       : std::string(", which was changed"));
  }
  for (size_t i = start + count; i < total; ++i)
    if (played[i] != 0) return "sample " + std::to_string(i) + " after the end is not silence";
  return "";
}

std::vector<float> testSignal(size_t count) {
  std::vector<float> samples(count);
  uint32_t state = 12345;
  for (float& sample : samples) {
    state = state * 1103515245u + 12345u;
    sample = static_cast<float>(static_cast<int>(state >> 8) - (1 << 23) + 1) / (1 << 21);
    if (sample == 0.0f) sample = 0.5f;
  }
  return samples;
}

void writeSoundFile(const std::string& path, const std::vector<float>& samples, int channels,
                    int rate, std::vector<int> positions) {
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  info.channels = channels;
  info.samplerate = rate;
  // Positions are WAVE_FORMAT_EXTENSIBLE's channel mask, which keeps the
  // channels in the mask's order whatever order they are given in.
  info.format = (positions.empty() ? SF_FORMAT_WAV : SF_FORMAT_WAVEX) | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr)
    throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
  // libsndfile names the mask's front three LEFT, RIGHT and CENTER; given
  // its other names for them, it writes no mask at all.
  for (int& position : positions)
    position = position == SF_CHANNEL_MAP_FRONT_LEFT     ? SF_CHANNEL_MAP_LEFT
               : position == SF_CHANNEL_MAP_FRONT_RIGHT  ? SF_CHANNEL_MAP_RIGHT
               : position == SF_CHANNEL_MAP_FRONT_CENTER ? SF_CHANNEL_MAP_CENTER
                                                         : position;
  if (!positions.empty() &&
      sf_command(file, SFC_SET_CHANNEL_MAP_INFO, positions.data(),
                 static_cast<int>(positions.size() * sizeof(int))) != SF_TRUE) {
    sf_close(file);
    throw std::runtime_error("cannot write " + path + ": libsndfile has no mask for its positions");
  }
  const sf_count_t written =
      sf_write_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(file);
  if (written != static_cast<sf_count_t>(samples.size()))
    throw std::runtime_error("cannot write " + path + ": " + std::to_string(written) + " of " +
                             std::to_string(samples.size()) + " samples written");
}
