// SPDX-License-Identifier: MIT
// The periods and the latency PLAY asks PortAudio for.
#pragma once

// The stream hands samples over in periods of 10 ms, with half a second
// queued behind them: what the device has played is known from each
// period's timing, so that how far it got is never older than a period,
// and the queue rides out a busy machine. Where the user has asked every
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
constexpr double play_period_seconds = 0.010;
constexpr double play_queue_seconds = 0.5;
constexpr double play_longest_period_seconds = 8192.0 / 44100.0;
constexpr double play_smallest_latency_seconds = 0.006;
constexpr double play_shortest_period_seconds = 0.005;
constexpr unsigned play_request_milliseconds = 20;
constexpr double play_pipewire_period_seconds = 512.0 / 44100.0;

// PULSE_LATENCY_MSEC's value `asked` read as libpulse reads it (a whole
// number of milliseconds, decimal, octal or hexadecimal, and nothing after
// it), in seconds; 0 where it is unset or libpulse would ignore it.
double play_asked_latency(const char* asked);

// The period in frames for that latency (0: none asked), or through
// PipeWire's own ALSA plugin, which reads no such setting.
unsigned long play_period_frames(double rate, double asked_latency, bool through_pipewire = false);

// The latency and the number of periods to ask PortAudio's ALSA host for
// where the user asked for `asked_latency` (or where none was asked, for
// the queue PLAY keeps): they make `period` frames its period at the device
// too, and the device's buffer the server's.
double play_stream_latency(double rate, double asked_latency, unsigned long period);
int play_stream_periods(double rate, double asked_latency, unsigned long period);
constexpr int play_default_periods = 4;  // PortAudio's own
