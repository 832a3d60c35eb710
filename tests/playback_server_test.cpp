// PLAY through a sound server, as on a desktop.
#include <gtest/gtest.h>

#include <chrono>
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

  std::unique_ptr<SoundServer> server_;
};

static std::string nameOf(SoundServer::Kind kind) {
  return kind == SoundServer::pulseaudio ? "PulseAudio" : "PipeWire";
}

static const auto both_servers = testing::Values(SoundServer::pulseaudio, SoundServer::pipewire);

class EveryFrameThroughServer
    : public ThroughServer,
      public testing::WithParamInterface<std::tuple<SoundServer::Kind, size_t>> {
 protected:
  void SetUp() override {
    ThroughServer::SetUp();
    start(std::get<0>(GetParam()));
  }
};

TEST_P(EveryFrameThroughServer, ReachesTheSinkBitForBit) {
  const size_t frames = std::get<1>(GetParam());
  const std::vector<float> signal = testSignal(frames);
  writeSoundFile(noise_file_name, signal, 1, 44100);

  std::string output;
  EXPECT_EQ(play(&output), 0);
  EXPECT_EQ(output, "\nplay_wave_file_o():  PortAudio finished playing " + std::to_string(frames) +
                        " noise frames!\n");
  ASSERT_TRUE(server_->settle(std::chrono::milliseconds(200)));
  expectPlayed(server_->captured(), signal);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, EveryFrameThroughServer,
    testing::Combine(both_servers, testing::Values(1000, 44100, 3 * 44100)),
    [](const testing::TestParamInfo<std::tuple<SoundServer::Kind, size_t>>& info) {
      return nameOf(std::get<0>(info.param)) + "_" + std::to_string(std::get<1>(info.param)) +
             "frames";
    });

class ServerGoneMidway : public ThroughServer,
                         public testing::WithParamInterface<SoundServer::Kind> {
 protected:
  void SetUp() override {
    ThroughServer::SetUp();
    start(GetParam());
  }
};

TEST_P(ServerGoneMidway, IsReportedAsSuch) {
  writeSoundFile(noise_file_name, testSignal(10 * 44100), 1, 44100);

  std::thread crash([this] {
    const auto deadline = SoundServer::Clock::now() + std::chrono::seconds(10);
    while (server_->firstSound() == SoundServer::Clock::time_point{} &&
           SoundServer::Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    server_->kill();
  });
  std::string output;
  const int result = play(&output);
  crash.join();

  EXPECT_EQ(result, play_cut_short);
  EXPECT_TRUE(std::regex_match(output, cutShortReport(441000))) << output;
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerGoneMidway, both_servers,
                         [](const testing::TestParamInfo<SoundServer::Kind>& info) {
                           return nameOf(info.param);
                         });
