// PLAY through a sound server, as on a desktop.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "playing.h"
#include "sound.h"
#include "velmora.h"

// A private PulseAudio plays in real time into a capture. A stream that
// ends while the server still holds samples loses them, which no device
// that takes samples as fast as they come can show.
class PlaybackThroughServer : public Playback {
 protected:
  void SetUp() override {
    world_.pulse_server = server_.address();
    Playback::SetUp();
    world_.setAsoundrc(pulse_config);
  }

  PulseServer server_;
};

class EveryFrameThroughServer : public PlaybackThroughServer,
                                public testing::WithParamInterface<size_t> {};

TEST_P(EveryFrameThroughServer, ReachesTheSinkBitForBit) {
  const std::vector<float> signal = testSignal(GetParam());
  writeSoundFile(noise_file_name, signal, 1, 44100);

  std::string output;
  EXPECT_EQ(play(&output), 0);
  EXPECT_EQ(output, "\nplay_wave_file_o():  PortAudio finished playing " +
                        std::to_string(GetParam()) + " noise frames!\n");
  ASSERT_TRUE(server_.settle(std::chrono::milliseconds(200)));
  expectPlayed(server_.captured(), signal);
}

INSTANTIATE_TEST_SUITE_P(Frames, EveryFrameThroughServer, testing::Values(1000, 44100, 3 * 44100));

TEST_F(PlaybackThroughServer, ServerGoneMidwayIsReportedAsSuch) {
  const std::vector<float> signal = testSignal(10 * 44100);
  writeSoundFile(noise_file_name, signal, 1, 44100);

  std::thread crash([this] {
    const auto deadline = PulseServer::Clock::now() + std::chrono::seconds(10);
    while (server_.firstSound() == PulseServer::Clock::time_point{} &&
           PulseServer::Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    server_.kill();
  });
  std::string output;
  const int result = play(&output);
  crash.join();

  EXPECT_EQ(result, play_cut_short);
  EXPECT_TRUE(std::regex_match(output, std::regex("\nplay_wave_file_o\\(\\):  PortAudio stream "
                                                  "ended early, after [0-9]+ of 441000 noise "
                                                  "frames\n")))
      << output;
}
