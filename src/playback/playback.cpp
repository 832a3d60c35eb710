// SPDX-License-Identifier: MIT
#include "playback.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "console.h"
#include "velmora.h"

// Runs on the audio thread: a bounded copy, no allocation, no lock, no I/O.
int play_callback_o(const void* input, void* output, unsigned long frameCount,
                    const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags,
                    void* userData) {
  (void)input;
  auto* cursor = static_cast<play_cursor*>(userData);
  auto* out = static_cast<float*>(output);
  // PortAudio says so in the first callback after the device ran dry. If
  // samples were still to come then, the gap fell within the file.
  if ((statusFlags & paOutputUnderflow) != 0 && cursor->position > 0 &&
      cursor->position < cursor->count)
    ++cursor->dropouts;

  const uint64_t budget = uint64_t{frameCount} * cursor->channels;
  const uint64_t delivered = std::min<uint64_t>(budget, cursor->count - cursor->position);
  std::copy_n(cursor->samples + cursor->position, delivered, out);
  cursor->position += static_cast<uint32_t>(delivered);
  // What is left of the buffer plays as silence, and so does every buffer
  // after the last sample, until the device has played that sample.
  std::fill(out + delivered, out + budget, 0.0f);
  const uint64_t first_frame = cursor->frames_out;
  cursor->frames_out += frameCount;

  // This buffer's first frame reaches the device's output at
  // outputBufferDacTime; whatever was handed over before it and is still
  // queued ahead of it now has not been played yet. Without timing (both
  // times 0) all that was handed over counts as played.
  uint64_t played = first_frame;
  if (timeInfo != nullptr && timeInfo->outputBufferDacTime > timeInfo->currentTime) {
    // The delay is a whole number of frames at the device: rounding
    // recovers it from the two times.
    const double queued =
        std::round((timeInfo->outputBufferDacTime - timeInfo->currentTime) * cursor->rate);
    played = queued >= static_cast<double>(first_frame)
                 ? 0
                 : first_frame - static_cast<uint64_t>(queued);
  }
  // A device's reported delay jitters; what has been played stays played.
  if (played > cursor->frames_played.load(std::memory_order_relaxed))
    cursor->frames_played.store(played, std::memory_order_release);
  cursor->calls.fetch_add(1, std::memory_order_release);

  // Once the last sample has been played, all the stream still holds is
  // silence: abort, so that PortAudio drops it rather than plays it out.
  return played >= cursor->frames_due ? paAbort : paContinue;
}

// libsndfile reads the noise file through this descriptor, and leaves
// closing it to us.
struct file_descriptor {
  ~file_descriptor() {
    if (fd >= 0) close(fd);
  }
  int fd;
};

struct sound_file_closer {
  void operator()(SNDFILE* file) const { sf_close(file); }
};

struct stream_closer {
  void operator()(PaStream* stream) const { Pa_CloseStream(stream); }
};

// Terminates PortAudio on the way out, unless the handler already has.
struct portaudio_session {
  ~portaudio_session() {
    if (initialised) Pa_Terminate();
  }
  bool initialised = false;
};

// While PortAudio starts and stops, ALSA and JACK write a notice to stderr
// about every device they look at and do not find: scores of lines that
// would bury PLAY's own messages. They are held back meanwhile, and shown
// only when PLAY fails, since then they may say why.
struct held_notices {
  held_notices() { hold(); }
  ~held_notices() { release(true); }

  void hold() {
    std::fflush(stderr);
    held = memfd_create("velmora-notices", MFD_CLOEXEC);
    if (held < 0) return;
    saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved < 0 || dup2(held, STDERR_FILENO) < 0) {
      if (saved >= 0) close(saved);
      close(held);
      held = saved = -1;
    }
  }

  // `show`: copy what was held to the real stderr.
  void release(bool show) {
    if (held < 0) return;
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    char text[4096];
    ssize_t n;
    if (show && lseek(held, 0, SEEK_SET) == 0)
      while ((n = read(held, text, sizeof text)) > 0)
        if (write(STDERR_FILENO, text, static_cast<size_t>(n)) != n) break;
    close(held);
    held = saved = -1;
  }

  int held = -1;   // where stderr goes meanwhile
  int saved = -1;  // the real stderr
};

// PortAudio looks at every device that ALSA's configuration defines, and
// ALSA loads a module for each kind, some with large libraries behind them
// (the a52 encoder brings in a whole video codec), and unloads them all
// again when PortAudio terminates. Once loaded they are kept for the rest
// of the process, so that a PLAY after the first loads none of them again.
static int keepModule(dl_phdr_info* info, size_t, void*) {
  if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "/libasound_module_") != nullptr)
    dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  return 0;
}

// Frames in a period at `rate`.
static unsigned long framesPerPeriod(double rate) {
  double seconds = play_period_seconds;
  const char* asked = std::getenv("PULSE_LATENCY_MSEC");
  if (asked != nullptr) {
    char* end = nullptr;
    const long milliseconds = std::strtol(asked, &end, 10);
    if (end != asked && *end == '\0' && milliseconds > 0)
      seconds = std::clamp(static_cast<double>(milliseconds) / 4000.0, play_shortest_period_seconds,
                           play_period_seconds);
  }
  return std::max(1l, std::lround(rate * seconds));
}

// The noise file, opened for reading only if it is a regular file (or a
// link to one): a FIFO or a device in its place would block the read, or
// never end it.
static int openNoiseFile() {
  const int fd = open(noise_file_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int play_wave_file_o(GtkWidget* widget, gpointer user_data) {
  (void)widget;
  (void)user_data;

  // Declared first so that it goes last: the file is closed before the
  // buffer is freed, after the stream and the library are gone.
  std::unique_ptr<float[]> buffer;

  const file_descriptor descriptor{openNoiseFile()};
  SF_INFO info;
  std::memset(&info, 0, sizeof info);  // a read needs format 0
  std::unique_ptr<SNDFILE, sound_file_closer> sound(
      descriptor.fd < 0 ? nullptr : sf_open_fd(descriptor.fd, SFM_READ, &info, SF_FALSE));
  if (!sound) {
    say("\nplay_wave_file_o():  Error opening wave file\n");
    return play_no_file;
  }

  // The cursor counts samples in 32 bits; a longer file is refused whole
  // rather than played cut short.
  const auto channels = static_cast<uint32_t>(info.channels);
  if (info.frames < 0 || static_cast<uint64_t>(info.frames) > UINT32_MAX / channels) {
    say("\nplay_wave_file_o():  Wave file too long to play: %" PRId64 " frames, %d channel(s)\n",
        static_cast<int64_t>(info.frames), info.channels);
    return play_too_long;
  }
  const auto samples = static_cast<uint32_t>(info.frames) * channels;
  buffer.reset(new (std::nothrow) float[samples]);
  if (!buffer) {
    say("\nplay_wave_file_o():  Unable to allocate memory for %" PRIu32 " samples\n", samples);
    return play_no_memory;
  }
  // A file that reads short without an error (one cut short while it was
  // read, or a compressed one whose header counted more) plays what was
  // read; a read that fails plays nothing.
  const sf_count_t frames_read = sf_readf_float(sound.get(), buffer.get(), info.frames);
  if (frames_read < info.frames && sf_error(sound.get()) != SF_ERR_NO_ERROR) {
    say("\nplay_wave_file_o():  Error reading wave file: %s\n", sf_strerror(sound.get()));
    return play_no_read;
  }
  const auto frames = static_cast<uint32_t>(frames_read);
  play_cursor cursor;
  cursor.samples = buffer.get();
  cursor.count = frames * channels;
  cursor.channels = channels;
  cursor.rate = info.samplerate;
  cursor.frames_due =
      frames + static_cast<uint64_t>(std::lround(info.samplerate * play_margin_seconds));

  held_notices notices;
  portaudio_session portaudio;
  PaError error = Pa_Initialize();
  if (error != paNoError) {
    say("\nplay_wave_file_o():  Unable to initialize PortAudio: %s\n", Pa_GetErrorText(error));
    return play_no_init;
  }
  portaudio.initialised = true;
  dl_iterate_phdr(keepModule, nullptr);

  PaStreamParameters parameters;
  parameters.device = Pa_GetDefaultOutputDevice();
  const PaDeviceInfo* device =
      parameters.device == paNoDevice ? nullptr : Pa_GetDeviceInfo(parameters.device);
  if (device == nullptr) {
    say("\nplay_wave_file_o():  Error: No default output device\n");
    return play_no_device;
  }
  parameters.channelCount = info.channels;
  parameters.sampleFormat = paFloat32;
  parameters.suggestedLatency = device->defaultLowOutputLatency;
  parameters.hostApiSpecificStreamInfo = nullptr;

  // Clipping on: a device that takes integers saturates the loud samples
  // instead of wrapping them round; float samples pass as they are. No
  // dither, so that every sample converts the same way every time.
  PaStream* opened = nullptr;
  error = Pa_OpenStream(&opened, nullptr, &parameters, info.samplerate,
                        framesPerPeriod(info.samplerate), paDitherOff, play_callback_o, &cursor);
  if (error != paNoError) {
    say("\nplay_wave_file_o():  Unable to open PortAudio stream: %s\n", Pa_GetErrorText(error));
    return play_no_open;
  }
  std::unique_ptr<PaStream, stream_closer> stream(opened);

  error = Pa_StartStream(stream.get());
  if (error != paNoError) {
    say("\nplay_wave_file_o():  Unable to start PortAudio stream: %s\n", Pa_GetErrorText(error));
    return play_no_start;
  }
  notices.release(false);

  // The callback drains the buffer meanwhile; once a second is often
  // enough to ask. A stream that has stopped taking samples would keep
  // its callback from ever finishing: it is given up.
  const auto frames_played = [&] {
    return static_cast<uint32_t>(
        std::min<uint64_t>(cursor.frames_played.load(std::memory_order_acquire), frames));
  };
  PaError active;
  uint64_t calls_seen = 0;
  int quiet_seconds = 0;
  while ((active = Pa_IsStreamActive(stream.get())) == 1) {
    if (quiet_seconds >= play_stall_seconds) {
      say("\nplay_wave_file_o():  PortAudio stream stalled, after %" PRIu32 " of %" PRIu32
          " noise frames\n",
          frames_played(), frames);
      return play_stalled;
    }
    Pa_Sleep(1000);
    const uint64_t calls = cursor.calls.load(std::memory_order_acquire);
    quiet_seconds = calls == calls_seen ? quiet_seconds + 1 : 0;
    calls_seen = calls;
  }
  if (active < 0) {
    say("\nplay_wave_file_o():  Unable to query PortAudio stream: %s\n", Pa_GetErrorText(active));
    return play_no_query;
  }

  notices.hold();
  error = Pa_StopStream(stream.get());
  if (error != paNoError) {
    say("\nplay_wave_file_o():  Unable to stop PortAudio stream: %s\n", Pa_GetErrorText(error));
    return play_no_stop;
  }
  // The stream has stopped: the cursor is ours again. A stream that ended
  // before the device had played the last sample (a sound server gone, a
  // device that failed) has not played the file to its end.
  const uint32_t played = frames_played();
  if (played < frames) {
    say("\nplay_wave_file_o():  PortAudio stream ended early, after %" PRIu32 " of %" PRIu32
        " noise frames\n",
        played, frames);
    return play_cut_short;
  }
  if (cursor.dropouts > 0) {
    say("\nplay_wave_file_o():  PortAudio stream dropped out %" PRIu32
        " time(s) while playing %" PRIu32 " noise frames\n",
        cursor.dropouts, frames);
    return play_dropped_out;
  }
  error = Pa_CloseStream(stream.release());
  if (error != paNoError) {
    say("\nplay_wave_file_o():  PortAudio stream close failed: %s\n", Pa_GetErrorText(error));
    return play_no_close;
  }
  portaudio.initialised = false;
  error = Pa_Terminate();
  if (error != paNoError) {
    say("\nplay_wave_file_o():  PortAudio termination failed: %s\n", Pa_GetErrorText(error));
    return play_no_terminate;
  }
  notices.release(false);

  sound.reset();
  buffer.reset();
  say("\nplay_wave_file_o():  PortAudio finished playing %" PRIu32 " noise frames!\n", played);
  return 0;
}
