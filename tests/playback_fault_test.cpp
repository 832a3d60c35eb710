// SPDX-License-Identifier: MIT
// PLAY when one PortAudio call fails. No real device makes these calls
// fail on demand, so the link wraps each of them (and sf_close, to see the
// file released): a wrapper calls through to the real library unless the
// test has asked it to fail, and logs the call either way.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <string>
#include <vector>

#include "capture.h"
#include "playing.h"
#include "velmora.h"

static std::vector<std::string> calls;
static std::string failing;  // the call that fails, or empty
static constexpr PaError injected = paInternalError;

// Logs `name`; true if it is the call that is to fail.
static bool fails(const char* name) {
  calls.emplace_back(name);
  return failing == name;
}

extern "C" {
PaError __real_Pa_StartStream(PaStream* stream);
PaError __real_Pa_IsStreamActive(PaStream* stream);
PaError __real_Pa_StopStream(PaStream* stream);
PaError __real_Pa_CloseStream(PaStream* stream);
PaError __real_Pa_Terminate(void);
int __real_sf_close(SNDFILE* file);

PaError __wrap_Pa_StartStream(PaStream* stream) {
  return fails("Pa_StartStream") ? injected : __real_Pa_StartStream(stream);
}
PaError __wrap_Pa_IsStreamActive(PaStream* stream) {
  return fails("Pa_IsStreamActive") ? injected : __real_Pa_IsStreamActive(stream);
}
PaError __wrap_Pa_StopStream(PaStream* stream) {
  return fails("Pa_StopStream") ? injected : __real_Pa_StopStream(stream);
}
// A stream or library whose release "failed" is still released for real,
// so that the test leaks nothing.
PaError __wrap_Pa_CloseStream(PaStream* stream) {
  const PaError real = __real_Pa_CloseStream(stream);
  return fails("Pa_CloseStream") ? injected : real;
}
PaError __wrap_Pa_Terminate(void) {
  const PaError real = __real_Pa_Terminate();
  return fails("Pa_Terminate") ? injected : real;
}
int __wrap_sf_close(SNDFILE* file) {
  calls.emplace_back("sf_close");
  return __real_sf_close(file);
}
}

struct FaultCase {
  const char* name;
  const char* failing;
  int code;
  const char* message;
  // The wrapped calls from the one that failed to the end, in order.
  std::vector<std::string> then;
};

class PlaybackFault : public Playback, public testing::WithParamInterface<FaultCase> {
 protected:
  void SetUp() override {
    Playback::SetUp();
    captureTo("raw");
    writeSoundFile(noise_file_name, testSignal(1000), 1, 44100);
    calls.clear();
  }
  void TearDown() override {
    failing.clear();
    Playback::TearDown();
  }
};

TEST_P(PlaybackFault, ReportsItAndReleasesTheRestInOrder) {
  const FaultCase& c = GetParam();
  failing = c.failing;

  std::string output;
  EXPECT_EQ(play(&output), c.code);
  EXPECT_EQ(output, c.message);

  // The stream asks once before the first sleep and goes inactive within
  // a second or two: the questions in between are not counted.
  std::vector<std::string> after;
  for (size_t i = 0; i < calls.size(); ++i)
    if (!after.empty() || calls[i] == (*c.failing != '\0' ? c.failing : "Pa_StopStream"))
      after.push_back(calls[i]);
  EXPECT_EQ(after, c.then);
}

static const char* const ok = "";

INSTANTIATE_TEST_SUITE_P(
    Calls, PlaybackFault,
    testing::Values(
        FaultCase{"NoneFails",
                  ok,
                  0,
                  "\nplay_wave_file_o():  PortAudio finished playing 1000 noise frames!\n",
                  {"Pa_StopStream", "Pa_CloseStream", "Pa_Terminate", "sf_close"}},
        FaultCase{"Start",
                  "Pa_StartStream",
                  play_no_start,
                  "\nplay_wave_file_o():  Unable to start PortAudio stream: Internal PortAudio "
                  "error\n",
                  {"Pa_StartStream", "Pa_CloseStream", "Pa_Terminate", "sf_close"}},
        FaultCase{"Query",
                  "Pa_IsStreamActive",
                  play_no_query,
                  "\nplay_wave_file_o():  Unable to query PortAudio stream: Internal PortAudio "
                  "error\n",
                  {"Pa_IsStreamActive", "Pa_CloseStream", "Pa_Terminate", "sf_close"}},
        FaultCase{"Stop",
                  "Pa_StopStream",
                  play_no_stop,
                  "\nplay_wave_file_o():  Unable to stop PortAudio stream: Internal PortAudio "
                  "error\n",
                  {"Pa_StopStream", "Pa_CloseStream", "Pa_Terminate", "sf_close"}},
        FaultCase{"Close",
                  "Pa_CloseStream",
                  play_no_close,
                  "\nplay_wave_file_o():  PortAudio stream close failed: Internal PortAudio "
                  "error\n",
                  {"Pa_CloseStream", "Pa_Terminate", "sf_close"}},
        FaultCase{"Terminate",
                  "Pa_Terminate",
                  play_no_terminate,
                  "\nplay_wave_file_o():  PortAudio termination failed: Internal PortAudio "
                  "error\n",
                  {"Pa_Terminate", "sf_close"}}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });
