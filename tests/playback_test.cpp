// SPDX-License-Identifier: MIT
#include "playback.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "channels.h"
#include "harness.h"
#include "library_quirks.h"
#include "playing.h"
#include "sound.h"
#include "velmora.h"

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
  play_cursor cursor;
  cursor.samples = c.samples.data();
  cursor.count = static_cast<uint32_t>(c.samples.size());
  cursor.channels = c.channels;
  cursor.rate = rate;
  cursor.frames_due = c.samples.size() / c.channels + c.margin;
  const uint64_t frames = c.samples.size() / c.channels;
  const size_t per_call = c.frame_count * c.channels;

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

  std::vector<float> expected = c.samples;
  expected.resize(played.size(), 0.0f);
  EXPECT_EQ(bitsOf(played.data(), played.size()), bitsOf(expected.data(), expected.size()));
}

static std::vector<float> ramp(size_t count) {
  std::vector<float> samples(count);
  for (size_t i = 0; i < count; ++i) samples[i] = 0.001f * static_cast<float>(i + 1);
  return samples;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Callback,
    testing::Values(CallbackCase{"NoSamples", {}, 1, 8, 0, 0},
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
                    CallbackCase{"LoudValuesUnchanged",
                                 {6.0f, -5.5f, 1.0000001f, 1e30f, -0.0f,
                                  std::numeric_limits<float>::infinity(), std::nanf("")},
                                 1,
                                 4,
                                 3,
                                 0}),
    [](const testing::TestParamInfo<CallbackCase>& info) { return info.param.name; });

// PortAudio flags an underflow in the first callback after the device ran
// dry. Only one that came while samples were still to be handed over put
// a gap within the file.
TEST(Callback, CountsTheDropoutsWithinTheFileOnly) {
  const std::vector<float> samples = ramp(12);
  play_cursor cursor;
  cursor.samples = samples.data();
  cursor.count = 12;
  cursor.rate = 1000.0;
  cursor.frames_due = 12;
  std::vector<float> output(4);
  for (const PaStreamCallbackFlags flags :
       {paOutputUnderflow, paOutputUnderflow, paOutputUnderflow, paOutputUnderflow})
    play_callback_o(nullptr, output.data(), 4, nullptr, flags, &cursor);
  // Before the first sample, between the three buffers twice, after the last.
  EXPECT_EQ(cursor.dropouts, 2u);
}

// PortAudio hands the flag of one underflow to each callback it makes from
// the device's next buffer, all at that buffer's time: one gap. A flag at
// a later time is another.
TEST(Callback, CountsAFlagOncePerBufferOfTheDevice) {
  const std::vector<float> samples = ramp(40);
  play_cursor cursor;
  cursor.samples = samples.data();
  cursor.count = 40;
  cursor.rate = 1000.0;
  cursor.frames_due = 40;
  std::vector<float> output(4);
  const struct {
    double now;
    PaStreamCallbackFlags flags;
  } calls[] = {{1.000, 0},
               {1.000, 0},
               {1.010, paOutputUnderflow},
               {1.010, paOutputUnderflow},
               {1.010, paOutputUnderflow},
               {1.030, paOutputUnderflow},
               {1.030, paOutputUnderflow},
               {1.040, 0}};
  for (size_t call = 0; call < std::size(calls); ++call) {
    const double now = calls[call].now;
    const PaStreamCallbackTimeInfo time{0.0, now, now + 0.004 * static_cast<double>(call % 3)};
    play_callback_o(nullptr, output.data(), 4, &time, calls[call].flags, &cursor);
  }
  EXPECT_EQ(cursor.dropouts, 2u);
}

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

// While PortAudio starts, JACK's client library says on stderr that it
// finds no server: while PLAY plays, no word of it; when PLAY fails, all
// of it, and PortAudio's own note of what it refused.
TEST_F(Playback, LibraryNoticesReachTheTerminalOnlyWhenPlayFails) {
  captureTo("raw");
  std::string output, errors;
  writeSoundFile(noise_file_name, testSignal(1000), 1, 44100);
  EXPECT_EQ(play(&output, child_file_size_limit, &errors), 0);
  EXPECT_EQ(errors, "");

  writeSoundFile(noise_file_name, testSignal(300 * 10), 300, 44100);
  EXPECT_EQ(play(&output, child_file_size_limit, &errors), play_no_open);
  EXPECT_NE(errors.find("jack"), std::string::npos) << errors;
  EXPECT_NE(errors.find("channelCount"), std::string::npos) << errors;
}

// A crash while the notices are held back still reaches the terminal, and
// what was held with it: under AddressSanitizer its report of a heap
// overflow, in any build the words written just before an abort.
static void crashWhileNoticesAreHeld() {
  held_notices notices;
  std::fputs("a notice held back\n", stderr);
#ifdef __SANITIZE_ADDRESS__
  volatile size_t past_the_end = 8;
  char* block = new char[8];
  block[past_the_end] = 1;
  delete[] block;
#endif
  std::abort();
}

TEST(HeldNotices, ACrashStillReachesTheTerminal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#ifdef __SANITIZE_ADDRESS__
  EXPECT_DEATH(crashWhileNoticesAreHeld(), "heap-buffer-overflow.*a notice held back");
#else
  EXPECT_DEATH(crashWhileNoticesAreHeld(), "a notice held back");
#endif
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
                    play_no_device, "\nplay_wave_file_o():  Error: No default output device\n"},
        FailureCase{"MoreChannelsThanTheDevice", "",
                    [] { writeSoundFile(noise_file_name, testSignal(300 * 10), 300, 44100); },
                    play_no_open,
                    "\nplay_wave_file_o():  Unable to open PortAudio stream: Invalid number of "
                    "channels\n"},
        FailureCase{
            "ConfigurationThatDoesNotParse", "pcm.!default {\n  type file\n",
            [] { writeSoundFile(noise_file_name, testSignal(100), 1, 44100); }, play_no_init,
            "\nplay_wave_file_o():  Unable to initialize PortAudio: Unanticipated host error\n"}),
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

// PULSE_LATENCY_MSEC read as libpulse reads it: a whole number in any base
// C reads, with nothing after it; anything else is no latency asked.
TEST(Period, ReadsTheLatencyAsLibpulseDoes) {
  const struct {
    const char* asked;
    double seconds;
  } cases[] = {
      {nullptr, 0},  {"", 0},     {"20", 0.02}, {"0x14", 0.02}, {"024", 0.02},
      {"20ms", 0},   {" 20x", 0}, {"-20", 0},   {"junk", 0},    {"99999999999999999999", 0},
      {"2000", 2.0}, {"0", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(play_asked_latency(c.asked), c.seconds) << (c.asked ? c.asked : "(unset)");
}

// The period is what PulseAudio asks a client for at the latency asked
// for: a quarter of it, or 20 ms where that is less, in whole frames as
// the server counts them; up to 8192 frames at 44.1 kHz and the same time
// at other rates with no latency asked. Below the smallest latency a
// server can feed, the shortest period. Through PipeWire's own ALSA
// plugin, PipeWire's usual quantum. PortAudio is asked for the latency
// that makes that period its own at the device: left to itself, it would
// take a quarter of the latency and one period, rounded up to whole
// periods, which is two.
TEST(Period, IsWhatTheServerAsksForAtTheLatencyTheUserAskedFor) {
  const struct {
    double rate;
    double asked;
    bool pipewire;
    unsigned long frames;
  } cases[] = {
      {44100, 0, false, 8192},    {88200, 0, false, 16384},  {44100, 0.04, false, 441},
      {88200, 0.04, false, 882},  {44100, 0.02, false, 220}, {44100, 0.015, false, 165},
      {44100, 0.012, false, 132}, {44100, 0.01, false, 110}, {48000, 0.01, false, 120},
      {44100, 0.006, false, 66},  {44100, 0.08, false, 882}, {44100, 0.2, false, 882},
      {44100, 2.0, false, 882},   {8000, 2.0, false, 160},   {44100, 0.005, false, 221},
      {44100, 0.001, false, 221}, {44100, 0, true, 512},     {88200, 0, true, 1024},
  };
  for (const auto& c : cases) {
    const unsigned long period = play_period_frames(c.rate, c.asked, c.pipewire);
    EXPECT_EQ(period, c.frames) << c.rate << " Hz, " << c.asked << " s"
                                << (c.pipewire ? ", PipeWire" : "");
    if (c.pipewire || c.asked < play_smallest_latency_seconds) continue;
    // What PortAudio 19.6's ALSA host makes of that latency and number of
    // periods: a host buffer of one user buffer and the latency, divided
    // into that many periods, rounded up to whole user buffers; the device's
    // buffer, the latency and one period: the server's and two periods.
    const auto latency_frames =
        static_cast<unsigned long>(play_stream_latency(c.rate, c.asked, period) * c.rate + 0.5);
    const auto periods = static_cast<unsigned long>(play_stream_periods(c.rate, c.asked, period));
    const unsigned long host_buffer = period + std::max(period, latency_frames);
    EXPECT_EQ((host_buffer / periods + period - 1) / period * period, period)
        << c.rate << " Hz, " << c.asked << " s";
    EXPECT_EQ(latency_frames + period,
              std::llround(c.asked * 1000) * std::llround(c.rate) / 1000 + 2 * period)
        << c.rate << " Hz, " << c.asked << " s";
  }
}

// A device whose timing shows silence played within the file: the device
// time of a buffer comes later than the frames handed over before it
// account for, by more than a reported delay jitters. Each such gap counts
// once, whether PortAudio flags it too or not, even where the timing shows
// it only after the file; gaps before the device is under way and its
// timing steady, or after the file, do not count, nor
// does one in a timing that has just run backwards or jittered, or that
// PortAudio has just restarted after a flagged gap, too rough to show one
// until it has held steady again or has held steady only across the
// callbacks of one wake, nor a jump the next buffer takes back, nor one
// that no wait for the callback long enough for the queue to run out came
// before. A buffer due far off that the timing comes back from leaves it
// steady, and a gap it shows in two steps counts once.
TEST(Callback, CountsTheGapsTheStreamsTimingShows) {
  const struct {
    const char* name;
    std::vector<double> late;  // frames each buffer is due after the one before would have it
    std::vector<PaStreamCallbackFlags> flags;
    uint32_t dropouts;
    bool through_pipewire = false;
    // Whether each callback whose buffer is due later comes after a wait
    // long enough for the queue to run out, as a real gap needs.
    bool waits = true;
    // The callbacks from `burst_from` to before `burst_to` come at once, as
    // those of a wake that fills the device's buffer do.
    size_t burst_from = 0, burst_to = 0;
    // A callback that comes after such a wait, whatever its timing.
    size_t waited_at = SIZE_MAX;
  } cases[] = {
      {"Steady", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}, 0},
      {"JitterOfASteadyTiming", {0, 0, 0, 0, 3, -5, 10, -16, 16, 0, 63, 0}, {}, 0},
      {"OneGap", {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0}, {}, 1},
      {"TwoGaps", {0, 0, 0, 0, 0, 0, 0, 0, 65, 0, 500, 0}, {}, 2},
      {"FlaggedAndLate",
       {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0},
       {0, 0, 0, 0, 0, 0, 0, 0, paOutputUnderflow},
       1},
      {"FlaggedOnly", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, paOutputUnderflow}, 1},
      {"WhileStarting", {5000, 3000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}, 0},
      {"BeforeTheTimingIsSteady", {0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0}, {}, 0},
      {"InATimingThatWentBack", {0, 0, 0, 0, 0, 0, 0, -40, 0, 100, 0, 0}, {}, 0},
      {"InATimingThatDrifts", {0, 0, 0, 0, 0, 0, 0, 25, 0, 100, 0, 0}, {}, 0},
      {"AJumpTheTimingTakesBack", {0, 0, 0, 0, 0, 0, 0, 0, 158, -158, 0, 0}, {}, 0},
      // As PulseAudio's at 10 ms, beside busy loops: the first buffer after
      // the wait that left the gap is due off and taken back, then the gap.
      {"AGapAfterABufferDueOff", {0, 0, 0, 0, 0, 0, 0, 0, 48, -48, 0, 140, 0, 0}, {}, 1},
      {"AGapShownInTwoSteps", {0, 0, 0, 0, 0, 0, 0, 0, 60, 134, 0, 0}, {}, 1},
      {"AfterATimingThatWandered",
       {0, 0, 0, 0, 0, 0, 0, 0, 40, -80, 80, -80, 80, 100, 0, 0},
       {},
       0},
      {"ARestartAfterAFlaggedGap",
       {0, 0, 0, 0, 0, 0, 0, 0, 100, 300, -100, 0, 0},
       {0, 0, 0, 0, 0, 0, 0, 0, paOutputUnderflow},
       1},
      {"OnceSteadyAgainAfterAJitter", {0, 0, 0, 0, 0, 0, 25, 0, 0, 0, 0, 100, 0, 0}, {}, 1},
      {"OnceSteadyAgainAfterGoingBack", {0, 0, 0, 0, 0, 0, -40, 0, 0, 0, 0, 100, 0, 0}, {}, 1},
      {"AfterTheFile", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 900}, {}, 0},
      {"InTheFileShownAfterIt",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 262, 0, 0},
       {},
       1,
       false,
       false,
       0,
       0,
       13},
      {"ThroughPipeWire", {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 500, 0}, {}, 0, true},
      {"FlaggedThroughPipeWire",
       {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0},
       {0, 0, 0, 0, 0, 0, 0, 0, paOutputUnderflow},
       1,
       true},
      {"AJumpWithNoWaitBeforeIt", {0, 0, 0, 0, 0, 0, 0, 0, 290, 0, 0, 0}, {}, 0, false, false},
      {"SteadyOnlyInABurst",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 290, 0, 0, 0},
       {},
       0,
       false,
       true,
       4,
       12},
      {"SteadyAgainAfterABurst",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0},
       {},
       1,
       false,
       true,
       4,
       8},
  };
  constexpr double rate = 44100.0;
  constexpr unsigned long period = 256;  // a gap counts past 64 frames
  const std::vector<float> samples = testSignal(14 * period);
  for (const auto& c : cases) {
    play_cursor cursor;
    cursor.samples = samples.data();
    cursor.count = static_cast<uint32_t>(samples.size());
    cursor.rate = rate;
    cursor.frames_due = samples.size() + 100000;
    cursor.timing_shows_gaps = !c.through_pipewire;
    std::vector<float> output(period);
    // The device plays from 0.5 s on, two buffers behind the one asked for.
    double shift = 0;  // seconds of silence played so far
    for (size_t call = 0; call < c.late.size(); ++call) {
      shift += c.late[call] / rate;
      const bool in_burst = call >= c.burst_from && call < c.burst_to;
      const size_t queued = in_burst ? 2 + call - c.burst_from : 2;
      const double now =
          0.5 + shift + static_cast<double>((in_burst ? c.burst_from : call) * period) / rate;
      const PaStreamCallbackTimeInfo time{0.0, now,
                                          now + static_cast<double>(queued * period) / rate};
      const PaStreamCallbackFlags flags = call < c.flags.size() ? c.flags[call] : 0;
      // The calls come at once here, sooner than any queue runs out: the
      // one whose buffer is due later is made to have waited a second.
      if ((c.late[call] > 0 && c.waits) || call == c.waited_at)
        cursor.last_call_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch() - std::chrono::seconds(1))
                .count();
      play_callback_o(nullptr, output.data(), period, &time, flags, &cursor);
    }
    EXPECT_EQ(cursor.dropouts, c.dropouts) << c.name;
  }
}

// PLAY reads no gaps from the timing of PipeWire's PulseAudio server: it
// knows that server by the process that holds the socket libpulse reaches,
// whether the server made it or systemd handed it over, and knows no other
// as PipeWire's.
TEST(Server, IsKnownAsPipeWiresByTheProcessThatServesIt) {
  const struct {
    const char* name;
    const char* listener;   // the process that makes the socket
    const char* handed_to;  // the one it hands it to, or none
    const char* server;     // PULSE_SERVER, "@" for the socket; none: the runtime directory's
    bool pipewire;
  } cases[] = {
      {"PipeWirePulse", "pipewire-pulse", nullptr, "unix:@", true},
      {"PipeWireItself", "pipewire", nullptr, "@", true},
      {"PulseAudio", "pulseaudio", nullptr, "unix:@", false},
      {"HandedOverBySystemd", "systemd", "pipewire-pulse", "unix:@", true},
      {"PulseAudioHandedOverBySystemd", "systemd", "pulseaudio", "unix:@", false},
      {"InTheRuntimeDirectory", "pipewire-pulse", nullptr, nullptr, true},
      {"AfterASocketNobodyServes", "pipewire-pulse", nullptr, "unix:/nonexistent/native @", true},
      {"WithAMachineId", "pipewire-pulse", nullptr, "{0123abcd}unix:@", true},
      {"AnotherMachineFirst", "pipewire-pulse", nullptr, "tcp:localhost:4713 unix:@", false},
      {"NobodyListening", nullptr, nullptr, "unix:@", false},
  };
  for (const auto& c : cases) {
    TempDir runtime;
    ASSERT_EQ(mkdir((runtime.path + "/pulse").c_str(), 0700), 0);
    const std::string socket = runtime.path + "/pulse/native";
    std::unique_ptr<NamedListener> server;
    if (c.listener != nullptr)
      server = std::make_unique<NamedListener>(socket, c.listener, c.handed_to);
    setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    unsetenv("PULSE_RUNTIME_PATH");
    if (c.server != nullptr) {
      std::string listed = c.server;
      listed.replace(listed.find('@'), 1, socket);
      setenv("PULSE_SERVER", listed.c_str(), 1);
    } else {
      unsetenv("PULSE_SERVER");
    }
    EXPECT_EQ(play_server_is_pipewire(), c.pipewire) << c.name;
  }
  unsetenv("PULSE_SERVER");
}

// PortAudio is shown only the PCM definitions that the default device may
// lead to: each that a string anywhere outside its own definition names
// (as a slave, an alias, a referred name, with arguments or without) stays
// with all that it names in turn; one that only its own definition or a
// `type` names goes, and so do those that only a dropped one names.
TEST(AlsaConfiguration, KeepsWhatTheDefaultMayLeadToAndDropsTheRest) {
  const struct {
    const char* name;
    const char* config;
    std::vector<std::string> kept;  // besides the default
  } cases[] = {
      {"ATypeNamesNoDefinition",
       "pcm.!default { type pulse }\n"
       "pcm.pulse { type pulse hint.description \"pulse\" }\n"
       "pcm.jack { type jack playback_ports { 0 system:playback_1 } }\n",
       {}},
      {"ASlaveAndWhatItNames",
       "pcm.!default { type plug slave.pcm \"middle\" }\n"
       "pcm.middle { type softvol slave.pcm \"inner\" control.name \"Volume\" }\n"
       "pcm.inner { type file slave.pcm \"null\" file \"/tmp/out.raw\" }\n"
       "pcm.unnamed { type file slave.pcm \"inner\" file \"/tmp/other.raw\" }\n",
       {"middle", "inner"}},
      {"AnAlias",
       "pcm.!default spare\npcm.spare { type null }\npcm.other { type null }\n",
       {"spare"}},
      {"AReferredName",
       "pcm.!default { @func refer name \"pcm.spare\" }\npcm.spare { type null }\n"
       "pcm.other { type null }\n",
       {"spare"}},
      {"WithArguments",
       "pcm.!default { type plug slave.pcm \"dmix:CARD=0,RATE=44100\" }\n"
       "pcm.dmix { @args [ CARD RATE ] @args.CARD { type string } @args.RATE { type integer } "
       "type null }\n"
       "pcm.dsnoop2 { type null }\n",
       {"dmix"}},
      {"NamedOutsideThePcms",
       "pcm.!default { type null }\npcm.spare { type null }\npcm.other { type null }\n"
       "defaults.namehint.device \"spare\"\n",
       {"spare"}},
      {"NamedOnlyByOneThatGoes",
       "pcm.!default { type null }\npcm.first { type plug slave.pcm \"second\" }\n"
       "pcm.second { type null }\n",
       {}},
      {"OnesPortAudioNeverOpensStay",
       "pcm.!default { type null }\npcm.hw { type hw }\npcm.null { type null }\n"
       "pcm.plug { @args [ SLAVE ] @args.SLAVE { type string } type plug slave.pcm $SLAVE }\n",
       {"hw", "null", "plug"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    snd_input_t* input = nullptr;
    ASSERT_EQ(snd_input_buffer_open(&input, c.config, static_cast<ssize_t>(std::strlen(c.config))),
              0);
    snd_config_t* top = nullptr;
    ASSERT_EQ(snd_config_top(&top), 0);
    ASSERT_EQ(snd_config_load(top, input), 0);
    snd_input_close(input);
    snd_config_t* pcms = nullptr;
    ASSERT_EQ(snd_config_search(top, "pcm", &pcms), 0);
    const auto names = [&] {
      std::vector<std::string> ids;
      snd_config_iterator_t i, next;
      snd_config_for_each(i, next, pcms) {
        const char* id = nullptr;
        snd_config_get_id(snd_config_iterator_entry(i), &id);
        ids.emplace_back(id);
      }
      std::sort(ids.begin(), ids.end());
      return ids;
    };
    const size_t before = names().size();
    std::vector<std::string> kept = c.kept;
    kept.emplace_back("default");
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(dropUnnamedPcms(top), static_cast<int>(before - kept.size()));
    EXPECT_EQ(names(), kept);
    snd_config_delete(top);
  }
}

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
  std::string output;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(play(&output), play_stalled);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(std::regex_match(
      output, std::regex("\nplay_wave_file_o\\(\\):  PortAudio stream stalled, after [0-9]+ of "
                         "441000 noise frames\n\nplay_wave_file_o\\(\\):  PortAudio has not let "
                         "go of the stream yet: it is released in the background\n")))
      << output;
  EXPECT_GE(took, std::chrono::seconds(play_stall_seconds + play_release_seconds));
  EXPECT_LT(took, std::chrono::seconds(play_stall_seconds + play_release_seconds + 3));

  EXPECT_EQ(play(&output), play_busy);
  EXPECT_EQ(output, "\nplay_wave_file_o():  PortAudio is still releasing the last stream\n");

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
