// SPDX-License-Identifier: MIT
// PLAY: the noise file read whole into memory and played once on the
// default output through a PortAudio callback stream.
#pragma once

#include <gtk/gtk.h>
#include <portaudio.h>

#include <atomic>
#include <cstdint>

// What the handler hands to the audio thread. Filled before the stream
// starts; while it runs only the callback writes it, and the handler reads
// only the two atomic counters.
struct play_cursor {
  const float* samples = nullptr;  // interleaved, `channels` to a frame
  uint32_t position = 0;           // index of the next sample to deliver
  uint32_t count = 0;              // samples read from the file
  uint32_t channels = 1;
  double rate = 0;  // frames per second
  // Frames the device is to have played before the stream ends: the
  // file's, and a margin of silence after them.
  uint64_t frames_due = 0;
  // Frames handed to the stream so far: the file's, then the silence that
  // keeps the stream running until the device has played the file out.
  uint64_t frames_out = 0;
  // Frames (the file's, then silence) that the device had played by the
  // last callback, by the stream's own timing.
  std::atomic<uint64_t> frames_played{0};
  // Callbacks so far: a stream whose callback is no longer called has
  // stopped taking samples.
  std::atomic<uint64_t> calls{0};
  // Times the device ran dry before the last sample was handed over, so
  // that a gap of silence was inserted within the file.
  uint32_t dropouts = 0;
};

constexpr int play_no_file = 10001;
constexpr int play_no_init = 10002;
constexpr int play_no_device = 10003;
constexpr int play_no_open = 10004;
constexpr int play_no_start = 10005;
constexpr int play_no_stop = 10006;
constexpr int play_no_close = 10007;
constexpr int play_no_terminate = 10008;
constexpr int play_too_long = 10009;
constexpr int play_no_memory = 10010;
constexpr int play_no_query = 10011;
constexpr int play_cut_short = 10012;
constexpr int play_no_read = 10013;
constexpr int play_stalled = 10014;
constexpr int play_dropped_out = 10015;

// The stream hands samples over in periods of 8192 frames at 44.1 kHz,
// the same length of time at any rate. A sound server asks for more only
// once a whole period fits in its buffer for the stream, so where the user
// has made that buffer small (PULSE_LATENCY_MSEC), the period is a quarter
// of it, though never shorter than the shortest period here.
constexpr double play_period_seconds = 8192.0 / 44100.0;
constexpr double play_shortest_period_seconds = 0.005;

// How long the stream runs on after the device says it has played the
// last sample: what a server's reported delay may be short by.
constexpr double play_margin_seconds = 0.1;

// A stream whose callback has not been called for this long has stopped:
// a device takes samples at least once a period, and a server takes them
// while it fills its buffer (two seconds at most by default) too.
constexpr int play_stall_seconds = 5;

int play_callback_o(const void* input, void* output, unsigned long frameCount,
                    const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags,
                    void* userData);

// Returns 0 once the device has played the whole file to its end, or one
// of the codes above.
int play_wave_file_o(GtkWidget* widget, gpointer user_data);
