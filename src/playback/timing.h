// SPDX-License-Identifier: MIT
// What a stream's callbacks tell of the device: how far it has played, and
// the gaps of silence it played within the file. A value fed one callback
// at a time; a fresh value starts afresh.
#pragma once

#include <cstdint>

// One callback, as the callback sees it.
struct play_observation {
  int64_t now_ns = 0;  // steady clock
  // PortAudio's times (seconds, on the stream's clock): this call's, and
  // when the buffer it fills starts to play. Without timing, both 0.
  double current_time = 0;
  double dac_time = 0;
  uint64_t first_frame = 0;  // frames handed over before this buffer
  uint64_t frames = 0;       // this buffer's
  bool underflow = false;    // PortAudio's flag: the output ran dry since the last
  // The sound server tells where the stream ran out (`dried`): its
  // timing's jumps show no gaps then, and a flag, or a wait in which the
  // device stopped, shows one only where the server told of no gap there.
  bool server_tells_gaps = false;
};

// What it showed.
struct play_verdict {
  // Frames of the file and the silence after it that the device had
  // played when the call came, by its timing; from a device that says
  // nothing is queued, or gives no timing, all that was handed over before.
  uint64_t played = 0;
  bool gap = false;  // a gap of silence within the file, seen here for the first time
  // Where the timing puts the first frame, on the steady clock; 0 while
  // that is not known.
  int64_t start_ns = 0;
};

// A gap shows in two ways. PortAudio flags the first buffer of the device's
// after it ran dry, in every callback it makes from that buffer: one gap,
// where samples of the file were still to come. And the stream's timing: a
// buffer due later than the frames handed over before it account for, by
// more than the jitter of a sound server's reported delay.
//
// The timing counts only once it has held steady, to within steady_frames,
// steady_steps times in a row across callbacks between which the device
// played, since it last moved for good by more than that but less than a
// gap, or backwards, or since PortAudio restarted the device after a
// flagged gap. A buffer or a few due elsewhere that the timing then comes
// back from do not unsettle it; one that moves later by a gap and stays
// there is a gap; a timing that keeps moving for wandering_steps buffers
// has moved, and settles afresh. And a gap needs the queue to have run out:
// it counts only soon after a callback that came late enough for that,
// once the device had played as much as was queued, and where that came
// while the file was still being handed over. A device that asks for
// nothing for longer than its queue lasts, without running dry, stopped:
// a gap where it stood.
struct play_timing {
  // Set before the stream starts.
  double rate = 0;                // frames per second
  uint64_t file_frames = 0;       // the file's, before the silence after it
  bool timing_shows_gaps = true;  // not through PipeWire, whose timing jumps without gaps

  play_verdict observe(const play_observation& call);
  // The server ran out of the stream having played `frame` of what was
  // handed over, and played silence until more came: whether that is a gap
  // within the file, not told before. Before the file's first frame it is
  // a late start; at its last, the file has played. Told again at the same
  // frame (the stream PortAudio restarts, running out in its own silence),
  // it is the same gap.
  bool dried(uint64_t frame);

  // The state between calls.
  enum class steadiness {
    unknown,  // no start seen yet
    steady,   // `steps` times in a row at `start`
    jumped,   // last seen `jump` frames off `start`, `wandering` times
  };
  steadiness state = steadiness::unknown;
  double start = 0;  // where the steady timing puts the first frame (stream's clock)
  uint32_t steps = 0;
  double jump = 0;
  uint32_t wandering = 0;
  double last_start = 0;  // as of the last callback with timing; 0 until one
  bool timed = false;     // a call has had timing
  uint64_t played = 0;
  int64_t last_call_ns = 0;  // 0 before the first call
  double queued_ns = 0;      // how long what the last call left queued lasts
  // The last call late enough for the queue to have run out, and the
  // frames handed over before it; none: dry_ns 0.
  int64_t dry_ns = 0;
  uint64_t dry_out = 0;
  double flagged_at = 0;  // the stream time of the last flagged call; 0: none
  bool dry_told = false;  // the server has told where it ran out, last at `dry_frame`
  uint64_t dry_frame = 0;
  bool dried_in_file_since_call = false;  // and did, within the file, since the last call
  // Where a device that stopped took up again, and when: it has played no
  // more since than the clock allows. 0: it has not stopped.
  int64_t resumed_ns = 0;
  uint64_t resumed_from = 0;
  // How long the device goes between asks as it plays: the longest wait,
  // fading by a twentieth each ask, and over how many asks.
  double cadence_ns = 0;
  uint32_t cadence_seen = 0;
};

// A wait for the next call this much beyond what the last left queued (and
// a buffer), or this long and three times the device's usual longest, is one
// in which the device stopped.
constexpr double play_stall_slack_ms = 20;
constexpr double play_stall_wait_ms = 200;

constexpr uint64_t play_gap_frames = 64;
constexpr double play_steady_frames = 16;
constexpr uint32_t play_steady_steps = 4;
constexpr uint32_t play_wandering_steps = 4;
constexpr int play_gap_shows_ms = 1000;
constexpr uint32_t play_gap_shows_buffers = 16;
