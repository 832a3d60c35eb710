// SPDX-License-Identifier: MIT
// What a PulseAudio server does with the stream that its ALSA plugin tells
// no one: moves it to another sink.
#pragma once

#include <memory>

struct play_cursor;

// Watches, through a connection of its own to the server libpulse reaches,
// this process's playback streams while one plays, and counts as a gap
// each move of one to another sink (the user's choice, the default sink
// changed, or the sink gone) made before the device had played the file's
// last frame: PulseAudio hands a moved stream to the new sink without some
// of the frames the old one held. It never waits on the server: one that
// does not answer is not watched, and moves nothing the watch can see.
class play_move_watch {
 public:
  // Counts into `cursor`'s gaps, while `cursor` plays; `cursor` outlives it.
  explicit play_move_watch(play_cursor& cursor);
  ~play_move_watch();
  play_move_watch(const play_move_watch&) = delete;
  play_move_watch& operator=(const play_move_watch&) = delete;

  struct state;  // the watch's own

 private:
  std::unique_ptr<state> state_;
};
