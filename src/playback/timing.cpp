// SPDX-License-Identifier: MIT
#include "timing.h"

#include <algorithm>
#include <cmath>

play_verdict play_timing::observe(const play_observation& call) {
  play_verdict verdict;
  const uint64_t played_before = played;
  // Whether the queue could have run out since the last call: this one came
  // a third of what the last left queued after it, or later, once the
  // device had played as much as that, past the buffer the stream started
  // with.
  if (last_call_ns != 0 && static_cast<double>(call.now_ns - last_call_ns) >= queued_ns / 3 &&
      static_cast<double>(played_before) / rate * 1e9 >= queued_ns) {
    dry_ns = call.now_ns;
    dry_out = call.first_frame;
  }
  // PortAudio flags each call it makes from the device's first buffer
  // after it ran dry, all at that buffer's time: one gap.
  bool gap = call.underflow && call.first_frame > 0 && call.first_frame < file_frames;
  if (call.underflow && call.current_time > 0) {
    if (call.current_time == flagged_at) gap = false;
    flagged_at = call.current_time;
  }
  // The plugin takes the server's word that the stream ran out, as the
  // last of what was handed over played, for an underrun, and PortAudio
  // flags the buffer after it: the gap the server told of, where that was
  // within a buffer of this one.
  if (gap && call.server_tells_gaps && dry_told &&
      std::max(dry_frame, call.first_frame) - std::min(dry_frame, call.first_frame) <= call.frames)
    gap = false;
  // A device that plays asks for more every period or so, and long before
  // what it holds runs out, and one that runs out says so (the flag above).
  // One that asked for nothing for longer than its queue lasts, or for far
  // longer than it ever waits between asks, and did not run out, stopped
  // playing meanwhile (a server held up or suspended): silence where it
  // stood, which is in the file where it had not played the file through.
  // However much its delay says it played meanwhile (a sound server's
  // client works it out from the clock between the server's own reports),
  // it plays on only from where it stood, as fast as the clock goes.
  const double wait = last_call_ns != 0 ? static_cast<double>(call.now_ns - last_call_ns) : 0;
  const double queue_lasts =
      queued_ns + play_stall_slack_ms * 1e6 + static_cast<double>(call.frames) / rate * 1e9;
  // The device's own cadence counts once it has been seen asking a while:
  // each wait of half a period or more is one it asked after, and the
  // longest of them fades by a twentieth each time. The calls that fill
  // its queue at once (as the stream starts, or the server holds the fill
  // up) say nothing of it.
  const bool steady_asking = cadence_seen >= 20;
  const double longest_wait =
      steady_asking ? std::min(queue_lasts, std::max(play_stall_wait_ms * 1e6, 3 * cadence_ns))
                    : queue_lasts;
  // A device that ran dry after such a wait may have played what it held
  // first, or stopped with the file's end still queued: where it had not
  // played the file through, that is a gap in the file too.
  const bool stalled = timed && played_before > 0 && wait > longest_wait;
  if (!stalled && wait >= static_cast<double>(call.frames) / rate * 0.5e9) {
    cadence_ns = std::max(wait, cadence_ns * 0.95);
    ++cadence_seen;
  }
  if (stalled) {
    // Where the server told meanwhile that it ran out within the file, that
    // was the gap (the client was held up). Where it ran out only past the
    // file's end, it had stood still and then played the rest at once.
    if (played_before < file_frames && !(call.server_tells_gaps && dried_in_file_since_call))
      gap = true;
    resumed_ns = call.now_ns;
    resumed_from = played_before;
  }
  // PortAudio restarts a device that ran dry, and one that stopped takes up
  // again: whatever its timing shows next is seen afresh.
  if (call.underflow || stalled) {
    state = steadiness::unknown;
    steps = 0;
  }

  // This buffer's first frame reaches the device's output at its dac time;
  // whatever was handed over before it and is still queued ahead of it has
  // not been played yet. A device that says nothing is queued (or gives no
  // timing at all) has played all it was handed.
  uint64_t now_played = call.first_frame;
  if (call.dac_time > call.current_time) {
    timed = true;
    // The delay is a whole number of frames at the device.
    const double queued = std::round((call.dac_time - call.current_time) * rate);
    queued_ns = (queued + static_cast<double>(call.frames)) / rate * 1e9;
    now_played = queued >= static_cast<double>(call.first_frame)
                     ? 0
                     : call.first_frame - static_cast<uint64_t>(queued);
    // Played without a gap, every buffer's first frame is heard as long
    // after the first frame as the frames before it last: the timing puts
    // the first frame at one moment. Once the device is under way, a buffer
    // due later than that moment, and every one after it as late, shows a
    // gap.
    const double at = call.dac_time - static_cast<double>(call.first_frame) / rate;
    if (now_played >= call.frames) {
      const bool device_played = now_played > played_before;  // since the last call
      const auto settle = [&](uint32_t steady) {
        state = steadiness::steady;
        start = at;
        steps = steady;
        jump = 0;
        wandering = 0;
      };
      if (call.underflow) {
        // PortAudio restarts the device: its timing moves again.
        settle(0);
      } else if (state == steadiness::unknown) {
        state = steadiness::steady;
        start = at;
      } else {
        const double late = (at - start) * rate;
        const double gap_frames =
            static_cast<double>(std::max<uint64_t>(play_gap_frames, call.frames / 4));
        const double pending = state == steadiness::jumped ? jump : 0;
        if (std::fabs(late) <= play_steady_frames) {
          // Only as the device plays: the calls of one wake that fills the
          // buffer come at once, and show nothing of the timing.
          settle(steps + (device_played && pending == 0 ? 1 : 0));
        } else if (pending > gap_frames && late > pending / 2) {
          if (timing_shows_gaps && !call.server_tells_gaps && steps >= play_steady_steps &&
              dry_out < file_frames && dry_ns != 0 &&
              (call.now_ns - dry_ns <= int64_t{play_gap_shows_ms} * 1000000 ||
               call.first_frame - dry_out <= uint64_t{play_gap_shows_buffers} * call.frames))
            gap = true;
          settle(steps + (device_played ? 1 : 0));
        } else if (pending != 0 && std::fabs(late - pending) <= play_steady_frames) {
          settle(device_played ? 1 : 0);
        } else if (++wandering > play_wandering_steps) {
          settle(0);
        } else {
          state = steadiness::jumped;
          jump = late;
        }
      }
      last_start = at;
    }
  }
  // A device's reported delay jitters; what has been played stays played.
  if (resumed_ns != 0) {
    const double since = static_cast<double>(call.now_ns - resumed_ns) * 1e-9 * rate;
    now_played =
        std::min<uint64_t>(now_played, resumed_from + static_cast<uint64_t>(since) + call.frames);
  }
  if (now_played > played_before) played = now_played;
  verdict.played = played;
  verdict.gap = gap;
  if (last_start != 0)
    verdict.start_ns = call.now_ns - std::llround((call.current_time - last_start) * 1e9);
  last_call_ns = call.now_ns;
  dried_in_file_since_call = false;
  return verdict;
}

bool play_timing::dried(uint64_t frame) {
  const bool again = dry_told && frame == dry_frame;
  const bool in_file = frame > 0 && frame < file_frames;
  dry_told = true;
  dry_frame = frame;
  if (in_file) dried_in_file_since_call = true;
  return !again && in_file;
}
