// SPDX-License-Identifier: MIT
// PLAY through PipeWire's own ALSA plugin where the user has set the
// graph's quantum long, on the tests' own device (support/quantum_graph.cpp):
// a graph that takes a whole quantum a cycle, and only from a buffer that
// holds one, under that plugin's type. The device keeps every frame it
// took, and a line for each stream started on it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "playing.h"
#include "sound.h"
#include "velmora.h"

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A stream started on the device: its buffer in frames, and when.
struct Started {
  uint64_t buffer = 0;
  nanoseconds at{0};
};

class ThroughALongQuantum : public Playback {
 protected:
  void useGraph(unsigned quantum, int start_ms, uint64_t takes) {
    world_.setAsoundrc(quantumGraphConfig(QUANTUM_GRAPH_PLUGIN, "pipewire", quantum, start_ms,
                                          takes, capture_, starts_));
  }

  std::vector<Started> started() const {
    std::vector<Started> streams;
    std::istringstream lines(readFile(starts_));
    std::string word;
    uint64_t buffer, period;
    int64_t at;
    while (lines >> word >> buffer >> period >> at) streams.push_back({buffer, nanoseconds(at)});
    return streams;
  }

  const std::string starts_ = world_.dir.path + "/starts";
};

// Where the graph has taken nothing a second after the stream started, the
// callback has handed nothing over: PLAY opens the stream again, once, with
// a buffer that holds the quantum, even PipeWire's longest (16384 frames at
// 44.1 kHz), and the device plays the whole file once, from its start. A
// graph that takes from the first buffer, or that merely starts late (a
// server slow to run its graph), is never opened again: a second stream's
// first sound would come that much later.
struct QuantumCase {
  const char* name;
  unsigned quantum;  // frames
  int start_ms;      // the graph's first cycle after the stream starts
  size_t frames;     // the file's
  size_t streams;    // that PLAY starts
};

class ThroughAQuantum : public ThroughALongQuantum,
                        public testing::WithParamInterface<QuantumCase> {};

TEST_P(ThroughAQuantum, PlaysTheFileOnceOpeningAgainOnlyWhereNothingWasTaken) {
  const QuantumCase& c = GetParam();
  useGraph(c.quantum, c.start_ms, 0);
  const std::vector<float> signal = testSignal(c.frames);
  writeSoundFile(noise_file_name, signal, 1, 44100);
  limits_.stall = 2;  // the click's bound, shortened: a stream that never plays

  std::string output;
  EXPECT_EQ(play(&output), 0);
  EXPECT_EQ(output, finishedReport(signal.size()));
  expectPlayed(readFile(capture_), signal);

  const std::vector<Started> streams = started();
  ASSERT_EQ(streams.size(), c.streams);
  if (c.streams < 2) return;
  EXPECT_GE(streams[1].buffer, c.quantum) << "the buffer opened again holds no quantum";
  // Opened again once the graph has had its second to take from the first
  // stream, and not long after: the click waits that much longer for sound.
  const nanoseconds waited = streams[1].at - streams[0].at;
  EXPECT_GE(waited, milliseconds(1000));
  EXPECT_LT(waited, milliseconds(1000 + 2000));
}

INSTANTIATE_TEST_SUITE_P(
    Quanta, ThroughAQuantum,
    // A file that lasts beyond the wait, and short ones.
    testing::Values(QuantumCase{"TheBufferHolds", 1024, 0, 66150, 1},
                    QuantumCase{"TheBufferHoldsOnAGraphThatStartsLate", 1024, 300, 10000, 1},
                    QuantumCase{"LongerThanTheBuffer", 2048, 0, 10000, 2},
                    QuantumCase{"PipeWiresLongest", 16384, 0, 10000, 2}),
    [](const testing::TestParamInfo<QuantumCase>& info) { return info.param.name; });

// A graph that took the first fill, and with it the file's first frames,
// and then stops for good: some of them may have been heard, so PLAY never
// starts the file again, which would play its start twice; it gives the
// stream up as stalled, its count no more than the device took.
TEST_F(ThroughALongQuantum, GraphThatStopsAfterTheFilesStartIsGivenUpNotStartedAgain) {
  constexpr uint64_t takes = 16384;  // frames, the first fill's silence among them
  useGraph(1024, 0, takes);
  const std::vector<float> signal = testSignal(44100);
  writeSoundFile(noise_file_name, signal, 1, 44100);
  limits_.stall = 0.5;  // the click's bound, shortened

  std::string output;
  EXPECT_EQ(play(&output), play_stalled);
  std::smatch said;
  ASSERT_TRUE(std::regex_match(output, said, linePattern(play_line::stalled, {"", "44100"})))
      << output;
  EXPECT_EQ(started().size(), 1u);

  // The device took the file's start once, in order, and nothing after it.
  const std::string captured = readFile(capture_);
  ASSERT_EQ(captured.size(), takes * sizeof(float));
  size_t silence = 0;
  while (silence < takes && captured.compare(silence * sizeof(float), sizeof(float),
                                             std::string(sizeof(float), '\0')) == 0)
    ++silence;
  const size_t heard = takes - silence;
  ASSERT_GT(heard, 0u);
  EXPECT_EQ(playedDifference(captured, signal.data(), heard), "");
  const uint64_t played = std::stoull(said[1]);
  EXPECT_GT(played, 0u);
  EXPECT_LE(played, heard);
}
