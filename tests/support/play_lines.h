// SPDX-License-Identifier: MIT
// PLAY's lines as the tests expect them, from PLAY's own table of them.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "results.h"
#include "velmora.h"

// PLAY found nothing it could play as a sound file (no file, not a sound
// file, not a regular file), and `why`, in the system's or libsndfile's words.
inline std::string noFileReport(const std::string& why) {
  return playLine(play_line::no_file) + playLine(play_line::why, noise_file_name, why.c_str());
}
// There is no noise file at all.
inline const std::string no_file_report = noFileReport(std::strerror(ENOENT));

// PLAY's report of a file of `frames` frames played to its end.
inline std::string finishedReport(uint64_t frames) {
  return playLine(play_line::finished, static_cast<uint32_t>(frames));
}

// A pattern that matches `line`: each of its values as `values` gives it in
// order, or, where that is empty or missing, whatever it is, as a group of
// its own (the first such is group 1).
inline std::regex linePattern(play_line line, const std::vector<std::string>& values = {}) {
  const std::string format = playResult(line).format;
  const auto literal = [](const std::string& text) {
    std::string escaped;
    for (const char c : text) {
      if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr) escaped += '\\';
      escaped += c;
    }
    return escaped;
  };
  std::string pattern;
  size_t value = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      pattern += literal(std::string(1, format[i]));
      continue;
    }
    size_t end = i + 1;
    while (end < format.size() && std::strchr("0123456789.lhjzt", format[end]) != nullptr) ++end;
    if (value < values.size() && !values[value].empty())
      pattern += literal(values[value]);
    else
      pattern += format[end] == 's' ? "(.*)" : format[end] == 'g' ? "([0-9.e+-]+)" : "([0-9]+)";
    ++value;
    i = end;
  }
  return std::regex(pattern);
}

// PLAY's report of a stream that ended before a file of `frames` frames
// did; how far it got is the first group.
inline std::regex cutShortReport(uint64_t frames) {
  return linePattern(play_line::cut_short, {"", std::to_string(frames)});
}
