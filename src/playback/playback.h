// PLAY: the noise file read whole into memory and played once on the
// default output through a PortAudio callback stream.
#pragma once

#include <gtk/gtk.h>
#include <portaudio.h>

#include <cstdint>

// What the handler hands to the audio thread. Filled before the stream
// starts; while it runs only the callback touches it.
struct play_cursor {
  const float* samples;  // interleaved, `channels` to a frame
  uint32_t position;     // index of the next sample to deliver
  uint32_t count;        // samples read from the file
  uint32_t channels;
  // Frames of silence still to deliver after the last sample before the
  // stream may end: PortAudio drops whatever the device still holds when a
  // stream ends, so the stream runs on until the last sample has been heard.
  uint64_t tail;
};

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

constexpr unsigned long play_frames_per_buffer = 8192;

int play_callback_o(const void* input, void* output, unsigned long frameCount,
                    const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags,
                    void* userData);

// Returns 0 once the whole file has been played to the end, or one of the
// codes above.
int play_wave_file_o(GtkWidget* widget, gpointer user_data);
