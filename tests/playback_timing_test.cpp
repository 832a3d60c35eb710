// SPDX-License-Identifier: MIT
// What the stream's callbacks show of the device, fed to the timing one
// callback at a time, without a stream: how far the device has played, and
// each gap of silence it played within the file.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <vector>

#include "server_underflows.h"
#include "timing.h"

// PortAudio flags an underflow in the first callback after the device ran
// dry. Only one that came while samples were still to be handed over put
// a gap within the file.
TEST(Timing, CountsTheFlaggedGapsWithinTheFileOnly) {
  play_timing timing;
  timing.rate = 1000;
  timing.file_frames = 12;
  uint32_t gaps = 0;
  for (uint64_t first = 0; first <= 12; first += 4) {
    play_observation call;
    call.now_ns = static_cast<int64_t>(first + 1) * 1000000;
    call.first_frame = first;
    call.frames = 4;
    call.underflow = true;
    gaps += timing.observe(call).gap ? 1 : 0;
  }
  // Before the first sample, between the three buffers twice, after the last.
  EXPECT_EQ(gaps, 2u);
}

// PortAudio hands the flag of one underflow to each callback it makes from
// the device's next buffer, all at that buffer's time: one gap. A flag at
// a later time is another.
TEST(Timing, CountsAFlagOncePerBufferOfTheDevice) {
  play_timing timing;
  timing.rate = 1000;
  timing.file_frames = 40;
  const struct {
    double now;
    bool underflow;
  } calls[] = {{1.000, false}, {1.000, false}, {1.010, true}, {1.010, true},
               {1.010, true},  {1.030, true},  {1.030, true}, {1.040, false}};
  uint32_t gaps = 0;
  for (size_t i = 0; i < std::size(calls); ++i) {
    play_observation call;
    call.now_ns = static_cast<int64_t>(calls[i].now * 1e9);
    call.current_time = calls[i].now;
    call.dac_time = calls[i].now + 0.004 * static_cast<double>(i % 3);
    call.first_frame = 4 * i;
    call.frames = 4;
    call.underflow = calls[i].underflow;
    gaps += timing.observe(call).gap ? 1 : 0;
  }
  EXPECT_EQ(gaps, 2u);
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
TEST(Timing, CountsTheGapsTheStreamsTimingShows) {
  const struct {
    const char* name;
    std::vector<double> late;  // frames each buffer is due after the one before would have it
    std::vector<bool> flags;   // PortAudio's underflow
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
      {"FlaggedAndLate", {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, true}, 1},
      {"FlaggedOnly", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, true}, 1},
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
       {0, 0, 0, 0, 0, 0, 0, 0, true},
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
       {0, 0, 0, 0, 0, 0, 0, 0, true},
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
  constexpr uint64_t period = 256;  // a gap counts past 64 frames
  for (const auto& c : cases) {
    play_timing timing;
    timing.rate = rate;
    timing.file_frames = 14 * period;
    timing.timing_shows_gaps = !c.through_pipewire;
    // The calls come a microsecond apart, sooner than any queue runs out;
    // one whose buffer is due later waits first for half of what the call
    // before it left queued, long enough for that to have run out had the
    // device run ahead, as a real gap needs, and far too short for a device
    // that stopped. The device plays from 0.5 s on, two buffers behind the
    // one asked for.
    int64_t clock_ns = 1000000000;
    double shift = 0;  // seconds of silence played so far
    uint32_t gaps = 0;
    for (size_t i = 0; i < c.late.size(); ++i) {
      shift += c.late[i] / rate;
      const bool in_burst = i >= c.burst_from && i < c.burst_to;
      const size_t queued = in_burst ? 2 + i - c.burst_from : 2;
      const double now =
          0.5 + shift + static_cast<double>((in_burst ? c.burst_from : i) * period) / rate;
      clock_ns += 1000;
      if ((c.late[i] > 0 && c.waits) || i == c.waited_at)
        clock_ns += static_cast<int64_t>(3 * period * 0.5e9 / rate);
      play_observation call;
      call.now_ns = clock_ns;
      call.current_time = now;
      call.dac_time = now + static_cast<double>(queued * period) / rate;
      call.first_frame = i * period;
      call.frames = period;
      call.underflow = i < c.flags.size() && c.flags[i];
      gaps += timing.observe(call).gap ? 1 : 0;
    }
    EXPECT_EQ(gaps, c.dropouts) << c.name;
  }
}

// A device as a sound server's client reports it between the server's own
// answers: playing on at the clock's pace from the moment it started,
// whatever it really does meanwhile, its queue what the stream handed over
// beyond that; a queue run out leaves it no timing for that call, and it
// starts afresh. A call every period once the stream's first fill is in.
struct SteadyDevice {
  SteadyDevice(double queue_seconds, uint64_t file_frames) : queue(queue_seconds) {
    timing.rate = rate;
    timing.file_frames = file_frames;
  }
  // The next call, `wait_ms` after the last.
  play_verdict call(double wait_ms, bool underflow = false) {
    now_ns += static_cast<int64_t>(wait_ms * 1e6);
    const double now = static_cast<double>(now_ns) * 1e-9;
    if (start == 0) start = now;
    play_observation seen;
    seen.now_ns = now_ns;
    seen.current_time = now;
    seen.dac_time = start + static_cast<double>(handed) / rate;
    if (seen.dac_time <= now) {
      start = now - static_cast<double>(handed) / rate;
      seen.dac_time = now;
    }
    seen.first_frame = handed;
    seen.frames = period;
    seen.underflow = underflow;
    handed += period;
    return timing.observe(seen);
  }
  // What is queued beyond what the device has played, by its account.
  double queued() const {
    return start + static_cast<double>(handed) / rate - static_cast<double>(now_ns) * 1e-9;
  }
  // Fills the queue at once, as the stream does as it starts and after a
  // wait, then calls a period apart until the device has played `frames`.
  uint32_t fill() {
    uint32_t gaps = 0;
    do gaps += call(0.001).gap;
    while (queued() < queue);
    return gaps;
  }
  uint32_t playTo(uint64_t frames) {
    uint32_t gaps = fill();
    while (timing.played < frames) gaps += call(1000.0 * period / rate).gap;
    return gaps;
  }
  static constexpr double rate = 44100;
  static constexpr uint64_t period = 441;
  const double queue;
  play_timing timing;
  int64_t now_ns = 1000000000;
  double start = 0;
  uint64_t handed = 0;
};

// A device asks for more every period or so; one that runs dry says so.
// One that asks for nothing for longer than its queue lasts, or, once it
// asks at a steady cadence, for 200 ms and far longer than it waits between
// asks, without running dry, stopped: a gap where it stood, if that was in
// the file. A wait shorter than that, which its queue rides out, is none;
// nor is the wait a stream's first fill may have for the server to start.
TEST(Timing, TellsADeviceThatStoppedFromOneThatWasWaitedFor) {
  const struct {
    const char* name;
    double queue;  // seconds
    uint64_t at;   // where the device stands when the wait comes (frames)
    double wait_ms;
    bool underflow;  // the call after it carries the flag
    uint32_t gaps;
  } cases[] = {
      {"StopLongerThanTheQueue", 0.5, 44100, 700, false, 1},
      {"StopShorterThanTheQueue", 0.5, 44100, 300, false, 1},
      {"WaitTheQueueRidesOut", 0.5, 44100, 150, false, 0},
      {"StopOnceTheFileHasPlayed", 0.5, 133000, 700, false, 0},
      {"StopNearTheEndOfTheFile", 0.5, 131000, 700, false, 1},
      {"RanDryAndSaidSo", 0.5, 44100, 700, true, 1},
      // The whole file handed over and played, the device ran dry after it.
      {"RanDryAfterTheFile", 0.5, 133000, 700, true, 0},
      // The file's end still to be confirmed when it ran dry, having
      // waited that long: whether it played that end first, or stopped
      // with it queued, nothing says.
      {"RanDryWithTheFilesEndUnconfirmed", 0.5, 131000, 700, true, 1},
      {"StopWithASmallQueue", 0.02, 44100, 100, false, 1},
      {"WaitWithinASmallQueue", 0.02, 44100, 25, false, 0},
  };
  for (const auto& c : cases) {
    SteadyDevice device(c.queue, 132300);
    uint32_t gaps = device.playTo(c.at);
    gaps += device.call(c.wait_ms, c.underflow).gap;
    // Refilled at once, then on at the device's pace.
    gaps += device.fill();
    for (int i = 0; i < 20; ++i) gaps += device.call(10).gap;
    EXPECT_EQ(gaps, c.gaps) << c.name;
  }
}

// A stream's first fill may wait long for the server to start, as one
// asked for 2 s does, with all of it queued, and the server may hold the
// fill up midway: no gap, before or after.
TEST(Timing, TheFirstFillsWaitForTheServerIsNoGap) {
  SteadyDevice device(4.0, 132300);
  uint32_t gaps = 0;
  while (device.queued() < 2.0) gaps += device.call(0.001).gap;
  gaps += device.call(40).gap;
  gaps += device.fill();
  gaps += device.call(2000).gap;
  gaps += device.fill();
  for (int i = 0; i < 100; ++i) gaps += device.call(10).gap;
  EXPECT_EQ(gaps, 0u);
}

// What a device that stopped played since counts only as far as the clock
// goes from where it stood, however much its timing says, even where it
// says nothing is queued.
TEST(Timing, ADeviceThatStoppedPlaysOnOnlyAsFastAsTheClock) {
  SteadyDevice device(0.5, 132300);
  device.playTo(44100);
  const uint64_t stood = device.timing.played;
  EXPECT_TRUE(device.call(700).gap);
  // Its timing says it played the 700 ms through; the clock, none of it.
  EXPECT_LE(device.timing.played, stood + 2 * SteadyDevice::period);
  for (int i = 0; i < 10; ++i) device.call(10);
  EXPECT_LE(device.timing.played, stood + 12 * SteadyDevice::period);
  EXPECT_GE(device.timing.played, stood + 5 * SteadyDevice::period);

  play_observation nothing_queued;
  nothing_queued.now_ns = device.now_ns + 10000000;
  nothing_queued.first_frame = device.handed;
  nothing_queued.frames = SteadyDevice::period;
  EXPECT_LE(device.timing.observe(nothing_queued).played, stood + 14 * SteadyDevice::period);
}

// Where the sound server ran out of the stream, as the byte it had come
// to, in what the callback handed over: a stream PortAudio (re)starts may
// first hold silence of its own, then the frames from where the last one
// left off.
TEST(ServerUnderflows, ArePlacedInWhatWasHandedOver) {
  const struct {
    const char* name;
    play_stream_bytes stream;
    uint64_t index;
    uint64_t frame;
  } cases[] = {
      {"FromTheStart", {4, 0, 0, true}, 4848, 1212},
      {"WithinAFrame", {4, 0, 0, true}, 4850, 1212},
      {"StereoFromTheStart", {8, 0, 0, true}, 4848, 606},
      {"RestartedStream", {4, 9680, 0, true}, 7048, 11442},
      {"AfterItsOwnSilence", {4, 0, 1764, true}, 1764 + 400, 100},
      {"AtTheEndOfItsOwnSilence", {4, 0, 1764, true}, 1764, 0},
      {"WithinItsOwnSilence", {4, 500, 1764, true}, 1000, 500},
      {"BeforeAnyFrameReachedIt", {4, 500, 1764, false}, 9000, 500},
      {"OfNoKnownFrameSize", {0, 500, 0, true}, 9000, 500},
  };
  for (const auto& c : cases) EXPECT_EQ(play_dry_frame(c.stream, c.index), c.frame) << c.name;
}

// Each place the server ran out is a gap where the file had begun to play
// and was not played through; told again at the same frame (a restarted
// stream that runs out in its own silence), it is the same gap.
TEST(ServerUnderflows, AreGapsWithinTheFileOnce) {
  const struct {
    const char* name;
    std::vector<uint64_t> frames;
    uint32_t gaps;
  } cases[] = {
      {"WithinTheFile", {1000}, 1},
      {"AtTheFirstFrame", {0}, 0},
      {"AtTheLastFrame", {4000}, 0},
      {"AfterTheFile", {4100}, 0},
      {"TwoPlaces", {1000, 2000}, 2},
      {"ThePlaceAgain", {1000, 1000}, 1},
      {"ThePlaceAgainLater", {1000, 2000, 2000, 1000}, 3},
      {"JustBeforeTheEnd", {3999}, 1},
  };
  for (const auto& c : cases) {
    play_timing timing;
    timing.rate = 44100;
    timing.file_frames = 4000;
    uint32_t gaps = 0;
    for (const uint64_t frame : c.frames) gaps += timing.dried(frame) ? 1 : 0;
    EXPECT_EQ(gaps, c.gaps) << c.name;
  }
}

// Where the server tells where it ran out, PortAudio's flag follows the
// underruns the plugin takes from it, within a buffer of that place: the
// same gap. So is a wait in which the device asked for nothing, where the
// server told meanwhile that it ran out within the file: the client was
// held up, not the server. A flag far from any place the server told of,
// or such a wait with no word from the server, or with word only of the
// server running out past the file's end (a server that stood still, then
// caught up), is a gap of its own. And the stream's timing, which jumps now and then with no gap
// at the sink, shows none.
TEST(ServerUnderflows, StandForTheFlagsTheWaitsAndTheTimingsJumps) {
  constexpr double rate = 44100;
  constexpr uint64_t period = 256;
  constexpr size_t none = SIZE_MAX;
  const struct {
    const char* name;
    bool told;
    int64_t dry_frame;  // told in the call that is flagged or waited; -1: none
    size_t flagged;     // the call PortAudio flags
    size_t late;        // the call whose buffer is due 100 frames later, after a short wait
    size_t waited;      // the call that comes 300 ms after the one before
    uint32_t gaps;
  } cases[] = {
      {"AFlagAfterThePlaceTold", true, 8 * period, 8, none, none, 1},
      {"AFlagWithinABufferOfIt", true, 8 * period - 100, 8, none, none, 1},
      {"AFlagFarFromIt", true, 2 * period, 8, none, none, 2},
      {"AFlagWithNoPlaceTold", true, -1, 8, none, none, 1},
      {"AWaitWithThePlaceTold", true, 8 * period, none, none, 8, 1},
      // A server that stood still, then played the rest of the file at once
      // and ran out past its end.
      {"AWaitWithAPlaceToldPastTheFile", true, 14 * period, none, none, 8, 1},
      {"AWaitWithNoPlaceTold", true, -1, none, none, 8, 1},
      {"AJumpOfTheTimingAlone", true, -1, none, 8, none, 0},
      {"AJumpWhereTheServerTellsNothing", false, -1, none, 8, none, 1},
  };
  for (const auto& c : cases) {
    play_timing timing;
    timing.rate = rate;
    timing.file_frames = 14 * period;
    int64_t clock_ns = 1000000000;
    double shift = 0;
    uint32_t gaps = 0;
    for (size_t i = 0; i < 12; ++i) {
      const bool late = i == c.late, waited = i == c.waited;
      if (late) shift += 100 / rate;
      if (waited) shift += 0.3;
      const double now = 0.5 + shift + static_cast<double>(i * period) / rate;
      clock_ns += 1000 + (late ? static_cast<int64_t>(3 * period * 0.5e9 / rate) : 0) +
                  (waited ? 300000000 : 0);
      if (c.dry_frame >= 0 && (i == c.flagged || waited))
        gaps += timing.dried(static_cast<uint64_t>(c.dry_frame)) ? 1 : 0;
      play_observation call;
      call.now_ns = clock_ns;
      call.current_time = now;
      call.dac_time = now + static_cast<double>(2 * period) / rate;
      call.first_frame = i * period;
      call.frames = period;
      call.underflow = i == c.flagged;
      call.server_tells_gaps = c.told;
      gaps += timing.observe(call).gap ? 1 : 0;
    }
    EXPECT_EQ(gaps, c.gaps) << c.name;
  }
}
