// SPDX-License-Identifier: MIT
// PLAY when one PortAudio call fails. No real device makes these calls
// fail on demand, so the link wraps each of them (and sf_close, to see when
// the file is released): a wrapper calls through to the real library unless
// the test has asked it to fail, and logs the call either way. A call may
// also be held up first, as a sound server that answers late holds it.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "playing.h"
#include "sound.h"
#include "velmora.h"

// The stream's thread logs its calls, and may outlive the PLAY that
// started it: the log has a lock, and what the test sets, atomics.
static std::mutex calls_lock;
static std::vector<std::string> calls;
static std::atomic<const char*> failing{""};  // the call that fails, or empty
static std::atomic<const char*> slow{""};     // the call held up, or empty
static std::atomic<int> slow_ms{0};           // for this long
static constexpr PaError injected = paInternalError;

static void logCall(const char* name) {
  std::lock_guard<std::mutex> lock(calls_lock);
  calls.emplace_back(name);
}

// Logs `name`, and holds it up if it is the slow one; true if it is the
// call that is to fail.
static bool fails(const char* name) {
  logCall(name);
  if (std::strcmp(slow, name) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms.load()));
  return std::strcmp(failing, name) == 0;
}

extern "C" {
PaError __real_Pa_StartStream(PaStream* stream);
PaError __real_Pa_IsStreamActive(PaStream* stream);
PaError __real_Pa_StopStream(PaStream* stream);
PaError __real_Pa_CloseStream(PaStream* stream);
PaError __real_Pa_Terminate(void);
int __real_sf_close(SNDFILE* file);
PaError __real_Pa_OpenStream(PaStream** stream, const PaStreamParameters* input,
                             const PaStreamParameters* output, double rate, unsigned long frames,
                             PaStreamFlags flags, PaStreamCallback* callback, void* user_data);

PaError __wrap_Pa_StartStream(PaStream* stream) {
  return fails("Pa_StartStream") ? injected : __real_Pa_StartStream(stream);
}
// Answered first, so that an answer held up comes late, as a server's may:
// the stream may have ended since.
PaError __wrap_Pa_IsStreamActive(PaStream* stream) {
  const PaError real = __real_Pa_IsStreamActive(stream);
  return fails("Pa_IsStreamActive") ? injected : real;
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
}

// A device that misbehaves as the file device cannot: PLAY's callback sees
// what such a device would show it, and the device gets what it returns.
enum class Device { as_it_is, runs_dry, delay_grows, stops_after_the_file, timing_moves_later };
static Device device = Device::as_it_is;
static PaStreamCallback* real_callback;
static unsigned long device_calls;
static uint64_t file_frames;
static double stall_limit = play_limits{}.stall;

static int misbehavingDevice(const void* input, void* output, unsigned long frames,
                             const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags,
                             void* user_data) {
  ++device_calls;
  PaStreamCallbackTimeInfo shown = time != nullptr ? *time : PaStreamCallbackTimeInfo{};
  if (device == Device::runs_dry && device_calls == 2) flags |= paOutputUnderflow;
  if (device == Device::timing_moves_later) {
    // Steady, two buffers queued, until the tenth buffer, which and all
    // after it are due 3000 frames later than the ones before account for:
    // more than a quarter of the period, a gap by the timing. That buffer
    // comes after a wait of half the three buffers queued last: long enough
    // for the queue to have run out had the device run ahead, and far too
    // short for a device that stopped asking.
    if (device_calls == 10)
      std::this_thread::sleep_for(std::chrono::microseconds(3 * frames * 500000 / 44100));
    shown.currentTime = 1.0 + static_cast<double>((device_calls - 1) * frames) / 44100.0;
    shown.outputBufferDacTime =
        shown.currentTime +
        (2.0 * static_cast<double>(frames) + (device_calls >= 10 ? 3000 : 0)) / 44100.0;
  }
  if (device == Device::delay_grows) {
    // Whatever it is handed is still queued, however long it has played.
    shown.currentTime = 1.0;
    shown.outputBufferDacTime = 1.0 + 1e12 / 44100.0;
  }
  const int result = real_callback(input, output, frames, &shown, flags, user_data);
  // Stops taking samples once it has played the file, in the silence after
  // it, for longer than PLAY waits for a stalled device.
  if (device == Device::stops_after_the_file &&
      static_cast<play_cursor*>(user_data)->frames_played >= file_frames) {
    std::this_thread::sleep_for(millisecondsOf(stall_limit + 1));
    return paAbort;
  }
  return result;
}

extern "C" {
PaError __wrap_Pa_OpenStream(PaStream** stream, const PaStreamParameters* input,
                             const PaStreamParameters* output, double rate, unsigned long frames,
                             PaStreamFlags flags, PaStreamCallback* callback, void* user_data) {
  real_callback = callback;
  device_calls = 0;
  if (fails("Pa_OpenStream")) return injected;
  return __real_Pa_OpenStream(stream, input, output, rate, frames, flags,
                              device == Device::as_it_is ? callback : misbehavingDevice, user_data);
}
int __wrap_sf_close(SNDFILE* file) {
  logCall("sf_close");
  return __real_sf_close(file);
}
}

struct FaultCase {
  const char* name;
  const char* failing;
  int code;
  std::string message;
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
    failing = "";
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
  // The file is closed once read, before the stream starts, whatever fails.
  std::vector<std::string> after;
  for (size_t i = 0; i < calls.size(); ++i)
    if (!after.empty() || calls[i] == (*c.failing != '\0' ? c.failing : "Pa_StopStream"))
      after.push_back(calls[i]);
  EXPECT_EQ(after, c.then);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], "sf_close");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "sf_close"), 1);
}

static const char* const ok = "";

INSTANTIATE_TEST_SUITE_P(
    Calls, PlaybackFault,
    testing::Values(FaultCase{"NoneFails",
                              ok,
                              0,
                              finishedReport(1000),
                              {"Pa_StopStream", "Pa_CloseStream", "Pa_Terminate"}},
                    FaultCase{"Start",
                              "Pa_StartStream",
                              play_no_start,
                              playLine(play_line::no_start, "Internal PortAudio error"),
                              {"Pa_StartStream", "Pa_CloseStream", "Pa_Terminate"}},
                    FaultCase{"Query",
                              "Pa_IsStreamActive",
                              play_no_query,
                              playLine(play_line::no_query, "Internal PortAudio error"),
                              {"Pa_IsStreamActive", "Pa_CloseStream", "Pa_Terminate"}},
                    FaultCase{"Stop",
                              "Pa_StopStream",
                              play_no_stop,
                              playLine(play_line::no_stop, "Internal PortAudio error"),
                              {"Pa_StopStream", "Pa_CloseStream", "Pa_Terminate"}},
                    FaultCase{"Close",
                              "Pa_CloseStream",
                              play_no_close,
                              playLine(play_line::no_close, "Internal PortAudio error"),
                              {"Pa_CloseStream", "Pa_Terminate"}},
                    FaultCase{"Terminate",
                              "Pa_Terminate",
                              play_no_terminate,
                              playLine(play_line::no_terminate, "Internal PortAudio error"),
                              {"Pa_Terminate"}}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// A device that runs dry within the file, and one whose delay grows as fast
// as it plays, so that the file is never heard to its end: neither is a
// success, and the second is given up in time.
TEST_F(Playback, DeviceThatMisbehavesIsReported) {
  captureTo("raw");
  const size_t frames = 20000;  // more than one period
  writeSoundFile(noise_file_name, testSignal(frames), 1, 44100);
  std::string output;

  // The failure comes after the stream has started: the notices that the
  // libraries printed as it started are shown all the same.
  device = Device::runs_dry;
  std::string errors;
  EXPECT_EQ(play(&output, child_file_size_limit, &errors), play_dropped_out);
  EXPECT_EQ(output, playLine(play_line::dropped_out, 1u, 20000u));
  EXPECT_NE(errors.find("jack"), std::string::npos) << errors;

  // The null device alone, which takes samples as fast as they come and
  // keeps none of them.
  world_.setAsoundrc("pcm.!default {\n  type null\n}\n");
  device = Device::delay_grows;
  limits_.overdue = 1;  // the click's bound, shortened
  EXPECT_EQ(play(&output), play_overdue);
  device = Device::as_it_is;
  EXPECT_EQ(output, playLine(play_line::overdue, 0u, 20000u));
  const auto lasts = std::chrono::duration<double>(frames / 44100.0 + play_margin_seconds);
  EXPECT_GE(play_took_, lasts + millisecondsOf(limits_.overdue));
  EXPECT_LT(play_took_, lasts + millisecondsOf(limits_.overdue + 3));
}

// A timing that moves later mid-file is a gap through PulseAudio, whose
// timing is exact, and none through PipeWire's PulseAudio server, whose
// timing moves so without one: PLAY tells them apart by the process that
// serves the socket PULSE_SERVER names.
TEST_F(Playback, TimingThatMovesLaterIsAGapUnlessThroughPipeWire) {
  captureTo("raw");
  const size_t frames = 16 * 8192;  // periods enough for the timing to hold steady
  writeSoundFile(noise_file_name, testSignal(frames), 1, 44100);
  const struct {
    const char* server;
    int code;
  } cases[] = {{"pulseaudio", play_dropped_out}, {"pipewire-pulse", 0}};
  for (const auto& c : cases) {
    const std::string socket = world_.dir.path + "/" + c.server;
    const NamedListener server(socket, c.server);
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    device = Device::timing_moves_later;
    std::string output;
    EXPECT_EQ(play(&output), c.code) << c.server << ": " << output;
    device = Device::as_it_is;
  }
  setenv("PULSE_SERVER", world_.pulse_server.c_str(), 1);
}

// A device that stops in the silence after the file, once it has played
// every frame, has played the file: PLAY says so once it has waited out the
// stall, and the device's own capture holds the whole file.
TEST_F(Playback, DeviceThatStopsAfterTheWholeFileHasPlayedIt) {
  captureTo("raw");
  const size_t frames = 20000;
  const std::vector<float> signal = testSignal(frames);
  writeSoundFile(noise_file_name, signal, 1, 44100);
  file_frames = frames;
  device = Device::stops_after_the_file;
  limits_.stall = stall_limit = 1;
  std::string output;
  const int result = play(&output);
  device = Device::as_it_is;
  stall_limit = play_limits{}.stall;
  EXPECT_EQ(result, 0) << output;
  EXPECT_EQ(output.substr(0, finishedReport(frames).size()), finishedReport(frames));
  expectPlayed(readFile(capture_), signal);
}

// A call that starts the stream and returns only after PLAY has given up
// on it, as one that a sound server answers late: PLAY says the call did
// not return, whatever the call says once it does, and the stream does not
// play after all (the device here plays in real time, as a server's sink
// does). PortAudio is let go of, so that the next PLAY plays.
struct LateCase {
  const char* name;
  const char* call;
  bool fails;  // once it returns
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class LateCall : public Playback, public testing::WithParamInterface<LateCase> {
 protected:
  void TearDown() override {
    slow = "";
    failing = "";
    Playback::TearDown();
  }
};

TEST_P(LateCall, IsNoAnswerAndTheStreamDoesNotPlay) {
  const LateCase& c = GetParam();
  world_.setAsoundrc(quantumGraphConfig(QUANTUM_GRAPH_PLUGIN, "quantum_graph", 1024, 0, 0, capture_,
                                        world_.dir.path + "/starts"));
  const std::vector<float> signal = testSignal(44100);
  writeSoundFile(noise_file_name, signal, 1, 44100);
  limits_.start = 0.5;  // the click's bound, shortened
  slow_ms = 750;
  slow = c.call;
  if (c.fails) failing = c.call;

  std::string output;
  EXPECT_EQ(play(&output), play_no_answer);
  EXPECT_EQ(output, playLine(play_line::no_answer, c.call, limits_.start));
  EXPECT_LT(readFile(capture_).size(), signal.size() * sizeof(float) / 2)
      << "the stream played after all";

  slow = "";
  failing = "";
  unlink(capture_.c_str());
  const std::vector<float> next = testSignal(1000);
  writeSoundFile(noise_file_name, next, 1, 44100);
  EXPECT_EQ(play(&output), 0);
  EXPECT_EQ(output, finishedReport(next.size()));
  expectPlayed(readFile(capture_), next);
}

INSTANTIATE_TEST_SUITE_P(Calls, LateCall,
                         testing::Values(LateCase{"OpenThatFails", "Pa_OpenStream", true},
                                         LateCase{"OpenThatSucceeds", "Pa_OpenStream", false},
                                         LateCase{"StartThatFails", "Pa_StartStream", true},
                                         LateCase{"StartThatSucceeds", "Pa_StartStream", false}),
                         [](const testing::TestParamInfo<LateCase>& info) {
                           return info.param.name;
                         });

// Once the outcome is known, PortAudio may take a while to let go (a sound
// server slow to close the stream): PLAY waits up to its bound for it,
// saying nothing of it, and past the bound says that the release goes on
// in the background; the next PLAY waits as long for it, and then plays.
TEST_F(Playback, ReleaseThatTakesAWhileIsWaitedFor) {
  captureTo("raw");
  writeSoundFile(noise_file_name, testSignal(1000), 1, 44100);
  const std::string refused = playLine(play_line::no_start, "Internal PortAudio error");
  failing = "Pa_StartStream";
  slow = "Pa_Terminate";
  std::string output;

  slow_ms = 600;  // within the click's bound
  EXPECT_EQ(play(&output), play_no_start);
  EXPECT_EQ(output, refused);
  EXPECT_GE(play_took_, std::chrono::milliseconds(slow_ms));

  slow_ms = 1200;  // beyond the bound, shortened
  limits_.release = 0.3;
  EXPECT_EQ(play(&output), play_no_start);
  EXPECT_EQ(output, refused + playLine(play_line::not_released));

  failing = "";
  slow = "";
  limits_ = play_limits{};
  EXPECT_EQ(play(&output), 0);
  EXPECT_EQ(output, finishedReport(1000));
}

// The stream's end wakes PLAY at once, however it comes: while PLAY waits
// for it, or between a query that found the stream still running and that
// wait (an answer that came late). PLAY returns once the device, here one
// that plays in real time, has played the file: never only once it would
// give up on a device that stopped (its bounds are the click's, lengthened,
// so that a wake-up lost shows).
struct EndCase {
  const char* name;
  const char* slow;  // the call held up, or none
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class StreamsEnd : public Playback, public testing::WithParamInterface<EndCase> {
 protected:
  void TearDown() override {
    slow = "";
    Playback::TearDown();
  }
};

TEST_P(StreamsEnd, WakesPlayAtOnce) {
  world_.setAsoundrc(quantumGraphConfig(QUANTUM_GRAPH_PLUGIN, "quantum_graph", 1024, 0, 0, capture_,
                                        world_.dir.path + "/starts"));
  const std::vector<float> signal = testSignal(5000);  // with the margin, 0.2 s
  writeSoundFile(noise_file_name, signal, 1, 44100);
  limits_.stall = 30;
  limits_.overdue = 30;
  slow_ms = 500;  // far longer than the file lasts
  slow = GetParam().slow;

  std::string output;
  EXPECT_EQ(play(&output), 0);
  EXPECT_EQ(output, finishedReport(signal.size()));
  expectPlayed(readFile(capture_), signal);
  EXPECT_LT(play_took_, std::chrono::seconds(5));
}

INSTANTIATE_TEST_SUITE_P(Ends, StreamsEnd,
                         testing::Values(EndCase{"WhilePlayWaits", ""},
                                         EndCase{"AfterAQueryAnsweredLate", "Pa_IsStreamActive"}),
                         [](const testing::TestParamInfo<EndCase>& info) {
                           return std::string(info.param.name);
                         });
