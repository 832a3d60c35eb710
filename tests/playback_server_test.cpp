// SPDX-License-Identifier: MIT
// PLAY through a sound server, as on a desktop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "capture.h"
#include "playing.h"
#include "sound.h"
#include "velmora.h"

using std::chrono::milliseconds;
using std::chrono::seconds;

// A private sound server plays in real time into a capture. A stream that
// ends while the server still holds samples loses them, which no device
// that takes samples as fast as they come can show.
class ThroughServer : public Playback {
 protected:
  void start(SoundServer::Kind kind) {
    server_ = std::make_unique<SoundServer>(kind);
    world_.pulse_server = server_->address();
    world_.enter();
    world_.setAsoundrc(pulse_config);
  }

  // The latency a desktop user may have asked every PulseAudio client for
  // (0: none asked); libpulse reads it when PLAY connects.
  static void askForLatency(int milliseconds) {
    if (milliseconds > 0)
      setenv("PULSE_LATENCY_MSEC", std::to_string(milliseconds).c_str(), 1);
    else
      unsetenv("PULSE_LATENCY_MSEC");
  }
  void TearDown() override {
    askForLatency(0);
    Playback::TearDown();
  }

  // Runs `action` on its own thread once the sink has played its first
  // sound (or after 10 s), and waits for it when it goes.
  void atFirstSound(std::function<void()> action) {
    helper_ = std::thread([this, action] {
      const auto deadline = SoundServer::Clock::now() + seconds(10);
      while (server_->firstSound() == SoundServer::Clock::time_point{} &&
             SoundServer::Clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(5));
      action();
    });
  }
  void joinHelper() {
    if (helper_.joinable()) helper_.join();
  }

  std::unique_ptr<SoundServer> server_;
  std::thread helper_;
};

static std::string nameOf(SoundServer::Kind kind) {
  return kind == SoundServer::pulseaudio ? "PulseAudio" : "PipeWire";
}

static const auto both_servers = testing::Values(SoundServer::pulseaudio, SoundServer::pipewire);

using LatencyCase = std::tuple<SoundServer::Kind, int, size_t>;  // server, ms, frames

class EveryFrameThroughServer : public ThroughServer,
                                public testing::WithParamInterface<LatencyCase> {
 protected:
  void SetUp() override {
    ThroughServer::SetUp();
    start(std::get<0>(GetParam()));
  }
};

// Whatever latency the user set, the sink gets every frame, in order and
// without a gap of silence between them, and only then does PLAY report
// success.
TEST_P(EveryFrameThroughServer, ReachesTheSinkBitForBit) {
  const size_t frames = std::get<2>(GetParam());
  const std::vector<float> signal = testSignal(frames);
  writeSoundFile(noise_file_name, signal, 1, 44100);
  askForLatency(std::get<1>(GetParam()));

  std::string output;
  EXPECT_EQ(play(&output), 0);
  EXPECT_EQ(output, finishedReport(frames));
  ASSERT_TRUE(server_->settle(milliseconds(200)));
  expectPlayed(server_->captured(), signal);
}

INSTANTIATE_TEST_SUITE_P(Servers, EveryFrameThroughServer,
                         testing::Combine(both_servers, testing::Values(0, 20, 60, 200, 2000),
                                          testing::Values(1000, 3 * 44100)),
                         [](const testing::TestParamInfo<LatencyCase>& info) {
                           const int latency = std::get<1>(info.param);
                           return nameOf(std::get<0>(info.param)) + "_" +
                                  (latency == 0 ? std::string("DefaultLatency")
                                                : std::to_string(latency) + "ms") +
                                  "_" + std::to_string(std::get<2>(info.param)) + "frames";
                         });

class OnEachServer : public ThroughServer, public testing::WithParamInterface<SoundServer::Kind> {
 protected:
  void SetUp() override {
    ThroughServer::SetUp();
    start(GetParam());
  }
};

TEST_P(OnEachServer, ServerGoneMidwayIsReportedAsSuch) {
  writeSoundFile(noise_file_name, testSignal(10 * 44100), 1, 44100);
  atFirstSound([this] {
    std::this_thread::sleep_for(seconds(1));
    server_->kill();
  });
  std::string output;
  const int result = play(&output);
  joinHelper();

  EXPECT_EQ(result, play_cut_short);
  std::smatch played;
  ASSERT_TRUE(std::regex_match(output, played, cutShortReport(441000))) << output;
  // About a second's worth had been heard; more than two would be frames
  // counted as they were handed over, not as they were played.
  EXPECT_GT(std::stoul(played[1]), 44100u / 2);
  EXPECT_LT(std::stoul(played[1]), 2 * 44100u);
}

// Every sample was handed over at once (the file is shorter than the
// stream's buffer), but the server went before it had played them: that
// is no success.
TEST_P(OnEachServer, ServerGoneBeforeTheLastSampleIsHeardIsReportedAsSuch) {
  writeSoundFile(noise_file_name, testSignal(10000), 1, 44100);
  atFirstSound([this] { server_->kill(); });
  std::string output;
  const int result = play(&output);
  joinHelper();

  EXPECT_EQ(result, play_cut_short);
  std::smatch played;
  ASSERT_TRUE(std::regex_match(output, played, cutShortReport(10000))) << output;
  EXPECT_LT(std::stoul(played[1]), 10000u);
}

static const std::regex stalled_report(
    "\nplay_wave_file_o\\(\\):  PortAudio stream stalled, after ([0-9]+) of ([0-9]+) noise "
    "frames\n");

class ThroughPulseAudio : public ThroughServer {
 protected:
  void SetUp() override {
    ThroughServer::SetUp();
    start(SoundServer::pulseaudio);
  }
};

// A sink that stops taking samples and never starts again: PLAY gives up
// within its bound, says how far it got, and returns. (PipeWire wakes a
// suspended sink again while a stream plays to it.)
TEST_F(ThroughPulseAudio, SinkSuspendedForGoodIsGivenUp) {
  writeSoundFile(noise_file_name, testSignal(10 * 44100), 1, 44100);
  atFirstSound([this] {
    std::this_thread::sleep_for(milliseconds(500));
    int status = -1;
    runCommand({"pactl", "suspend-sink", "capture", "1"}, &status,
               {"", {{"PULSE_SERVER", server_->address()}, {"HOME", world_.home}}, true, true});
    EXPECT_EQ(status, 0) << "pactl suspend-sink";
  });
  std::string output;
  const auto began = SoundServer::Clock::now();
  const int result = play(&output);
  const auto took = SoundServer::Clock::now() - began;
  joinHelper();

  EXPECT_EQ(result, play_stalled);
  std::smatch played;
  ASSERT_TRUE(std::regex_match(output, played, stalled_report)) << output;
  EXPECT_GT(std::stoul(played[1]), 0u);
  EXPECT_LT(std::stoul(played[1]), 441000u);
  EXPECT_EQ(played[2], "441000");
  EXPECT_LT(took, seconds(play_stall_seconds + 6));
}

// A latency of 1 ms leaves the stream's server buffer smaller than any
// period PLAY hands over: PulseAudio never asks for a sample, and PLAY
// gives up within its bound; PipeWire raises such a latency to its own
// quantum, and PLAY plays every frame.
TEST_P(OnEachServer, LatencyBelowAPeriodIsPlayedOrGivenUp) {
  const std::vector<float> signal = testSignal(3 * 44100);
  writeSoundFile(noise_file_name, signal, 1, 44100);
  askForLatency(1);
  std::string output;
  const auto began = SoundServer::Clock::now();
  const int result = play(&output);
  const auto took = SoundServer::Clock::now() - began;

  if (GetParam() == SoundServer::pulseaudio) {
    EXPECT_EQ(result, play_stalled);
    EXPECT_EQ(output,
              "\nplay_wave_file_o():  PortAudio stream stalled, after 0 of 132300 noise frames\n");
    EXPECT_LT(took, seconds(play_stall_seconds + 4));
  } else {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(output, finishedReport(signal.size()));
    ASSERT_TRUE(server_->settle(milliseconds(200)));
    expectPlayed(server_->captured(), signal);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, OnEachServer, both_servers,
                         [](const testing::TestParamInfo<SoundServer::Kind>& info) {
                           return nameOf(info.param);
                         });

// The wait after the last sample is measured in time, whatever the file's
// rate: PLAY returns soon after the sink has played it.
class ReturnThroughServer : public ThroughPulseAudio, public testing::WithParamInterface<int> {};

TEST_P(ReturnThroughServer, ComesSoonAfterTheLastSampleAtAnyRate) {
  const int rate = GetParam();
  const size_t frames = 2 * static_cast<size_t>(rate);
  writeSoundFile(noise_file_name, testSignal(frames), 1, rate);

  std::string output;
  EXPECT_EQ(play(&output), 0);
  const auto returned = SoundServer::Clock::now();
  EXPECT_EQ(output, finishedReport(frames));
  ASSERT_TRUE(server_->settle(milliseconds(200)));
  ASSERT_NE(server_->lastSound(), SoundServer::Clock::time_point{});
  // The server resamples to its sink's rate: the sound is the file's
  // length, heard in full before PLAY returns, and PLAY then asks at most
  // a second later.
  EXPECT_GT(server_->lastSound() - server_->firstSound(), milliseconds(1900));
  EXPECT_LT(server_->lastSound(), returned);
  EXPECT_LT(returned - server_->lastSound(), milliseconds(1500));
}

INSTANTIATE_TEST_SUITE_P(Rates, ReturnThroughServer, testing::Values(1000, 192000, 384000),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "Hz";
                         });
