// SPDX-License-Identifier: MIT
#include "results.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

// One line each; the checks of the README and the manual page read the
// texts from here, one table entry to a source line.
const play_result play_results[] = {
    {play_line::finished, play_finished,
     "\nplay_wave_file_o():  PortAudio finished playing %" PRIu32 " noise frames!\n"},
    {play_line::no_file, play_no_file, "\nplay_wave_file_o():  Error opening wave file\n"},
    {play_line::why, play_no_file, "\nplay_wave_file_o():  %s: %s\n"},
    {play_line::no_init, play_no_init,
     "\nplay_wave_file_o():  Unable to initialize PortAudio: %s\n"},
    {play_line::no_device, play_no_device,
     "\nplay_wave_file_o():  Error: No default output device\n"},
    {play_line::no_open, play_no_open,
     "\nplay_wave_file_o():  Unable to open PortAudio stream: %s\n"},
    {play_line::no_start, play_no_start,
     "\nplay_wave_file_o():  Unable to start PortAudio stream: %s\n"},
    {play_line::no_stop, play_no_stop,
     "\nplay_wave_file_o():  Unable to stop PortAudio stream: %s\n"},
    {play_line::no_close, play_no_close,
     "\nplay_wave_file_o():  PortAudio stream close failed: %s\n"},
    {play_line::no_terminate, play_no_terminate,
     "\nplay_wave_file_o():  PortAudio termination failed: %s\n"},
    {play_line::too_long, play_too_long,
     "\nplay_wave_file_o():  Wave file too long to play: %" PRIu64 " frames, %" PRIu32
     " channel(s)\n"},
    {play_line::too_long_uncounted, play_too_long,
     "\nplay_wave_file_o():  Wave file too long to play: more than %" PRIu64 " frames, %" PRIu32
     " channel(s)\n"},
    {play_line::no_memory, play_no_memory,
     "\nplay_wave_file_o():  Unable to allocate memory for %" PRIu64 " samples\n"},
    {play_line::no_query, play_no_query,
     "\nplay_wave_file_o():  Unable to query PortAudio stream: %s\n"},
    {play_line::cut_short, play_cut_short,
     "\nplay_wave_file_o():  PortAudio stream ended early, after %" PRIu32 " of %" PRIu32
     " noise frames\n"},
    {play_line::no_read, play_no_read, "\nplay_wave_file_o():  Error reading wave file: %s\n"},
    {play_line::unreadable_after, play_finished,
     "\nplay_wave_file_o():  Wave file unreadable after %" PRIu64 " frames: %s\n"},
    {play_line::still_reading, play_finished, "\nplay_wave_file_o():  Still reading wave file\n"},
    {play_line::read_stalled, play_read_stalled,
     "\nplay_wave_file_o():  Wave file could not be read: no data came for %g seconds\n"},
    {play_line::stalled, play_stalled,
     "\nplay_wave_file_o():  PortAudio stream stalled, after %" PRIu32 " of %" PRIu32
     " noise frames\n"},
    {play_line::dropped_out, play_dropped_out,
     "\nplay_wave_file_o():  PortAudio stream dropped out %" PRIu32
     " time(s) while playing %" PRIu32 " noise frames\n"},
    {play_line::no_answer, play_no_answer,
     "\nplay_wave_file_o():  PortAudio did not return from %s in %g seconds\n"},
    {play_line::not_released, play_finished,
     "\nplay_wave_file_o():  PortAudio has not let go of the stream yet: it is released in the "
     "background\n"},
    {play_line::busy, play_busy,
     "\nplay_wave_file_o():  PortAudio is still releasing the last stream\n"},
    {play_line::overdue, play_overdue,
     "\nplay_wave_file_o():  PortAudio stream never reached its end, after %" PRIu32 " of %" PRIu32
     " noise frames\n"},
};
// The count has to be taken here, where the initializer fixes the array's size: results.h declares
// the table without a bound, so sizeof cannot be applied to it in other files.
const size_t play_result_count = sizeof play_results / sizeof play_results[0];

// The enumerator's value is the index, and the entry's own `line` is not compared with it.
// no_init, the fourth enumerator, has value 3 and so picks the fourth entry, with code 10002. A
// line added to the enum and the table at different places would shift the entries between them,
// giving wrong codes and formats that no longer fit the values passed.
const play_result& playResult(play_line line) { return play_results[static_cast<size_t>(line)]; }

// The format is chosen at run time, so the compiler cannot check the values against it. Each must
// have the exact type its conversion reads: uint32_t for PRIu32, uint64_t for PRIu64, a double for
// %g, a C string for %s. With read_stalled, 5.0 prints as "5 seconds", while an int 5 would be
// undefined behaviour.
std::string playLine(play_line line, ...) {
  // Room for 511 characters and the terminating null. vsnprintf cuts a longer text there, for
  // instance one with a very long file name, and its final newline goes too.
  char text[512];
  va_list values;
  va_start(values, line);
  std::vsnprintf(text, sizeof text, playResult(line).format, values);
  va_end(values);
  // Builds the string from the buffer up to its null, so the result outlives this call.
  return text;
}
