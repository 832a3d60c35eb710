// SPDX-License-Identifier: MIT
// PortAudio's callback: each sample handed over once, in order and unchanged,
// then silence until the device has played the last frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <vector>

#include "playback.h"

// Bit patterns, so that NaN and -0.0 compare as what they are.
static std::vector<uint32_t> bitsOf(const float* samples, size_t count) {
  std::vector<uint32_t> words(count);
  std::memcpy(words.data(), samples, count * sizeof(float));
  return words;
}

// A device as the callback sees it: each buffer it asks for reaches its
// output `delay` frames after the call (0: a device that reports no
// timing), and it asks again once it has played a buffer's worth.
struct CallbackCase {
  const char* name;
  std::vector<float> samples;
  uint32_t channels;
  unsigned long frame_count;
  uint64_t delay;   // frames
  uint64_t margin;  // frames
  // Device channel i plays file channel layout[i], or silence; empty: the
  // file's channels as they are.
  std::vector<uint32_t> layout = {};
};

void PrintTo(const CallbackCase& c, std::ostream* os) { *os << c.name; }

class Callback : public testing::TestWithParam<CallbackCase> {};

// Calls the callback as such a device would until it says it is done:
// the samples come out in order and unchanged, then only silence, and it
// ends on the first call by which the device has played the last frame
// and the margin of silence after it, not before.
TEST_P(Callback, DeliversEverySampleOnceThenSilenceUntilTheLastIsPlayed) {
  const CallbackCase& c = GetParam();
  constexpr double rate = 1000.0;
  const uint64_t frames = c.samples.size() / c.channels;
  play_cursor cursor;
  cursor.samples = c.samples.data();
  cursor.count = static_cast<uint32_t>(c.samples.size());
  cursor.channels = c.channels;
  cursor.layout.channels = c.layout.empty() ? c.channels : static_cast<uint32_t>(c.layout.size());
  for (uint32_t i = 0; i < cursor.layout.channels; ++i)
    cursor.layout.source[i] = c.layout.empty() ? i : c.layout[i];
  cursor.plain = cursor.layout.plain();
  cursor.frames_due = frames + c.margin;
  cursor.timing.rate = rate;
  cursor.timing.file_frames = frames;
  const uint32_t device_channels = cursor.layout.channels;
  const size_t per_call = c.frame_count * device_channels;

  // The call whose buffer starts `delay` frames after the last frame.
  const uint64_t wanted = frames + c.margin;
  const uint64_t last_call =
      wanted == 0 ? 1 : (wanted + c.delay + c.frame_count - 1) / c.frame_count + 1;
  std::vector<float> played;
  for (uint64_t call = 1; call <= last_call; ++call) {
    const double now = static_cast<double>((call - 1) * c.frame_count) / rate;
    const PaStreamCallbackTimeInfo time{0.0, c.delay == 0 ? 0.0 : now,
                                        c.delay == 0 ? 0.0 : now + c.delay / rate};
    std::vector<float> output(per_call, 12345.0f);  // anything not written shows
    const int result = play_callback_o(nullptr, output.data(), c.frame_count, &time, 0, &cursor);
    ASSERT_EQ(result, call == last_call ? paAbort : paContinue) << "call " << call;
    played.insert(played.end(), output.begin(), output.end());
  }
  EXPECT_EQ(cursor.position, cursor.count);
  EXPECT_NE(cursor.last_call_ns.load(), 0);
  EXPECT_GE(cursor.frames_played.load(), frames);
  EXPECT_EQ(cursor.dropouts, 0u);

  std::vector<float> expected(played.size(), 0.0f);
  for (uint64_t frame = 0; frame < frames; ++frame)
    for (uint32_t i = 0; i < device_channels; ++i) {
      const uint32_t source = cursor.layout.source[i];
      if (source != play_silent)
        expected[frame * device_channels + i] = c.samples[frame * c.channels + source];
    }
  EXPECT_EQ(bitsOf(played.data(), played.size()), bitsOf(expected.data(), expected.size()));
}

static std::vector<float> ramp(size_t count) {
  std::vector<float> samples(count);
  for (size_t i = 0; i < count; ++i) samples[i] = 0.001f * static_cast<float>(i + 1);
  return samples;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Callback,
    testing::Values(
        CallbackCase{"NoSamples", {}, 1, 8, 0, 0},
        CallbackCase{"NoSamplesBehindADelay", {}, 1, 8, 20, 0},
        CallbackCase{"MultipleOfTheBuffer", ramp(24), 1, 8, 0, 0},
        CallbackCase{"Remainder", ramp(19), 1, 8, 0, 0},
        CallbackCase{"LessThanOneBuffer", ramp(3), 1, 8, 0, 0},
        CallbackCase{"DelayOfPartOfABuffer", ramp(19), 1, 8, 5, 0},
        CallbackCase{"DelayOfManyBuffers", ramp(24), 1, 8, 50, 0},
        CallbackCase{"StereoRemainder", ramp(10), 2, 4, 0, 0},
        CallbackCase{"StereoBehindADelay", ramp(20), 2, 4, 9, 0},
        CallbackCase{"MarginAfterTheLast", ramp(19), 1, 8, 5, 6},
        CallbackCase{"StereoMarginAfterTheLast", ramp(20), 2, 4, 0, 5},
        CallbackCase{
            "ThreeOnFiveChannels", ramp(21), 3, 4, 3, 2, {0, 1, play_silent, play_silent, 2}},
        CallbackCase{"SixReordered", ramp(60), 6, 3, 0, 0, {0, 1, 4, 5, 2, 3}},
        CallbackCase{"LoudValuesUnchanged",
                     {6.0f, -5.5f, 1.0000001f, 1e30f, -0.0f, std::numeric_limits<float>::infinity(),
                      std::nanf("")},
                     1,
                     4,
                     3,
                     0}),
    [](const testing::TestParamInfo<CallbackCase>& info) { return info.param.name; });
