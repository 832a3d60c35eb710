// SPDX-License-Identifier: MIT
// The periods and the latency PLAY asks PortAudio for, as a sound server
// asks its clients for samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "periods.h"

// PULSE_LATENCY_MSEC read as libpulse reads it: a whole number in any base
// C reads, with nothing after it; anything else is no latency asked.
TEST(Period, ReadsTheLatencyAsLibpulseDoes) {
  const struct {
    const char* asked;
    double seconds;
  } cases[] = {
      {nullptr, 0},  {"", 0},     {"20", 0.02}, {"0x14", 0.02}, {"024", 0.02},
      {"20ms", 0},   {" 20x", 0}, {"-20", 0},   {"junk", 0},    {"99999999999999999999", 0},
      {"2000", 2.0}, {"0", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(play_asked_latency(c.asked), c.seconds) << (c.asked ? c.asked : "(unset)");
}

// The period is what PulseAudio asks a client for at the latency asked
// for: a quarter of it, or 20 ms where that is less, in whole frames as
// the server counts them; 10 ms with no latency asked, where PLAY keeps a
// queue of its own, which the period divides as an asked one. Below the
// smallest latency a
// server can feed, the shortest period. Through PipeWire's own ALSA
// plugin, PipeWire's usual quantum. PortAudio is asked for the latency
// that makes that period its own at the device: left to itself, it would
// take a quarter of the latency and one period, rounded up to whole
// periods, which is two.
TEST(Period, IsWhatTheServerAsksForAtTheLatencyTheUserAskedFor) {
  const struct {
    double rate;
    double asked;
    bool pipewire;
    unsigned long frames;
  } cases[] = {
      {44100, 0, false, 441},     {88200, 0, false, 882},    {44100, 0.04, false, 441},
      {88200, 0.04, false, 882},  {44100, 0.02, false, 220}, {44100, 0.015, false, 165},
      {44100, 0.012, false, 132}, {44100, 0.01, false, 110}, {48000, 0.01, false, 120},
      {44100, 0.006, false, 66},  {44100, 0.08, false, 882}, {44100, 0.2, false, 882},
      {44100, 2.0, false, 882},   {8000, 2.0, false, 160},   {44100, 0.005, false, 221},
      {44100, 0.001, false, 221}, {44100, 0, true, 512},     {88200, 0, true, 1024},
  };
  for (const auto& c : cases) {
    const unsigned long period = play_period_frames(c.rate, c.asked, c.pipewire);
    EXPECT_EQ(period, c.frames) << c.rate << " Hz, " << c.asked << " s"
                                << (c.pipewire ? ", PipeWire" : "");
    if (c.pipewire || (c.asked > 0 && c.asked < play_smallest_latency_seconds)) continue;
    const double queue = c.asked > 0 ? c.asked : play_queue_seconds;
    // What PortAudio 19.6's ALSA host makes of that latency and number of
    // periods: a host buffer of one user buffer and the latency, divided
    // into that many periods, rounded up to whole user buffers; the device's
    // buffer, the latency and one period: the server's and two periods.
    const auto latency_frames =
        static_cast<unsigned long>(play_stream_latency(c.rate, queue, period) * c.rate + 0.5);
    const auto periods = static_cast<unsigned long>(play_stream_periods(c.rate, queue, period));
    const unsigned long host_buffer = period + std::max(period, latency_frames);
    EXPECT_EQ((host_buffer / periods + period - 1) / period * period, period)
        << c.rate << " Hz, " << c.asked << " s";
    EXPECT_EQ(latency_frames + period,
              std::llround(queue * 1000) * std::llround(c.rate) / 1000 + 2 * period)
        << c.rate << " Hz, " << c.asked << " s";
  }
}
