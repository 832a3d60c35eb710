// SPDX-License-Identifier: MIT
// PLAY: the noise file read whole into memory and played once on the
// default output through a PortAudio callback stream.
#pragma once

#include <portaudio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "channels.h"
#include "results.h"
#include "timing.h"

// How long PLAY waits, in seconds, for each thing that may never come. A
// click waits these; a test may wait less.
struct play_limits {
  // Each PortAudio call that starts the stream: a sound server that does
  // not answer would hold it up for a minute or more.
  double start = 5;
  // A stream whose callback has not been called: a device takes samples at
  // least once a period, and a server while it fills its buffer too.
  double stall = 5;
  // A device that keeps taking samples but never reports the last one
  // played, past the moment the whole file should have been heard.
  double overdue = 10;
  // Once the outcome is known, for PortAudio to let go of the stream; the
  // next PLAY waits as long for a release still under way.
  double release = 3;
  // A read of the file that gives no data (a hung network mount), and how
  // long a read goes on before PLAY says it is still reading.
  double read_stall = 5;
  double read_notice = 1;
};

// What the handler hands to the audio thread for one stream: filled before
// the stream starts. The file's samples and the timing are the callback's
// alone while the stream runs; the waiting thread reads only the atomics,
// and the rest once the stream has stopped. Each stream gets a fresh one.
struct play_cursor {
  const float* samples = nullptr;  // interleaved, `channels` to a frame
  uint32_t position = 0;           // index of the next sample to deliver
  uint32_t count = 0;              // samples read from the file
  uint32_t channels = 1;           // the file's
  // The device's channels, each playing the file's channel that the layout
  // names, or silence; a plain layout is the file's frames as they are.
  play_layout layout;
  bool plain = true;
  // Frames the device is to have played before the stream ends: the
  // file's, and a margin of silence after them.
  uint64_t frames_due = 0;
  // Frames handed to the stream so far: the file's, then silence.
  uint64_t frames_out = 0;
  play_timing timing;
  uint32_t dry_seen = 0;  // places the server told of where it ran out, taken into the timing

  std::atomic<uint64_t> frames_played{0};  // by the timing, as of the last callback
  std::atomic<int64_t> last_call_ns{0};    // steady clock; 0 before the first
  std::atomic<int64_t> start_ns{0};        // where the timing put the first frame; 0: unknown
  std::atomic<uint32_t> dropouts{0};       // gaps of silence within the file
  std::atomic<int64_t> ended_ns{0};        // when the stream ended; 0 while it runs
  std::mutex mutex;
  std::condition_variable ended;
};

// PortAudio's callback: hands the next samples over, then silence until
// the device has played the last frame and the margin after it.
int play_callback_o(const void* input, void* output, unsigned long frameCount,
                    const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags,
                    void* userData);

// Takes into the cursor's timing where the sound server said it ran out of
// the stream since it last did: how many of those are new gaps in the file.
uint32_t play_take_server_gaps(play_cursor& cursor);

// How long the stream runs on after the device says it has played the
// last sample: for a device whose reported delay leaves out a stage of its
// own (a codec's or a USB device's buffering), which still holds the end.
constexpr double play_margin_seconds = 0.1;

// Plays the noise file once, to its end, and says how it went: 0 once the
// device has played the whole file without a gap, or one of the codes in
// results.h, its line printed.
int play_noise_file(const play_limits& limits = play_limits{});

// Called once as the program starts: readies in the background what the
// first PLAY would otherwise load on its click.
void preparePlayback();
