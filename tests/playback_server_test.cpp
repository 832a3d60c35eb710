// SPDX-License-Identifier: MIT
// PLAY through a sound server, as on a desktop.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "capture.h"
#include "playing.h"
#include "server_crashes.h"
#include "sound.h"
#include "velmora.h"

using std::chrono::milliseconds;
using std::chrono::seconds;

// A private sound server plays in real time into a capture. A stream that
// ends while the server still holds samples loses them, which no device
// that takes samples as fast as they come can show.

class ThroughServer : public Playback {
 protected:
  void start(SoundServer::Kind kind, unsigned quantum = 0) {
    server_ = std::make_unique<SoundServer>(kind, std::vector<std::string>{"MONO"}, quantum);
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
    if (server_) checkServerCrash(*server_);
    if (HasFailure() && server_) std::cout << server_->report() << "\n";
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

  // PLAY's report tells the truth about what the sink played: every frame
  // and success, a gap and a report of it, or a start the server did not
  // let finish within its bound. A server that keeps running is never
  // given up as stalled. Only a gap the server does not tell of may go
  // unreported: through PipeWire, one its graph made, not the stream.
  void expectTruthfulReport(SoundServer::Kind kind, int result, const std::string& output,
                            const std::vector<float>& signal) {
    ASSERT_TRUE(server_->settle(milliseconds(200)));
    size_t silence = 0, at = 0, paused_at = 0;
    const std::string difference =
        playedDifference(server_->captured(), signal.data(), signal.size(), &silence, &at);
    // A sink that stopped playing for a while sent nothing meanwhile,
    // though it lost no sample: silence heard all the same.
    const milliseconds pause = server_->longestPauseInSound(&paused_at);
    if (result == play_no_answer) {
      // A server too busy to let the stream start: PLAY waited the start's
      // bound for it.
      EXPECT_TRUE(std::regex_search(output, linePattern(play_line::no_answer, {"", "5"}),
                                    std::regex_constants::match_continuous))
          << output;
      EXPECT_GE(play_took_, millisecondsOf(limits_.start));
      return;
    }
    if (result == play_dropped_out) {
      std::smatch gaps;
      EXPECT_TRUE(std::regex_match(
          output, gaps, linePattern(play_line::dropped_out, {"", std::to_string(signal.size())})))
          << output;
      EXPECT_GT(std::stoul("0" + gaps[1].str()), 0u);
      EXPECT_TRUE(difference != "" || pause >= heard_pause)
          << "a gap reported where the sink played every frame without a pause";
      return;
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(output, finishedReport(signal.size()));
    const bool unseen = silence > 0 && kind == SoundServer::pipewire;
    EXPECT_TRUE(difference.empty() || unseen) << difference;
    EXPECT_LT(pause, heard_pause) << "the sink paused at frame " << paused_at;
  }

  // A pause at the sink long enough to hear, far beyond the few
  // milliseconds between the pieces a sink sends as it plays.
  static constexpr milliseconds heard_pause{100};

  // `count`, what PLAY said had played of the file when the server went,
  // is what the sink had played then, to within 20 ms: not what was handed
  // over. Each sink writes the capture a block at a time, a block ahead of
  // playing it: PulseAudio's pipe sink a pipe buffer (1024 frames here),
  // PipeWire's a quantum (1024 frames), which may also come after it. What
  // the sink had played lies within the capture's last block.
  void expectTheSinksCount(SoundServer::Kind kind, uint64_t count) {
    ASSERT_TRUE(server_->settle(milliseconds(200)));
    const std::string captured = server_->captured();
    size_t start = 0, end = captured.size() / sizeof(float);
    const auto silent = [&](size_t i) {
      uint32_t bits;
      std::memcpy(&bits, captured.data() + i * sizeof(float), sizeof bits);
      return bits == 0;
    };
    while (start < end && silent(start)) ++start;
    while (end > start && silent(end - 1)) --end;
    const double capture = static_cast<double>(end - start), block = 1024, allowed = 0.020 * 44100;
    EXPECT_GE(static_cast<double>(count), capture - block - allowed);
    EXPECT_LE(static_cast<double>(count),
              capture + allowed + (kind == SoundServer::pipewire ? block : 0));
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
// without a gap of silence between them, and PLAY reports success; or, on
// a machine too busy for that latency, the sink hears a gap and PLAY
// reports it.
TEST_P(EveryFrameThroughServer, ReachesTheSinkBitForBit) {
  const size_t frames = std::get<2>(GetParam());
  const std::vector<float> signal = testSignal(frames);
  writeSoundFile(noise_file_name, signal, 1, 44100);
  askForLatency(std::get<1>(GetParam()));

  std::string output;
  const int result = play(&output);
  expectTruthfulReport(std::get<0>(GetParam()), result, output, signal);
}

static std::string latencyCaseName(const testing::TestParamInfo<LatencyCase>& info) {
  const int latency = std::get<1>(info.param);
  return nameOf(std::get<0>(info.param)) + "_" +
         (latency == 0 ? std::string("DefaultLatency") : std::to_string(latency) + "ms") + "_" +
         std::to_string(std::get<2>(info.param)) + "frames";
}

INSTANTIATE_TEST_SUITE_P(Servers, EveryFrameThroughServer,
                         testing::Combine(both_servers, testing::Values(0, 15, 20, 60, 200, 2000),
                                          testing::Values(1000, 3 * 44100)),
                         latencyCaseName);

// The small latencies at which PulseAudio's requests are shortest, where a
// period longer than a request could leave both sides waiting for the
// other once the server had run short.
INSTANTIATE_TEST_SUITE_P(SmallLatencies, EveryFrameThroughServer,
                         testing::Combine(testing::Values(SoundServer::pulseaudio),
                                          testing::Values(10, 12), testing::Values(3 * 44100)),
                         latencyCaseName);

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
  expectTheSinksCount(GetParam(), std::stoul(played[1]));
}

// A server that the test ends is no crash of its own; one that dies of a
// signal from elsewhere is, and says which daemon and signal, so that a
// failure it brings is told apart from a fault of PLAY's.
TEST_P(OnEachServer, OwnCrashIsToldApartFromOneTheTestMade) {
  EXPECT_EQ(server_->crash(), "");
  server_->kill();
  EXPECT_EQ(server_->crash(), "") << "a server the test ended";

  SoundServer other(GetParam());
  other.signal(SIGKILL);
  std::string crash;
  for (auto waited = milliseconds(0); crash.empty() && waited < seconds(10);
       waited += milliseconds(10)) {
    std::this_thread::sleep_for(milliseconds(10));
    crash = other.crash();
  }
  EXPECT_NE(crash.find("the sound server's own crash, not PLAY's"), std::string::npos) << crash;
  EXPECT_NE(crash.find("died of signal 9"), std::string::npos) << crash;
}

// A crash is the server's known one by its version and signal alone.
TEST(KnownServerCrash, IsPipeWiresSegmentationFaultBefore0372) {
  struct Case {
    SoundServer::Kind kind;
    const char* version;
    int signal;
    bool known;
  };
  for (const Case& c : {Case{SoundServer::pipewire, "0.3.65", SIGSEGV, true},
                        Case{SoundServer::pipewire, "0.3.71", SIGSEGV, true},
                        Case{SoundServer::pipewire, "0.3.72", SIGSEGV, false},
                        Case{SoundServer::pipewire, "1.4.2", SIGSEGV, false},
                        Case{SoundServer::pipewire, "0.3.65", SIGABRT, false},
                        Case{SoundServer::pipewire, "", SIGSEGV, false},
                        Case{SoundServer::pulseaudio, "16.1", SIGSEGV, false}})
    EXPECT_EQ(knownServerCrash(c.kind, c.version, c.signal), c.known)
        << c.version << " signal " << c.signal;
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

// A server that stops for a while, in the file's middle or its last part,
// and then plays on or goes away: the sink heard a pause, or lost frames,
// or stopped short, and PLAY says so, its count the sink's where the
// server went. Through PulseAudio a sink suspended does the same.
struct StopCase {
  const char* name;
  SoundServer::Kind kind;
  int after_ms;  // after the sink's first sound; the file lasts 3 s
  int stopped_ms;
  enum { plays_on, goes, suspended } then;
};

class ServerThatStops : public ThroughServer, public testing::WithParamInterface<StopCase> {
 protected:
  void SetUp() override {
    ThroughServer::SetUp();
    start(GetParam().kind);
  }
};

TEST_P(ServerThatStops, IsReportedAsWhatTheSinkHeard) {
  const StopCase& c = GetParam();
  const std::vector<float> signal = testSignal(3 * 44100);
  writeSoundFile(noise_file_name, signal, 1, 44100);
  atFirstSound([this, &c] {
    std::this_thread::sleep_for(milliseconds(c.after_ms));
    if (c.then == StopCase::suspended) {
      server_->pactl({"suspend-sink", "capture", "1"});
      std::this_thread::sleep_for(milliseconds(c.stopped_ms));
      server_->pactl({"suspend-sink", "capture", "0"});
      return;
    }
    server_->freeze();
    std::this_thread::sleep_for(milliseconds(c.stopped_ms));
    if (c.then == StopCase::goes)
      server_->kill();
    else
      server_->thaw();
  });
  std::string output;
  const int result = play(&output);
  joinHelper();

  if (c.then == StopCase::goes) {
    EXPECT_EQ(result, play_cut_short);
    std::smatch played;
    ASSERT_TRUE(std::regex_match(output, played, cutShortReport(signal.size()))) << output;
    expectTheSinksCount(c.kind, std::stoul(played[1]));
    return;
  }
  EXPECT_NE(result, 0) << "the sink paused, and PLAY said it finished";
  expectTruthfulReport(c.kind, result, output, signal);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, ServerThatStops,
    testing::Values(StopCase{"PulseAudio_HalfASecondMidway", SoundServer::pulseaudio, 1000, 500,
                             StopCase::plays_on},
                    StopCase{"PulseAudio_TwoSecondsNearTheEnd", SoundServer::pulseaudio, 2700, 2000,
                             StopCase::plays_on},
                    StopCase{"PulseAudio_TwoSecondsNearTheEndThenGone", SoundServer::pulseaudio,
                             2700, 2000, StopCase::goes},
                    StopCase{"PulseAudio_TwoSecondsMidwayThenGone", SoundServer::pulseaudio, 1000,
                             2000, StopCase::goes},
                    StopCase{"PulseAudio_SinkSuspendedNearTheEnd", SoundServer::pulseaudio, 2700,
                             2000, StopCase::suspended},
                    StopCase{"PipeWire_HalfASecondMidway", SoundServer::pipewire, 1000, 500,
                             StopCase::plays_on},
                    StopCase{"PipeWire_TwoSecondsNearTheEnd", SoundServer::pipewire, 2700, 2000,
                             StopCase::plays_on},
                    StopCase{"PipeWire_TwoSecondsNearTheEndThenGone", SoundServer::pipewire, 2700,
                             2000, StopCase::goes}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// Holds up, for `held`, every thread of this process named `name`, as a
// machine too busy to run them would: a child of the test's stops each
// (libpulse's threads take no signals) and lets it go again. How many it
// held up, or -1 where it may not.
static int holdUpThreads(const std::string& name, milliseconds held) {
  std::vector<pid_t> threads;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string called;
    if (std::getline(comm, called) && called == name)
      threads.push_back(std::stoi(task.path().filename().string()));
  }
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
  const pid_t child = fork();
  if (child == 0) {
    int stopped = 0;
    for (const pid_t thread : threads) {
      if (ptrace(PTRACE_SEIZE, thread, nullptr, nullptr) != 0) continue;
      int status;
      if (ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr) == 0 &&
          waitpid(thread, &status, __WALL) == thread)
        ++stopped;
    }
    const timespec rest{0, static_cast<long>(std::chrono::nanoseconds(held).count())};
    nanosleep(&rest, nullptr);
    for (const pid_t thread : threads) ptrace(PTRACE_DETACH, thread, nullptr, nullptr);
    _exit(stopped);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 0 && !threads.empty() ? -1 : WEXITSTATUS(status);
}

// PLAY's writes reach the server only through libpulse's own thread. Held
// up, as on a busy machine, the server runs out, and tells so; by the time
// the thread hears it, PLAY has written more, so that PulseAudio's ALSA
// plugin takes it for no underrun. The sink played silence all the same,
// and PLAY says the stream dropped out.
class ClientHeldUp : public ThroughServer, public testing::WithParamInterface<SoundServer::Kind> {
 protected:
  void SetUp() override {
    ThroughServer::SetUp();
    start(GetParam());
  }
};

TEST_P(ClientHeldUp, IsAGapTheServerToldOf) {
  const std::vector<float> signal = testSignal(3 * 44100);
  writeSoundFile(noise_file_name, signal, 1, 44100);
  askForLatency(20);
  int held = 0;
  atFirstSound([&held] {
    std::this_thread::sleep_for(milliseconds(1000));
    held = holdUpThreads("threaded-ml", milliseconds(50));
  });
  std::string output, errors;
  const int result = play(&output, child_file_size_limit, &errors);
  joinHelper();
  if (held < 0) GTEST_SKIP() << "this machine lets no process stop a thread of the test's";
  ASSERT_GT(held, 0) << "libpulse's thread was not found";
  size_t silence = 0, at = 0;
  ASSERT_TRUE(server_->settle(milliseconds(200)));
  const std::string difference =
      playedDifference(server_->captured(), signal.data(), signal.size(), &silence, &at);
  ASSERT_NE(difference, "") << "the server did not run out; " << result << " [" << output << "] ["
                            << errors << "] pause " << server_->longestPauseInSound().count();
  EXPECT_EQ(result, play_dropped_out) << output << difference;
  expectTruthfulReport(GetParam(), result, output, signal);
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientHeldUp, both_servers,
                         [](const testing::TestParamInfo<SoundServer::Kind>& info) {
                           return nameOf(info.param);
                         });

// The stream moved to another sink in the file's middle, as a user's mixer
// moves it, or the server does when the default sink changes or the sink
// goes: PulseAudio mostly hands it over without some of the frames the
// first sink held, and PLAY counts the move as a gap; PipeWire hands it
// over whole. PLAY says it finished only where the second sink played on
// from the very frame after the first one's last.
struct MoveCase {
  const char* name;
  SoundServer::Kind kind;
  enum { moved, default_changed, sink_unloaded } how;
};

class StreamMoved : public ThroughServer, public testing::WithParamInterface<MoveCase> {};

// The bit patterns of `bytes`, after the silence they start with.
static std::vector<uint32_t> soundOf(const std::string& bytes) {
  std::vector<uint32_t> words(bytes.size() / sizeof(float));
  if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * sizeof(float));
  words.erase(words.begin(),
              std::find_if(words.begin(), words.end(), [](uint32_t w) { return w; }));
  return words;
}

// Whether the two sinks played `signal` between them, each frame once and
// in order: the first its start, the other the rest from the next frame on.
static std::string handoverDifference(const std::string& first, const std::string& other,
                                      const std::vector<float>& signal) {
  std::vector<uint32_t> file(signal.size());
  std::memcpy(file.data(), signal.data(), file.size() * sizeof(float));
  const std::vector<uint32_t> a = soundOf(first), b = soundOf(other);
  size_t start = 0;
  while (start < a.size() && start < file.size() && a[start] == file[start]) ++start;
  if (b.empty()) return "the other sink played nothing of the file";
  const auto from = std::find(file.begin(), file.end(), b[0]);
  if (from == file.end()) return "the other sink played what the file does not hold";
  const size_t at = static_cast<size_t>(from - file.begin());
  if (b.size() < file.size() - at || !std::equal(from, file.end(), b.begin()))
    return "the other sink did not play the file on to its end from frame " + std::to_string(at);
  if (at != start)
    return "the first sink played " + std::to_string(start) + " frames, the other from frame " +
           std::to_string(at) + " on";
  return "";
}

TEST_P(StreamMoved, IsAGapWhereFramesWereLost) {
  const MoveCase& c = GetParam();
  start(c.kind);
  ASSERT_TRUE(server_->addOtherSink());
  const std::vector<float> signal = testSignal(3 * 44100);
  writeSoundFile(noise_file_name, signal, 1, 44100);
  atFirstSound([this, &c] {
    std::this_thread::sleep_for(milliseconds(1000));
    if (c.how == MoveCase::default_changed) {
      server_->pactl({"set-default-sink", "other"});
    } else if (c.how == MoveCase::moved) {
      std::string streams;
      server_->pactl({"list", "short", "sink-inputs"}, &streams);
      server_->pactl({"move-sink-input", streams.substr(0, streams.find('\t')), "other"});
    } else {
      std::string modules;
      server_->pactl({"list", "short", "modules"}, &modules);
      const size_t line = modules.rfind('\n', modules.find("sink_name=capture"));
      const size_t begin = line == std::string::npos ? 0 : line + 1;
      server_->pactl({"unload-module", modules.substr(begin, modules.find('\t', begin) - begin)});
    }
  });
  std::string output;
  const int result = play(&output);
  joinHelper();
  ASSERT_TRUE(server_->settle(milliseconds(200)));
  ASSERT_FALSE(soundOf(server_->capturedByOther()).empty()) << "the stream was not moved";
  const std::string difference =
      handoverDifference(server_->captured(), server_->capturedByOther(), signal);
  // PulseAudio hands a moved stream over whole only now and then (2 of 9
  // moves measured), and says nothing of it: every move is a gap.
  if (c.kind == SoundServer::pulseaudio || !difference.empty()) {
    EXPECT_EQ(result, play_dropped_out) << difference;
    EXPECT_TRUE(std::regex_match(
        output, linePattern(play_line::dropped_out, {"1", std::to_string(signal.size())})))
        << output;
  } else {
    EXPECT_EQ(output, finishedReport(signal.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Moves, StreamMoved,
    testing::Values(
        MoveCase{"PulseAudio_Moved", SoundServer::pulseaudio, MoveCase::moved},
        MoveCase{"PulseAudio_DefaultChanged", SoundServer::pulseaudio, MoveCase::default_changed},
        MoveCase{"PulseAudio_SinkUnloaded", SoundServer::pulseaudio, MoveCase::sink_unloaded},
        MoveCase{"PipeWire_Moved", SoundServer::pipewire, MoveCase::moved},
        MoveCase{"PipeWire_DefaultChanged", SoundServer::pipewire, MoveCase::default_changed}),
    [](const testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

static const std::regex stalled_report = linePattern(play_line::stalled);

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
  SoundServer::Clock::time_point suspended;
  atFirstSound([this, &suspended] {
    std::this_thread::sleep_for(milliseconds(500));
    suspended = SoundServer::Clock::now();
    int status = -1;
    runCommand({"pactl", "suspend-sink", "capture", "1"}, &status,
               SpawnOptions()
                   .with({{"PULSE_SERVER", server_->address()}, {"HOME", world_.home}})
                   .stderrDropped());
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
  EXPECT_LT(took, millisecondsOf(limits_.stall + 6));
  // Not before the bound: the last callback came at most a period before
  // the sink stopped.
  EXPECT_GE(SoundServer::Clock::now() - suspended,
            millisecondsOf(limits_.stall) - milliseconds(250));
}

// A latency of 1 ms leaves the stream's server buffer smaller than any
// period PLAY hands over: PulseAudio never asks for a sample, and PLAY
// gives up within its bound; PipeWire raises such a latency to its own
// quantum, and PLAY plays every frame, or reports the gaps a busy machine
// made.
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
    EXPECT_EQ(output, playLine(play_line::stalled, 0u, 132300u));
    EXPECT_LT(took, millisecondsOf(limits_.stall + 4));
  } else {
    expectTruthfulReport(GetParam(), result, output, signal);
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
  const int result = play(&output);
  const auto returned = SoundServer::Clock::now();
  // On a busy machine the server may run out of a fast file's stream, and
  // say so: the file still plays to its end, and the return is the same.
  // (The server resamples, so the sink's samples are not the file's to
  // compare.)
  if (result == play_dropped_out)
    EXPECT_TRUE(
        std::regex_match(output, linePattern(play_line::dropped_out, {"", std::to_string(frames)})))
        << output;
  else
    EXPECT_EQ(output, finishedReport(frames));
  EXPECT_TRUE(result == 0 || result == play_dropped_out) << result;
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

// What PLAY says when it gives up on a stream whose release PortAudio has
// not finished by the time it returns.
static const std::string released_later = playLine(play_line::not_released);

// `output` is `report`, alone or followed by the line that the release goes
// on in the background; the first group of `report` is returned.
static std::string reportedAlone(const std::string& output, const std::regex& report) {
  std::smatch found;
  const std::string head =
      output.substr(0, output.size() >= released_later.size() &&
                               output.compare(output.size() - released_later.size(),
                                              std::string::npos, released_later) == 0
                           ? output.size() - released_later.size()
                           : output.size());
  if (!std::regex_match(head, found, report)) {
    ADD_FAILURE() << "unexpected report: " << output;
    return "";
  }
  return found.size() > 1 ? found[1].str() : "";
}

// A server that stops answering, as one that hangs does: PLAY gives up
// within its bound from the moment the server stopped taking samples,
// whenever that is, and a PLAY once the server answers again plays every
// frame.
struct FrozenCase {
  SoundServer::Kind kind;
  const char* name;
  size_t frames;
  // When to freeze it: -1 before the click, else this long after the sink
  // has played its first sound.
  int after_ms;
};

class FrozenServer : public ThroughServer, public testing::WithParamInterface<FrozenCase> {
 protected:
  void SetUp() override {
    ThroughServer::SetUp();
    start(GetParam().kind);
  }
};

TEST_P(FrozenServer, IsGivenUpWithinTheBoundAndPlayedThroughOnceItAnswers) {
  const FrozenCase& c = GetParam();
  writeSoundFile(noise_file_name, testSignal(c.frames), 1, 44100);
  SoundServer::Clock::time_point frozen;
  if (c.after_ms < 0) {
    server_->freeze();
    frozen = SoundServer::Clock::now();
  } else {
    atFirstSound([this, &frozen, &c] {
      std::this_thread::sleep_for(milliseconds(c.after_ms));
      server_->freeze();
      frozen = SoundServer::Clock::now();
    });
  }
  std::string output;
  const int result = play(&output);
  const auto returned = SoundServer::Clock::now();
  joinHelper();

  if (c.after_ms < 0) {
    EXPECT_EQ(result, play_no_answer);
    reportedAlone(output, linePattern(play_line::no_answer, {"Pa_Initialize", "5"}));
    EXPECT_GE(returned - frozen, millisecondsOf(limits_.start));
  } else if (result == 0) {
    // Frozen in the silence after the file, once the device had played it
    // all: the file was played, and the sink has every frame.
    reportedAlone(output, linePattern(play_line::finished, {std::to_string(c.frames)}));
    EXPECT_GT(c.after_ms * 44100 / 1000, static_cast<int>(c.frames));
    ASSERT_TRUE(server_->settle(milliseconds(200)));
    expectPlayed(server_->captured(), testSignal(c.frames));
  } else {
    EXPECT_EQ(result, play_stalled);
    const std::string played =
        reportedAlone(output, linePattern(play_line::stalled, {"", std::to_string(c.frames)}));
    EXPECT_LE(std::stoul("0" + played), c.frames);
    // The last callback came at most a period before the server stopped.
    EXPECT_GE(returned - frozen, millisecondsOf(limits_.stall) - milliseconds(250));
  }
  EXPECT_LT(returned - frozen, millisecondsOf(limits_.stall + limits_.release + 2));

  server_->thaw();
  std::this_thread::sleep_for(seconds(1));
  ASSERT_TRUE(server_->settle(milliseconds(200)));
  const size_t before = server_->captured().size();
  const std::vector<float> signal = testSignal(1000);
  writeSoundFile(noise_file_name, signal, 1, 44100);
  EXPECT_EQ(play(&output), 0) << output;
  EXPECT_EQ(output, finishedReport(signal.size()));
  ASSERT_TRUE(server_->settle(milliseconds(200)));
  expectPlayed(server_->captured().substr(before), signal);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, FrozenServer,
    testing::Values(FrozenCase{SoundServer::pulseaudio, "BeforeTheClick", 1000, -1},
                    FrozenCase{SoundServer::pipewire, "BeforeTheClick", 1000, -1},
                    FrozenCase{SoundServer::pulseaudio, "MidFile", 10 * 44100, 1000},
                    FrozenCase{SoundServer::pipewire, "MidFile", 10 * 44100, 1000},
                    FrozenCase{SoundServer::pulseaudio, "JustAfterTheLastSample", 44100, 1050},
                    FrozenCase{SoundServer::pipewire, "JustAfterTheLastSample", 44100, 1050}),
    [](const testing::TestParamInfo<FrozenCase>& info) {
      return nameOf(info.param.kind) + "_" + info.param.name;
    });

// The server gone an instant after the sink has played the last sample:
// the file was heard whole, which is a success.
TEST_P(OnEachServer, ServerGoneJustAfterTheLastSampleIsNoFailure) {
  const std::vector<float> signal = testSignal(44100);
  writeSoundFile(noise_file_name, signal, 1, 44100);
  const uint32_t last_bits = [&] {
    uint32_t bits;
    std::memcpy(&bits, &signal.back(), sizeof bits);
    return bits;
  }();
  atFirstSound([this, last_bits] {
    // The last sample at the sink is the last sound, just as loud as the
    // file's last: nothing but silence follows it.
    const auto deadline = SoundServer::Clock::now() + seconds(10);
    while (SoundServer::Clock::now() < deadline) {
      const std::string captured = server_->captured();
      size_t end = captured.size() / sizeof(float);
      uint32_t bits = 0;
      while (end > 0) {
        std::memcpy(&bits, captured.data() + (end - 1) * sizeof(float), sizeof bits);
        if (bits != 0) break;
        --end;
      }
      if (end > 0 && bits == last_bits) break;
      std::this_thread::sleep_for(milliseconds(2));
    }
    std::this_thread::sleep_for(milliseconds(30));
    server_->kill();
  });
  std::string output;
  const int result = play(&output);
  joinHelper();
  EXPECT_EQ(result, 0) << output;
  EXPECT_EQ(output, finishedReport(signal.size()));
  expectPlayed(server_->captured(), signal);
}

// Each of a WAVE file's channels reaches the sink's speaker that its
// position names, through PulseAudio's ALSA plugin on either server and
// through PipeWire's own: sink channel i plays file channel heard[i], or
// silence where that is -1, and the sink plays the file's frames in time
// with each other. A position the device has no speaker for plays on one
// it has left over. A speaker the stream PLAY opens has no channel for is
// left to the server, which may fill it from the others (PipeWire makes an
// LFE of the front channels).
enum class Route { pulse_on_pulseaudio, pulse_on_pipewire, pipewire_alsa };
struct ChannelCase {
  const char* name;
  std::vector<int> file;          // libsndfile's positions
  std::vector<std::string> sink;  // PipeWire's names
  std::vector<int> heard;         // empty: the file's channels as they are
};
constexpr int servers_own = -2;  // a speaker the stream has no channel for
using ChannelsCase = std::tuple<Route, ChannelCase>;

class ChannelsThroughServer : public ThroughServer,
                              public testing::WithParamInterface<ChannelsCase> {};

TEST_P(ChannelsThroughServer, ReachTheSpeakersTheyName) {
  const Route route = std::get<0>(GetParam());
  const ChannelCase& c = std::get<1>(GetParam());
  if (route == Route::pipewire_alsa && *PIPEWIRE_ALSA_PLUGIN == '\0')
    GTEST_SKIP() << "PipeWire's ALSA plugin is missing: scripts/pipewire-alsa unpacks it";
  server_ = std::make_unique<SoundServer>(
      route == Route::pulse_on_pulseaudio ? SoundServer::pulseaudio : SoundServer::pipewire,
      c.sink);
  world_.pulse_server = server_->address();
  world_.enter();
  world_.setAsoundrc(route == Route::pipewire_alsa
                         ? pipeWireAlsaConfig(PIPEWIRE_ALSA_PLUGIN, server_->pipeWireSocket())
                         : pulse_config);
  const size_t channels = c.file.size();
  constexpr size_t frames = 20000;
  const std::vector<float> signal = testSignal(channels * frames);
  writeSoundFile(noise_file_name, signal, static_cast<int>(channels), 44100, c.file);
  std::vector<float> expected = signal;
  if (!c.heard.empty()) {
    expected.assign(frames * c.sink.size(), 0.0f);
    for (size_t frame = 0; frame < frames; ++frame)
      for (size_t i = 0; i < c.sink.size(); ++i)
        if (c.heard[i] >= 0)
          expected[frame * c.sink.size() + i] = signal[frame * channels + c.heard[i]];
  }

  std::string output;
  EXPECT_EQ(play(&output), 0);
  EXPECT_EQ(output, finishedReport(frames));
  ASSERT_TRUE(server_->settle(milliseconds(200)));
  // A speaker the stream has no channel for is the server's to fill.
  std::string captured = server_->captured();
  for (size_t i = 0; i < c.heard.size(); ++i)
    if (c.heard[i] == servers_own)
      for (size_t at = i * sizeof(float); at + sizeof(float) <= captured.size();
           at += c.sink.size() * sizeof(float))
        captured.replace(at, sizeof(float), sizeof(float), '\0');
  expectPlayed(captured, expected);
}

static std::string routeName(Route route) {
  switch (route) {
    case Route::pulse_on_pulseaudio:
      return "PulseAudio";
    case Route::pulse_on_pipewire:
      return "PipeWire";
    case Route::pipewire_alsa:
      break;
  }
  return "PipeWireAlsa";
}

using namespace position;

static const std::vector<std::string> five_one_sink = {"FL", "FR", "FC", "LFE", "RL", "RR"};
static const std::vector<std::string> seven_one_sink = {"FL", "FR", "FC", "LFE",
                                                        "RL", "RR", "SL", "SR"};

INSTANTIATE_TEST_SUITE_P(
    Routes, ChannelsThroughServer,
    testing::Combine(
        testing::Values(Route::pulse_on_pulseaudio, Route::pulse_on_pipewire, Route::pipewire_alsa),
        testing::Values(
            ChannelCase{"Stereo", {FL, FR}, {"FL", "FR"}, {}},
            ChannelCase{"ThreeZero", {FL, FR, FC}, five_one_sink, {0, 1, 2, servers_own, -1, -1}},
            ChannelCase{"TwoOne", {FL, FR, LFE}, five_one_sink, {0, 1, -1, 2, -1, -1}},
            ChannelCase{"ThreeOne", {FL, FR, FC, LFE}, five_one_sink, {0, 1, 2, 3, -1, -1}},
            ChannelCase{"Quad", {FL, FR, BL, BR}, {"FL", "FR", "RL", "RR"}, {}},
            ChannelCase{"FivePointOne", {FL, FR, FC, LFE, BL, BR}, five_one_sink, {}},
            ChannelCase{
                "SixOne", {FL, FR, FC, LFE, BL, BR, BC}, seven_one_sink, {0, 1, 2, 3, 4, 5, 6, -1}},
            ChannelCase{"SevenChannelMask",
                        {FL, FR, FC, LFE, BC, SL, SR},
                        seven_one_sink,
                        {0, 1, 2, 3, 4, -1, 5, 6}},
            ChannelCase{"SevenPointOne", {FL, FR, FC, LFE, BL, BR, SL, SR}, seven_one_sink, {}})),
    [](const testing::TestParamInfo<ChannelsCase>& info) {
      return routeName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

// Through PipeWire's own ALSA plugin, the default of Debian 13's desktops,
// PLAY plays every frame too, at any latency the user set.
class ThroughPipeWireAlsa : public ThroughServer, public testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    ThroughServer::SetUp();
    if (*PIPEWIRE_ALSA_PLUGIN == '\0')
      GTEST_SKIP() << "PipeWire's ALSA plugin is missing: scripts/pipewire-alsa unpacks it";
    start(SoundServer::pipewire, quantum());
    world_.setAsoundrc(pipeWireAlsaConfig(PIPEWIRE_ALSA_PLUGIN, server_->pipeWireSocket()));
  }
  virtual unsigned quantum() const { return 0; }
};

TEST_P(ThroughPipeWireAlsa, EveryFrameReachesTheSink) {
  const std::vector<float> signal = testSignal(3 * 44100);
  writeSoundFile(noise_file_name, signal, 1, 44100);
  askForLatency(GetParam());
  std::string output;
  const int result = play(&output);
  expectTruthfulReport(SoundServer::pipewire, result, output, signal);
}

// A user may set PipeWire's quantum far longer than the buffer PLAY opens
// the device with (a 512-frame period for a quick start): the graph then
// mostly never takes a sample from it, and PLAY opens the stream again
// with a buffer that holds the quantum. Here the quantum is set in the
// server's configuration, which no client can read. The graph may also
// take the first of the file and then stop or crawl (more often at 2048
// frames, and from PipeWire 1.4 on), or take less than a quantum from the
// larger buffer: PLAY then gives the stream up, and says so. Either way
// the report is true: a stream that played the file's start is never
// started again, so a success is the file once, whole.
class ThroughPipeWireAlsaWithItsQuantumSet : public ThroughPipeWireAlsa {
 protected:
  unsigned quantum() const override { return static_cast<unsigned>(GetParam()); }
};

TEST_P(ThroughPipeWireAlsaWithItsQuantumSet, EveryFrameReachesTheSink) {
  const std::vector<float> signal = testSignal(3 * 44100);
  writeSoundFile(noise_file_name, signal, 1, 44100);
  std::string output;
  const int result = play(&output);
  if (result == play_stalled || result == play_overdue) {
    reportedAlone(output,
                  linePattern(result == play_stalled ? play_line::stalled : play_line::overdue,
                              {"", std::to_string(signal.size())}));
    ASSERT_TRUE(server_->settle(milliseconds(200)));
    EXPECT_NE(playedDifference(server_->captured(), signal.data(), signal.size()), "")
        << "a stream given up whose sink played every frame";
    return;
  }
  expectTruthfulReport(SoundServer::pipewire, result, output, signal);
}

INSTANTIATE_TEST_SUITE_P(Quanta, ThroughPipeWireAlsaWithItsQuantumSet, testing::Values(2048, 8192),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "Frames";
                         });

INSTANTIATE_TEST_SUITE_P(Latencies, ThroughPipeWireAlsa, testing::Values(0, 20),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("DefaultLatency")
                                                  : std::to_string(info.param) + "ms";
                         });
