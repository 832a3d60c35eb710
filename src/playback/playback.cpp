#include "playback.h"

#include <sndfile.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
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
  (void)timeInfo;
  (void)statusFlags;
  auto* cursor = static_cast<play_cursor*>(userData);
  auto* out = static_cast<float*>(output);

  const uint64_t budget = uint64_t{frameCount} * cursor->channels;
  const uint64_t delivered = std::min<uint64_t>(budget, cursor->count - cursor->position);
  std::copy_n(cursor->samples + cursor->position, delivered, out);
  cursor->position += static_cast<uint32_t>(delivered);
  // What is left of the buffer plays as silence.
  std::fill(out + delivered, out + budget, 0.0f);
  if (cursor->position < cursor->count) return paContinue;

  // Every sample is on its way to the device; silence follows them until
  // the device has played them out.
  const uint64_t silent_frames = (budget - delivered) / cursor->channels;
  cursor->tail -= std::min(cursor->tail, silent_frames);
  return cursor->tail == 0 ? paComplete : paContinue;
}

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

int play_wave_file_o(GtkWidget* widget, gpointer user_data) {
  (void)widget;
  (void)user_data;

  // Declared first so that it goes last: the file is closed before the
  // buffer is freed, after the stream and the library are gone.
  std::unique_ptr<float[]> buffer;

  SF_INFO info;
  std::memset(&info, 0, sizeof info);  // a read needs format 0
  std::unique_ptr<SNDFILE, sound_file_closer> sound(sf_open(noise_file_name, SFM_READ, &info));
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
  // A file shorter than its header says plays what it holds; a file that
  // cannot be read plays nothing.
  const sf_count_t frames_read = sf_readf_float(sound.get(), buffer.get(), info.frames);
  if (frames_read < info.frames && sf_error(sound.get()) != SF_ERR_NO_ERROR) {
    say("\nplay_wave_file_o():  Error reading wave file: %s\n", sf_strerror(sound.get()));
    return play_no_read;
  }
  play_cursor cursor{buffer.get(), 0, static_cast<uint32_t>(frames_read) * channels, channels, 0};

  portaudio_session portaudio;
  PaError error = Pa_Initialize();
  if (error != paNoError) {
    say("\nplay_wave_file_o():  Unable to initialize PortAudio: %s\n", Pa_GetErrorText(error));
    return play_no_init;
  }
  portaudio.initialised = true;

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

  PaStream* opened = nullptr;
  error = Pa_OpenStream(&opened, nullptr, &parameters, info.samplerate, play_frames_per_buffer,
                        paClipOff, play_callback_o, &cursor);
  if (error != paNoError) {
    say("\nplay_wave_file_o():  Unable to open PortAudio stream: %s\n", Pa_GetErrorText(error));
    return play_no_open;
  }
  std::unique_ptr<PaStream, stream_closer> stream(opened);

  // When the stream ends, PortAudio drops what the device still holds: up
  // to its output latency, and the buffer last handed to it.
  const PaStreamInfo* stream_info = Pa_GetStreamInfo(stream.get());
  const double latency = stream_info != nullptr ? stream_info->outputLatency : 0.0;
  cursor.tail =
      static_cast<uint64_t>(std::ceil(latency * info.samplerate)) + play_frames_per_buffer;

  error = Pa_StartStream(stream.get());
  if (error != paNoError) {
    say("\nplay_wave_file_o():  Unable to start PortAudio stream: %s\n", Pa_GetErrorText(error));
    return play_no_start;
  }

  // The callback drains the buffer meanwhile; once a second is often enough.
  PaError active;
  while ((active = Pa_IsStreamActive(stream.get())) == 1) Pa_Sleep(1000);
  if (active < 0) {
    say("\nplay_wave_file_o():  Unable to query PortAudio stream: %s\n", Pa_GetErrorText(active));
    return play_no_query;
  }

  error = Pa_StopStream(stream.get());
  if (error != paNoError) {
    say("\nplay_wave_file_o():  Unable to stop PortAudio stream: %s\n", Pa_GetErrorText(error));
    return play_no_stop;
  }
  // The stream has stopped: the cursor is ours again. A stream that ended
  // before the callback finished (a sound server gone, a device that
  // failed) has not played the file to its end.
  const uint32_t frames_played = cursor.position / channels;
  if (cursor.position < cursor.count || cursor.tail > 0) {
    say("\nplay_wave_file_o():  PortAudio stream ended early, after %" PRIu32 " of %" PRIu32
        " noise frames\n",
        frames_played, cursor.count / channels);
    return play_cut_short;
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

  sound.reset();
  buffer.reset();
  say("\nplay_wave_file_o():  PortAudio finished playing %" PRIu32 " noise frames!\n",
      frames_played);
  return 0;
}
