// SPDX-License-Identifier: MIT
// PLAY: the noise file read whole into memory and played once on the
// default output through a PortAudio callback stream.
#pragma once

#include <gtk/gtk.h>
#include <portaudio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "results.h"

// What the handler hands to the audio thread. Filled before the stream
// starts; while it runs only the callback writes it, and the thread that
// waits for the stream reads only its atomic fields until the stream has
// ended.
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
  // last callback, by the stream's own timing, and when that callback came
  // (steady clock, nanoseconds; 0 before the first).
  std::atomic<uint64_t> frames_played{0};
  std::atomic<int64_t> last_call_ns{0};
  // Gaps of silence the device played within the file: PortAudio's
  // underflow flag, or the device time of a buffer later than the frames
  // handed over before it account for.
  std::atomic<uint32_t> dropouts{0};
  // The stream time of the last callback that carried PortAudio's
  // underflow flag: PortAudio hands the flag for one gap to every callback
  // it makes from the same buffer of the device's, at the same time.
  double flagged_at = 0;
  // Where the stream's timing put the first frame (seconds, on the
  // stream's clock), as of the last callback; 0 until it is known.
  double start_time = 0;
  // The same moment on the steady clock (nanoseconds), for how far the
  // device has got when the stream ends between two callbacks.
  std::atomic<int64_t> start_ns{0};
  // Where the timing put the first frame as of the last callback whose
  // buffer was due where the one before it would have it, to within a
  // steady timing's jitter, or as of its last move for good (seconds, on the
  // stream's clock; 0 until it is known), and how often in a row it has
  // held like that since it last moved by more than that jitter for good
  // without being a gap.
  double steady_start = 0;
  uint32_t steady_steps = 0;
  // How much later than steady_start the last buffer was due, where that
  // was more than a steady timing's jitter: steady_start stands until the
  // next buffers show whether the timing came back to it, moved for good
  // (a gap, where it moved later by one), or keeps wandering. 0: none.
  double pending_late = 0;
  // How many buffers in a row have been due elsewhere than that moment
  // without settling anywhere.
  uint32_t wandering_steps = 0;
  // Whether the stream's timing can show a gap at all: not through
  // PipeWire, whose PulseAudio server stamps the position of its last cycle
  // with the moment it answers, so that the device time moves later by
  // hundreds of frames (up to a quantum and more) without a gap, longer
  // than its gaps last. Set before the stream starts.
  std::atomic<bool> timing_shows_gaps{true};
  // How long what the last callback left queued lasts, by the stream's
  // timing: the buffers ahead of its own, and its own (nanoseconds; 0
  // without timing).
  double queued_ns = 0;
  // When a callback last came late enough for that to have run out
  // (steady clock, nanoseconds; 0: none has), and the frames handed over
  // before it, where the silence would begin: a jump in the timing counts
  // as a gap only soon after, and only where that was within the file.
  int64_t dry_chance_ns = 0;
  uint64_t dry_chance_out = 0;
  // When the stream ended (steady clock, nanoseconds), and who waits for it.
  std::atomic<int64_t> ended_ns{0};
  std::mutex mutex;
  std::condition_variable ended;
};

// The stream hands samples over in periods of 8192 frames at 44.1 kHz,
// the same length of time at any rate. Where the user has asked every
// PulseAudio client for a small buffer (PULSE_LATENCY_MSEC), the server
// keeps that much queued and asks for more in pieces of a quarter of it,
// or of 20 ms where that is less; once it has run short, it plays again
// only when the queue lacks less than one such piece. The device's period
// is one piece, no longer: with a longer one the server could wait for the
// rest of a period while the stream waits for room for a whole one, and
// neither would move again. Below the smallest latency at which that
// works, PulseAudio cannot keep such a stream fed (paplay has gaps there
// too): the period stays at its shortest, which the server never asks for,
// and PLAY reports the stall. Through PipeWire's own ALSA plugin the
// stream's first sound waits for whole periods to reach the graph, which
// PipeWire runs in quanta of usually 1024 frames at 44.1 kHz: the period
// there is half of that, so that the graph takes two each cycle and the
// sound starts within one.
constexpr double play_period_seconds = 8192.0 / 44100.0;
constexpr double play_smallest_latency_seconds = 0.006;
constexpr double play_shortest_period_seconds = 0.005;
constexpr unsigned play_request_milliseconds = 20;
constexpr double play_pipewire_period_seconds = 512.0 / 44100.0;

// Through PipeWire's own ALSA plugin, a stream that has played nothing this
// long after it started, and whose callback has not been called for half
// as long, is one whose graph takes more frames a cycle (a quantum the
// user set) than its buffer holds: it is opened again with a buffer this
// long, which holds PipeWire's longest quantum (16384 frames at 44.1 kHz)
// and a period.
constexpr int play_pipewire_first_take_ms = 1000;
constexpr double play_pipewire_roomy_seconds = 0.4;

// How long the stream runs on after the device says it has played the
// last sample: for a device whose reported delay leaves out a stage of its
// own (a codec's or a USB device's buffering), which still holds the end.
constexpr double play_margin_seconds = 0.1;

// A stream whose callback has not been called for this long has stopped:
// a device takes samples at least once a period, and a server takes them
// while it fills its buffer (two seconds at most by default) too.
constexpr int play_stall_seconds = 5;

// PortAudio's start (initialising, opening and starting the stream) gets as
// long; a sound server that does not answer would hold it up for a minute
// or more.
constexpr int play_start_seconds = play_stall_seconds;

// Once the outcome is known, how long the handler waits for PortAudio to
// let go of the stream. A call that has not returned by then (a frozen
// server, a device whose writes block) goes on in the background, and the
// next PLAY waits as long for it before it says the device is still busy.
constexpr int play_release_seconds = 3;

// A read of the file that has given no data for this long is given up (a
// hung network mount, a filesystem that does not answer); one still under
// way this long after the click says so.
constexpr int play_read_stall_seconds = play_stall_seconds;
constexpr int play_read_notice_ms = 1000;

// A device that keeps taking samples but never reports the last one played
// is given up this long after the whole file should have been heard.
constexpr int play_overdue_seconds = 10;

// The device time of a buffer may run ahead of the frames handed over
// before it by this many frames, or a quarter of a period, before it counts
// as a gap: the jitter of a sound server's reported delay. The timing
// counts only once it has held steady to within play_steady_frames this
// many times in a row since it last moved for good by more but less than a
// gap, or backwards: PulseAudio's holds to a few frames, and on a busy
// machine now and then jitters by tens. A buffer or a few due elsewhere
// that the timing then comes back from do not unsettle it: on a busy
// machine the first buffer after a long wait is often due far off, and the
// gap that wait left shows only in the buffers after it. A timing that
// wanders for more than play_wandering_steps buffers has moved. PipeWire's,
// whose jumps last longer than its gaps, is not read for gaps at all.
//
// A gap needs the queue to have run out: a sound server plays silence only
// where the stream handed nothing over for as long as it had queued, the
// sink's own delay aside. A jump in the timing that no callback that late
// came just before is the timing's own: PulseAudio's moves later for good
// by a few hundred frames now and then, with a queue of seconds behind
// it. Its timing shows a gap within a few buffers of it, and within a
// second.
constexpr uint64_t play_gap_frames = 64;
constexpr double play_steady_frames = 16;
constexpr uint32_t play_steady_steps = 4;
constexpr uint32_t play_wandering_steps = 4;
constexpr int play_gap_shows_ms = 1000;
constexpr uint32_t play_gap_shows_buffers = 16;

int play_callback_o(const void* input, void* output, unsigned long frameCount,
                    const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags,
                    void* userData);

// PULSE_LATENCY_MSEC's value `asked` read as libpulse reads it (a whole
// number of milliseconds, decimal, octal or hexadecimal, and nothing after
// it), in seconds; 0 where it is unset or libpulse would ignore it.
double play_asked_latency(const char* asked);

// The period in frames for that latency (0: none asked), or through
// PipeWire's own ALSA plugin, which reads no such setting.
unsigned long play_period_frames(double rate, double asked_latency, bool through_pipewire = false);

// The latency and the number of periods to ask PortAudio's ALSA host for
// where the user asked for `asked_latency`: they make `period` frames its
// period at the device too, and the device's buffer the server's.
double play_stream_latency(double rate, double asked_latency, unsigned long period);
int play_stream_periods(double rate, double asked_latency, unsigned long period);
constexpr int play_default_periods = 4;  // PortAudio's own

// Returns 0 once the device has played the whole file to its end, or one
// of the codes above.
int play_wave_file_o(GtkWidget* widget, gpointer user_data);

// Called once as the program starts: readies in the background what the
// first PLAY would otherwise load on its click.
void preparePlayback();
