// SPDX-License-Identifier: MIT
// What PLAY says and returns: every line it prints, each with the code PLAY
// returns when that line is its outcome. The handler prints from this
// table alone; the tests, and the checks of the README and the manual page,
// read it too.
#pragma once

#include <cstdint>
#include <string>

constexpr int play_finished = 0;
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
constexpr int play_no_answer = 10016;
constexpr int play_busy = 10017;
constexpr int play_overdue = 10018;
constexpr int play_read_stalled = 10019;

// Each line PLAY prints. A line that is no outcome of its own goes with one
// (a reason after a refusal, a note before the stream starts or after it
// has ended).
enum class play_line {
  finished,            // frames
  no_file,             //
  why,                 // the file's name, the system's or libsndfile's words
  no_init,             // PortAudio's words
  no_device,           //
  no_open,             // PortAudio's words
  no_start,            // PortAudio's words
  no_stop,             // PortAudio's words
  no_close,            // PortAudio's words
  no_terminate,        // PortAudio's words
  too_long,            // frames, channels
  too_long_uncounted,  // frames at least, channels
  no_memory,           // samples
  no_query,            // PortAudio's words
  cut_short,           // frames played, frames
  no_read,             // the system's or libsndfile's words
  unreadable_after,    // frames, the system's or libsndfile's words
  still_reading,       //
  read_stalled,        // seconds
  stalled,             // frames played, frames
  dropped_out,         // gaps, frames
  no_answer,           // the call, seconds
  not_released,        //
  busy,                //
  overdue,             // frames played, frames
};

struct play_result {
  play_line line;
  int code;            // what PLAY returns with this line as its outcome
  const char* format;  // printf's, with the handler's name and the newlines
};

// The table, in the order of play_line.
extern const play_result play_results[];
extern const size_t play_result_count;

const play_result& playResult(play_line line);

// The line, its values filled in as the comment above says.
std::string playLine(play_line line, ...);
