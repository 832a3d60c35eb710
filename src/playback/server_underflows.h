// SPDX-License-Identifier: MIT
// Where the sound server behind PulseAudio's ALSA plugin ran out of the
// stream. The server says so each time, with the byte it had come to, but
// the plugin passes it on as an underrun only where nothing more had been
// written since: a gap that a late write ended reaches no one, although the
// sink played silence all the same. PLAY hears of each here, by standing in
// for the two libpulse calls through which the plugin asks to be told and
// writes (libpulse's own calls carry them out), and places each in what it
// handed over.
#pragma once

#include <cstdint>

// How a stream's bytes lie in what PLAY handed over. A stream that
// PortAudio (re)starts is first filled with silence, then takes the
// callback's frames from `first_frame` on.
struct play_stream_bytes {
  uint64_t frame_bytes = 0;
  uint64_t first_frame = 0;  // frames handed over before the stream was made
  uint64_t prefill = 0;      // bytes of silence before them
  bool content = false;      // the callback's frames have been written
};

// The frame of what was handed over (the file's, then silence) that the
// server had come to when it ran out at byte `index`: where silence came in.
// Within the stream's own silence first, or before any frame of the
// callback's reached it, that is the frame the stream starts at.
uint64_t play_dry_frame(const play_stream_bytes& stream, uint64_t index);

// A PLAY's watch begins: the streams the plugin made before are forgotten,
// and so is where they ran out.
void play_underflows_begin();

// From the callback, before its buffer goes to the device: how many frames
// it has handed over, this buffer's with them.
void play_underflows_handed(uint64_t frames);

// Whether the server tells of this PLAY's stream: the plugin's that last
// took what the callback handed over, unless one made since could not be
// placed. Every place where it ran out comes through
// `play_underflows_since`.
bool play_underflows_told();

// The places (frames, as `play_dry_frame` gives them) where the server ran
// out since the first `seen` of this PLAY, up to `room` of them into
// `frames`, oldest first; `seen` goes on past them. Returns how many. It
// neither waits nor allocates: the callback asks.
uint32_t play_underflows_since(uint32_t& seen, uint64_t* frames, uint32_t room);
