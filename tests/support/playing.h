// SPDX-License-Identifier: MIT
// PLAY called as a click would call it, on a real ALSA device in a sound
// world of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>

#include "capture.h"
#include "console_output.h"
#include "harness.h"
#include "playback.h"
#include "scratch_fixture.h"
#include "sound.h"
#include "velmora.h"

// A limit of PLAY's, in seconds, as a duration.
inline std::chrono::milliseconds millisecondsOf(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 + 0.5));
}

// The audio path for real, in a sound world of the test's own: ALSA's
// default device is a file plugin over the null device, so what PortAudio
// plays lands in `capture`.
class Playback : public InScratchDirectory {
 protected:
  void SetUp() override {
    InScratchDirectory::SetUp();
    world_.enter();
  }

  void captureTo(const std::string& format) { world_.setAsoundrc(captureConfig(capture_, format)); }

  // No file PLAY writes (the capture) grows past `file_size_limit`; past
  // it a write fails as on a full disk.
  // `errors`, if given, gets what PLAY wrote to stderr.
  int play(std::string* output, rlim_t file_size_limit = child_file_size_limit,
           std::string* errors = nullptr) {
    rlimit before;
    getrlimit(RLIMIT_FSIZE, &before);
    const rlimit bounded{file_size_limit, before.rlim_max};
    setrlimit(RLIMIT_FSIZE, &bounded);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);

    std::optional<ConsoleOutput> complaints;
    if (errors != nullptr) complaints.emplace(STDERR_FILENO);
    ConsoleOutput printed;
    const auto began = std::chrono::steady_clock::now();
    const int result = play_noise_file(limits_);
    play_took_ = std::chrono::steady_clock::now() - began;
    *output = printed.take();
    if (errors != nullptr) *errors = complaints->take();

    std::signal(SIGXFSZ, previous);
    setrlimit(RLIMIT_FSIZE, &before);
    return result;
  }

  SoundWorld world_;
  const std::string capture_ = world_.dir.path + "/capture";
  play_limits limits_;                               // a click's, unless a test shortens them
  std::chrono::steady_clock::duration play_took_{};  // how long the last play() took
};
