// SPDX-License-Identifier: MIT
#include "periods.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

double play_asked_latency(const char* asked) {
  if (asked == nullptr || *asked == '\0' || *asked == '-') return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long milliseconds = std::strtoul(asked, &end, 0);
  if (*end != '\0' || errno != 0 || milliseconds > UINT32_MAX) return 0;
  return static_cast<double>(milliseconds) / 1000.0;
}

// The server's buffer for a latency asked, in whole frames, as libpulse
// and PulseAudio count it: whole milliseconds, rounded down.
static uint64_t serverBufferFrames(double rate, double asked_latency) {
  const auto hertz = static_cast<uint64_t>(std::llround(rate));
  return static_cast<uint64_t>(std::llround(asked_latency * 1000)) * hertz / 1000;
}

unsigned long play_period_frames(double rate, double asked_latency, bool through_pipewire) {
  double seconds = play_period_seconds;
  if (through_pipewire) {
    seconds = play_pipewire_period_seconds;
  } else if (asked_latency >= play_smallest_latency_seconds) {
    const auto hertz = static_cast<uint64_t>(std::llround(rate));
    const uint64_t request = std::min<uint64_t>(serverBufferFrames(rate, asked_latency) / 4,
                                                play_request_milliseconds * hertz / 1000);
    const auto longest = static_cast<uint64_t>(std::lround(rate * play_longest_period_seconds));
    return static_cast<unsigned long>(std::max<uint64_t>(1, std::min(request, longest)));
  } else if (asked_latency > 0) {
    seconds = play_shortest_period_seconds;
  }
  return std::max(1l, std::lround(rate * seconds));
}

// PortAudio's ALSA buffer is the latency asked of it and one period; its
// period, that buffer and one more period divided into its number of
// periods (4 unless told), rounded up to whole user buffers. Asked for the
// server's buffer and a period, in as many periods as that makes and two
// more, it keeps the period the user buffer itself, where by default it
// would make it two, and makes the buffer the server's and two periods,
// about what it makes of the latency alone. A buffer of the server's
// alone, less than one of PipeWire's quanta at 20 ms and below, had PLAY
// report more gaps through PipeWire's PulseAudio server that its sink
// never played.
double play_stream_latency(double rate, double asked_latency, unsigned long period) {
  return static_cast<double>(serverBufferFrames(rate, asked_latency) + period) / rate;
}

int play_stream_periods(double rate, double asked_latency, unsigned long period) {
  const uint64_t buffer = serverBufferFrames(rate, asked_latency) + 2 * period;
  return static_cast<int>(
      std::clamp<uint64_t>((buffer + period - 1) / period, play_default_periods, 1024));
}
