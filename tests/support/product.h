// SPDX-License-Identifier: MIT
// What the program prints and writes, as the tests expect it, built from its
// own constants where it has them: the noise file's size and length, and the
// console lines of GenNoise (PLAY's are in play_lines.h). Nothing here
// starts a process or needs a library, so the noise tests built for other
// architectures use it too.
#pragma once

#include <cstdint>
#include <cstring>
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
