// SPDX-License-Identifier: MIT
// What the program prints and writes, as the tests expect it, built from its
// own constants where it has them: the noise file's size and length, and the
// console lines of GenNoise and PLAY. Nothing here starts a process or needs
// a library, so the noise tests built for other architectures use it too.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>

#include "velmora.h"

// The noise file (noise_file_name): a RIFF/WAVE header, then lfa_eleNum
// samples.
constexpr uint64_t noise_header_size = 44;
constexpr uint64_t noise_frames = lfa_eleNum / channel_count;
constexpr uint64_t noise_file_size = noise_header_size + lfa_eleNum * bytes_per_sample;

// GenNoise's lines: once the header is written, once the file is in place,
// and the three of a GenNoise that succeeded.
inline const std::string header_written_report = "\ngenPinkNoise():  Done writing WAV Header! \n";
inline const std::string file_written_report = "\ngenPinkNoise():  Done writing WAV file! \n";
inline const std::string written_reports =
    header_written_report + file_written_report + "\nReturn code 0 \n";

// GenNoise could not create the new file, or may not replace the old one.
inline const std::string open_failed_report =
    "\ngenPinkNoise():  File system or Privilege Error opening file\n";

// GenNoise failed with `error` (an errno) once it had the new file.
inline std::string writeFailedReport(int error) {
  return "\ngenPinkNoise():  Error writing WAV file: " + std::string(std::strerror(error)) + "\n";
}

// PLAY found nothing it could play as a sound file (no file, not a sound
// file, not a regular file), and `why`, in the system's or libsndfile's words.
inline std::string noFileReport(const std::string& why) {
  return "\nplay_wave_file_o():  Error opening wave file\n\nplay_wave_file_o():  " +
         std::string(noise_file_name) + ": " + why + "\n";
}
// There is no noise file at all.
inline const std::string no_file_report = noFileReport(std::strerror(ENOENT));

// PLAY's report of a file of `frames` frames played to its end.
inline std::string finishedReport(uint64_t frames) {
  return "\nplay_wave_file_o():  PortAudio finished playing " + std::to_string(frames) +
         " noise frames!\n";
}

// PLAY's report of a stream that ended before a file of `frames` frames
// did; how far it got is the first group.
inline std::regex cutShortReport(uint64_t frames) {
  return std::regex("\nplay_wave_file_o\\(\\):  PortAudio stream ended early, after ([0-9]+) of " +
                    std::to_string(frames) + " noise frames\n");
}
