// SPDX-License-Identifier: MIT
// PLAY's reading of the noise file: whatever lies under its name, read whole
// into memory through libsndfile, or refused with the reason why.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// How far a read has got, for a thread that waits for it: when the file
// last gave the reader data (steady clock, nanoseconds), and how much.
struct read_progress {
  std::atomic<int64_t> last_ns{0};
  std::atomic<uint64_t> bytes{0};
};

struct sample_buffer_free {
  void operator()(float* samples) const { std::free(samples); }
};

// What a read gave: the file's frames, each frame's channels in the order
// the file stores them, and where the file names them; or a failure, with PLAY's code and the lines
// it prints for it.
struct wave_samples {
  std::unique_ptr<float[], sample_buffer_free> samples;
  uint64_t capacity = 0;  // frames the buffer holds
  uint32_t frames = 0;
  uint32_t channels = 1;
  int rate = 0;
  std::vector<int> positions;  // libsndfile's, one a channel; empty: none named
  int code = 0;                // 0, or PLAY's result code
  // The failure's lines; or, where the file could not be read to its end
  // (damaged, or a failing disk), the line that says so before the frames
  // read before that play.
  std::string report;
};

// Reads `path` whole, as PLAY plays it. Only a regular file (or a link to
// one) is read, so that nothing in its place can block the read for ever or
// never end it. The buffer grows with what the file decodes to, never from
// what its header claims alone; a file cut short or damaged gives what
// decoded before that. `progress` is marked each time the file gives data.
void play_read_wave_file(const char* path, wave_samples& read, read_progress& progress);
