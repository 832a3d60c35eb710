// SPDX-License-Identifier: MIT
// PLAY on a real ALSA device in a sound world of the test's own: ALSA's
// file device, what it played compared with the file bit for bit; and
// devices that fail, fill or block.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "harness.h"
#include "periods.h"
#include "playing.h"
#include "sound.h"
#include "velmora.h"

// A device that took nothing leaves an empty capture: the check must say
// so, not end the test under the sanitizers before it can.
TEST(Capture, ThatIsEmptyIsReportedAsTooShort) {
  const std::vector<float> signal = testSignal(3);
  EXPECT_EQ(playedDifference("", signal.data(), signal.size()),
            "fewer samples played than the file holds");
}

TEST_F(Playback, PlaysTheFileBitForBit) {
  captureTo("raw");
  const std::vector<float> signal = testSignal(30000);
  writeSoundFile(noise_file_name, signal, 1, 44100);

  std::string output;
  EXPECT_EQ(play(&output), 0);
  EXPECT_EQ(output, finishedReport(30000));
  expectPlayed(readFile(capture_), signal);
}

TEST_F(Playback, PlaysTheFileThroughALinkToIt) {
  captureTo("raw");
  const std::vector<float> signal = testSignal(3000);
  writeSoundFile("elsewhere.wav", signal, 1, 44100);
  ASSERT_EQ(symlink("elsewhere.wav", noise_file_name), 0);

  std::string output;
  EXPECT_EQ(play(&output), 0);
  EXPECT_EQ(output, finishedReport(3000));
  expectPlayed(readFile(capture_), signal);
}

// A device with a stage its reported delay leaves out (a codec's or a USB
// device's own buffering; here ALSA's file device behind one): the stream
// runs on with silence after the last sample for as long as such a stage
// may hold, at the file's rate, so that the file's end still comes out of
// it before the stream is dropped; then the stream ends. The periods are
// those of a desktop that asked for 20 ms (5 ms), so that the silence
// after the file is the margin's, not that of a long last buffer.
TEST_F(Playback, SilenceAfterTheFileCarriesItsEndThroughAStageTheDelayLeavesOut) {
  constexpr double asked = 0.020;
  setenv("PULSE_LATENCY_MSEC", "20", 1);
  const struct unset_on_exit {
    ~unset_on_exit() { unsetenv("PULSE_LATENCY_MSEC"); }
  } unset;
  const struct {
    int rate;
    int channels;
    int stage_ms;
  } cases[] = {{44100, 1, 50}, {44100, 1, 90}, {192000, 1, 50}, {48000, 2, 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.stage_ms) + " ms at " + std::to_string(c.rate) + " Hz, " +
                 std::to_string(c.channels) + " channel(s)");
    unlink(capture_.c_str());
    world_.setAsoundrc(unreportedStageConfig(
        UNREPORTED_STAGE_PLUGIN, c.stage_ms,
        "{ type file slave.pcm \"null\" file \"" + capture_ + "\" format \"raw\" }"));
    const size_t frames = 20000;
    const std::vector<float> signal = testSignal(frames * c.channels);
    writeSoundFile(noise_file_name, signal, c.channels, c.rate);

    std::string output;
    EXPECT_EQ(play(&output), 0);
    EXPECT_EQ(output, finishedReport(frames));
    const std::string captured = readFile(capture_);
    expectPlayed(captured, signal);
    // The silence handed over after the file, what came out of the stage
    // and what it still held: no more than the 0.1 s that PLAY promises
    // (docs/playback.md), the buffer in which the stream saw it played and
    // the device's buffer, which PortAudio keeps full.
    std::vector<float> played(captured.size() / sizeof(float));
    std::memcpy(played.data(), captured.data(), played.size() * sizeof(float));
    const auto first =
        std::find_if(played.begin(), played.end(), [](float sample) { return sample != 0.0f; });
    const auto after =
        static_cast<double>(played.end() - first) - static_cast<double>(signal.size());
    const double silence = after / c.channels + c.stage_ms / 1000.0 * c.rate;
    EXPECT_LE(silence,
              (0.1 + asked) * c.rate + static_cast<double>(play_period_frames(c.rate, asked)));
  }
}

// A device that takes 16-bit integers: samples beyond full scale saturate
// at its ends, with their own sign, instead of wrapping round.
TEST_F(Playback, LoudSamplesSaturateOnAnIntegerDevice) {
  world_.setAsoundrc(
      "pcm.!default {\n  type linear\n  slave {\n    pcm {\n      type file\n"
      "      slave.pcm \"null\"\n      file \"" +
      capture_ + "\"\n      format \"raw\"\n    }\n    format S16_LE\n  }\n}\n");
  writeSoundFile(noise_file_name, {0.5f, 1.5f, 6.0f, -6.0f, -0.5f, -1.5f, 1.0f, -1.0f}, 1, 44100);

  std::string output;
  EXPECT_EQ(play(&output), 0);
  const std::string captured = readFile(capture_);
  std::vector<int16_t> played(captured.size() / sizeof(int16_t));
  std::memcpy(played.data(), captured.data(), played.size() * sizeof(int16_t));
  size_t start = 0;
  while (start < played.size() && played[start] == 0) ++start;
  ASSERT_GE(played.size() - start, 8u);
  EXPECT_EQ(std::vector<int16_t>(played.begin() + start, played.begin() + start + 8),
            (std::vector<int16_t>{16384, 32767, 32767, -32768, -16384, -32768, 32767, -32768}));
}

TEST_F(Playback, PlaysStereoAt48kAsStereoAt48k) {
  captureTo("wav");
  const std::vector<float> signal = testSignal(2 * 24000);
  writeSoundFile(noise_file_name, signal, 2, 48000);

  std::string output;
  EXPECT_EQ(play(&output), 0);
  EXPECT_EQ(output, finishedReport(24000));

  const std::string captured = readFile(capture_);
  ASSERT_GT(captured.size(), 44u);
  uint16_t channels;
  uint32_t rate;
  std::memcpy(&channels, captured.data() + 22, sizeof channels);
  std::memcpy(&rate, captured.data() + 24, sizeof rate);
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(rate, 48000u);
  expectPlayed(captured.substr(44), signal);
}

struct FailureCase {
  const char* name;
  const char* default_device;  // empty: the capture device
  void (*make_file)();
  int code;
  std::string message;
};

class PlaybackFailure : public Playback, public testing::WithParamInterface<FailureCase> {};

TEST_P(PlaybackFailure, ReportsItsOwnCodeAndMessage) {
  const FailureCase& c = GetParam();
  if (*c.default_device == '\0')
    captureTo("raw");
  else
    world_.setAsoundrc(c.default_device);
  c.make_file();

  std::string output;
  EXPECT_EQ(play(&output), c.code);
  EXPECT_EQ(output, c.message);
  if (*c.default_device == '\0') {  // the capture is the device
    EXPECT_TRUE(readFile(capture_).empty()) << "nothing may have played";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaybackFailure,
    testing::Values(
        FailureCase{"NoDefaultDevice", no_card_config,
                    [] { writeSoundFile(noise_file_name, testSignal(100), 1, 44100); },
                    play_no_device, playLine(play_line::no_device)},
        FailureCase{"MoreChannelsThanTheDevice", "",
                    [] { writeSoundFile(noise_file_name, testSignal(300 * 10), 300, 44100); },
                    play_no_open, playLine(play_line::no_open, "Invalid number of channels")},
        FailureCase{"ConfigurationThatDoesNotParse", "pcm.!default {\n  type file\n",
                    [] { writeSoundFile(noise_file_name, testSignal(100), 1, 44100); },
                    play_no_init, playLine(play_line::no_init, "Unanticipated host error")}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// A device that fails partway: the stream ends before the file has played,
// which is a failure of its own, never reported as success.
struct CutShortCase {
  const char* name;
  std::string capture;   // relative to the test's scratch directory
  rlim_t capture_limit;  // bytes
};

class PlaybackCutShort : public Playback, public testing::WithParamInterface<CutShortCase> {};

TEST_P(PlaybackCutShort, SaysHowFarItGot) {
  const CutShortCase& c = GetParam();
  world_.setAsoundrc(captureConfig(world_.dir.path + "/" + c.capture, "raw"));
  writeSoundFile(noise_file_name, testSignal(10 * 44100), 1, 44100);

  std::string output;
  EXPECT_EQ(play(&output, c.capture_limit), play_cut_short);
  std::smatch played;
  ASSERT_TRUE(std::regex_match(output, played, cutShortReport(441000))) << output;
  EXPECT_LT(std::stoul(played[1]), 441000u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaybackCutShort,
    testing::Values(CutShortCase{"OutputCannotBeOpened", "missing/capture", child_file_size_limit},
                    CutShortCase{"DiskFills", "capture", rlim_t{1} << 20}),
    [](const testing::TestParamInfo<CutShortCase>& info) { return info.param.name; });

// A default that leads to its device by name plays on that device; one that
// does not open leaves PLAY on the device PortAudio falls back on, the first
// that opens, as where PortAudio is shown the whole configuration.
TEST_F(Playback, PlaysOnTheDeviceTheDefaultLeadsToOrPortAudioFallsBackOn) {
  const std::string device =
      "{ type file slave.pcm \"null\" file \"" + capture_ + "\" format \"raw\" }\n";
  const std::string decoy = world_.dir.path + "/decoy.raw";
  const struct {
    const char* name;
    std::string config;
  } cases[] = {
      {"ByName", "pcm.!default { type plug slave.pcm \"spare\" }\npcm.spare " + device +
                     "pcm.decoy { type file slave.pcm \"null\" file \"" + decoy + "\" }\n"},
      {"ByAlias", "pcm.!default spare\npcm.spare { type plug slave.pcm " + device + "}\n"},
      {"DefaultThatDoesNotOpen",
       std::string(no_card_config) + "pcm.spare { type plug slave.pcm " + device + "}\n"},
  };
  const std::vector<float> signal = testSignal(5000);
  writeSoundFile(noise_file_name, signal, 1, 44100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(capture_.c_str());
    world_.setAsoundrc(c.config);
    std::string output;
    EXPECT_EQ(play(&output), 0);
    EXPECT_EQ(output, finishedReport(5000));
    expectPlayed(readFile(capture_), signal);
    EXPECT_NE(access(decoy.c_str(), F_OK), 0) << "the decoy was played on";
  }
}

TEST_F(Playback, DeviceWhoseWritesBlockIsGivenUpAndPlaysOnceItMovesAgain) {
  const std::string fifo = world_.dir.path + "/device";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  world_.setAsoundrc(captureConfig(fifo, "raw"));
  writeSoundFile(noise_file_name, testSignal(10 * 44100), 1, 44100);

  // Nothing reads: the pipe fills at once and the device's writes block.
  // The bounds are the click's, shortened.
  limits_.stall = 1;
  limits_.release = 0.5;
  std::string output;
  EXPECT_EQ(play(&output), play_stalled);
  std::smatch said;
  ASSERT_TRUE(std::regex_search(output, said, linePattern(play_line::stalled, {"", "441000"})))
      << output;
  EXPECT_EQ(output, said.str() + playLine(play_line::not_released));
  EXPECT_GE(play_took_, std::chrono::milliseconds(1500));
  EXPECT_LT(play_took_, std::chrono::milliseconds(1500 + 3000));

  EXPECT_EQ(play(&output), play_busy);
  EXPECT_EQ(output, playLine(play_line::busy));

  std::atomic<bool> reading{true};
  std::thread drain([&] {
    char bytes[65536];
    while (reading) {
      pollfd ready{reader, POLLIN, 0};
      if (poll(&ready, 1, 50) > 0 && read(reader, bytes, sizeof bytes) <= 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  writeSoundFile(noise_file_name, testSignal(1000), 1, 44100);
  EXPECT_EQ(play(&output), 0);
  EXPECT_EQ(output, finishedReport(1000));
  reading = false;
  drain.join();
  close(reader);
}
