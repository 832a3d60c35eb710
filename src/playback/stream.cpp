// SPDX-License-Identifier: MIT
#include "stream.h"

#include <pa_linux_alsa.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <system_error>

#include "alsa_setup.h"
#include "periods.h"
#include "server_underflows.h"
#include "server_watch.h"
#include "sound_server.h"

static int64_t now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

static int64_t nanoseconds(double seconds) { return std::llround(seconds * 1e9); }

// Through PipeWire's own ALSA plugin, a stream whose callback has not been
// called this long after it started is one whose graph takes more frames a
// cycle (a quantum the user set) than its buffer holds: it is opened again
// with a buffer this long, which holds PipeWire's longest quantum (16384
// frames at 44.1 kHz) and a period.
constexpr double play_pipewire_first_take_seconds = 1;
constexpr double play_pipewire_roomy_seconds = 0.4;

// One PLAY at a time has PortAudio: a stream given up and still being
// released holds it until PortAudio lets go. Never destroyed, since a
// stream's thread may still be letting go as the process exits.
struct portaudio_user {
  std::mutex mutex;
  std::condition_variable free;
  bool in_use = false;
};
static portaudio_user& library = *new portaudio_user;

bool portAudioIsFree(double seconds) {
  std::unique_lock<std::mutex> lock(library.mutex);
  if (!library.free.wait_for(lock, std::chrono::nanoseconds(nanoseconds(seconds)),
                             [] { return !library.in_use; }))
    return false;
  library.in_use = true;
  return true;
}

// Runs on the audio thread as the stream ends, for whatever reason.
static void streamEnded(void* userData) {
  auto* cursor = static_cast<play_cursor*>(userData);
  std::lock_guard<std::mutex> lock(cursor->mutex);
  cursor->ended_ns.store(now(), std::memory_order_release);
  cursor->ended.notify_all();
}

struct stream_closer {
  void operator()(PaStream* stream) const { Pa_CloseStream(stream); }
};

// Terminates PortAudio on the way out, unless the stream's end already has.
struct portaudio_session {
  ~portaudio_session() {
    if (initialised) Pa_Terminate();
  }
  bool initialised = false;
};

// The thread's side of what it shares with the handler.

// The start's call `call` is under way now. False once the handler has
// given up on the start: the stream is then not to play after all.
static bool calling(play_session& s, const char* call) {
  std::lock_guard<std::mutex> lock(s.mutex);
  s.calling = call;
  s.calling_ns = now();
  s.changed.notify_all();
  return !s.abandoned;
}

// The stream has started: no call of the start is under way any more.
static bool started(play_session& s) { return calling(s, nullptr); }

// The first outcome stands: what the release says after it is not told.
static void conclude(play_session& s, int code, std::string message) {
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.code < 0) {
    s.code = code;
    s.message = std::move(message);
  }
  s.changed.notify_all();
}

// Whether PortAudio's default output is ALSA's default device.
static bool defaultIsAlsaDefault() {
  const PaDeviceIndex index = Pa_GetDefaultOutputDevice();
  const PaDeviceInfo* device = index == paNoDevice ? nullptr : Pa_GetDeviceInfo(index);
  const PaHostApiInfo* api = device == nullptr ? nullptr : Pa_GetHostApiInfo(device->hostApi);
  return api != nullptr && api->type == paALSA && device->name != nullptr &&
         std::strcmp(device->name, "default") == 0;
}

// PortAudio initialised, shown only the devices that PLAY may play on:
// ALSA's default, what it leads to, and the cards. Where the default does
// not open, PortAudio's default is the first device that does, so it looks
// again over the whole configuration.
static bool initialise(play_session& s, portaudio_session& portaudio) {
  if (!calling(s, "Pa_Initialize")) return false;
  const bool narrowed = dropUnnamedAlsaPcms();
  PaError error = Pa_Initialize();
  portaudio.initialised = error == paNoError;
  if (narrowed && error == paNoError && !defaultIsAlsaDefault()) {
    Pa_Terminate();
    portaudio.initialised = false;
    if (!calling(s, "Pa_Initialize")) return false;
    error = Pa_Initialize();
    portaudio.initialised = error == paNoError;
  }
  if (!calling(s, "Pa_GetDefaultOutputDevice")) return false;
  if (error != paNoError) {
    conclude(s, play_no_init, playLine(play_line::no_init, Pa_GetErrorText(error)));
    return false;
  }
  keepAlsaModules();
  return true;
}

// How the stream is to be opened on the default output.
struct stream_plan {
  PaStreamParameters parameters{};
  unsigned long period = 0;
  bool through_pipewire_alsa = false;  // PipeWire's own ALSA plugin
  bool through_pulse = false;          // PulseAudio's ALSA plugin
  std::future<bool> pipewire_server;   // whether the server libpulse reaches is PipeWire's
  bool pipewire = false;               // either, once known
  play_layout layout;                  // where the file's channels go
};

static bool planStream(play_session& s, stream_plan& plan) {
  PaStreamParameters& parameters = plan.parameters;
  parameters.device = Pa_GetDefaultOutputDevice();
  const PaDeviceInfo* device =
      parameters.device == paNoDevice ? nullptr : Pa_GetDeviceInfo(parameters.device);
  if (device == nullptr) {
    conclude(s, play_no_device, playLine(play_line::no_device));
    return false;
  }
  const double rate = s.read.rate;
  const PaHostApiInfo* api = Pa_GetHostApiInfo(device->hostApi);
  // Each of the file's channels on the speaker it names, where it names
  // one, in a layout the device offers.
  if (play_needs_device_layouts(s.read.positions)) {
    const bool alsa_default_pcm = api != nullptr && api->type == paALSA &&
                                  device->name != nullptr &&
                                  std::strcmp(device->name, "default") == 0;
    plan.layout = play_choose_layout(s.read.positions, s.read.channels,
                                     alsa_default_pcm ? alsaDefaultLayouts(s.read.channels)
                                                      : play_unreported_layouts(s.read.channels));
  } else {
    plan.layout = play_choose_layout({}, s.read.channels, {});
  }
  parameters.channelCount = static_cast<int>(plan.layout.channels);
  parameters.sampleFormat = paFloat32;
  parameters.hostApiSpecificStreamInfo = nullptr;
  // A latency the user asked PulseAudio's clients for sets the period,
  // where the server can feed one that small; PipeWire's own plugin reads
  // no such setting.
  const bool alsa_default =
      api != nullptr && api->type == paALSA && parameters.device == api->defaultOutputDevice;
  plan.through_pipewire_alsa = alsa_default && alsaDefaultIsPipeWire();
  plan.through_pulse = alsa_default && !plan.through_pipewire_alsa && alsaDefaultIsPulse();
  // Whose sound server this is, found out (a few milliseconds) while the
  // stream opens, where PipeWire's own plugin does not already say so.
  // PortAudio's initialisation has reached the server, so that one systemd
  // starts on the first connection is running by now.
  if (!plan.through_pipewire_alsa) {
    try {
      plan.pipewire_server = std::async(std::launch::async, play_server_is_pipewire);
    } catch (const std::system_error&) {
      plan.pipewire_server = std::async(std::launch::deferred, play_server_is_pipewire);
    }
  }
  const double asked_latency =
      plan.through_pipewire_alsa ? 0 : play_asked_latency(std::getenv("PULSE_LATENCY_MSEC"));
  plan.period = play_period_frames(rate, asked_latency, plan.through_pipewire_alsa);
  // Where none was asked, PLAY keeps its own queue; through PipeWire's own
  // plugin, the device's own low latency.
  const double queue = asked_latency >= play_smallest_latency_seconds ? asked_latency
                       : plan.through_pipewire_alsa                   ? 0
                                                                      : play_queue_seconds;
  parameters.suggestedLatency =
      queue > 0 ? play_stream_latency(rate, queue, plan.period) : device->defaultLowOutputLatency;
  if (api != nullptr && api->type == paALSA)
    PaAlsa_SetNumPeriods(queue > 0 ? play_stream_periods(rate, queue, plan.period)
                                   : play_default_periods);
  return true;
}

// A fresh cursor for a stream of the file from its first frame.
static std::unique_ptr<play_cursor> freshCursor(const play_session& s, const play_layout& layout) {
  auto cursor = std::make_unique<play_cursor>();
  cursor->samples = s.read.samples.get();
  cursor->count = s.read.frames * s.read.channels;
  cursor->channels = s.read.channels;
  cursor->layout = layout;
  cursor->plain = layout.plain();
  cursor->frames_due =
      s.read.frames + static_cast<uint64_t>(std::lround(s.read.rate * play_margin_seconds));
  cursor->timing.rate = s.read.rate;
  cursor->timing.file_frames = s.read.frames;
  return cursor;
}

// Opens and starts the stream with a fresh cursor. Clipping on: a device
// that takes integers saturates the loud samples instead of wrapping them
// round; float samples pass as they are. No dither, so that every sample
// converts the same way every time.
static bool openAndStart(play_session& s, stream_plan& plan,
                         std::unique_ptr<PaStream, stream_closer>& stream) {
  if (!calling(s, "Pa_OpenStream")) return false;
  s.cursor = freshCursor(s, plan.layout);
  PaStream* opened = nullptr;
  const PaError opening = Pa_OpenStream(&opened, nullptr, &plan.parameters, s.read.rate,
                                        plan.period, paDitherOff, play_callback_o, s.cursor.get());
  if (opening != paNoError) {
    conclude(s, play_no_open, playLine(play_line::no_open, Pa_GetErrorText(opening)));
    return false;
  }
  stream.reset(opened);
  Pa_SetStreamFinishedCallback(stream.get(), streamEnded);
  // Whose server this is, found out meanwhile: PipeWire's timing shows no
  // gaps. The callback reads it once the stream starts.
  if (plan.pipewire_server.valid()) plan.pipewire = plan.pipewire_server.get();
  s.cursor->timing.timing_shows_gaps = !(plan.pipewire || plan.through_pipewire_alsa);
  if (!calling(s, "Pa_StartStream")) return false;
  const PaError starting = Pa_StartStream(stream.get());
  if (starting != paNoError) {
    conclude(s, play_no_start, playLine(play_line::no_start, Pa_GetErrorText(starting)));
    return false;
  }
  return started(s);
}

// Through PipeWire's own ALSA plugin a graph whose quantum the user has
// set longer than the device's buffer may never take a sample from it, so
// that the callback is never called. Nothing of the file has been handed
// over then, let alone heard: the stream is opened again with a buffer
// that holds any quantum, whose first sound comes later. Once the callback
// has handed over the file's first frames the graph may have played some
// of them, which a second stream would play again after a silence: such a
// stream plays on, and is given up if it stalls.
static bool openAgainIfNothingWasTaken(play_session& s, stream_plan& plan,
                                       std::unique_ptr<PaStream, stream_closer>& stream) {
  play_cursor& cursor = *s.cursor;
  {
    std::unique_lock<std::mutex> lock(cursor.mutex);
    cursor.ended.wait_for(
        lock, std::chrono::nanoseconds(nanoseconds(play_pipewire_first_take_seconds)), [&] {
          return cursor.last_call_ns.load(std::memory_order_acquire) != 0 ||
                 cursor.ended_ns.load(std::memory_order_acquire) != 0;
        });
  }
  if (cursor.last_call_ns.load(std::memory_order_acquire) != 0 ||
      cursor.ended_ns.load(std::memory_order_acquire) != 0)
    return true;
  if (!calling(s, "Pa_AbortStream")) return false;
  Pa_AbortStream(stream.get());
  stream.reset();
  plan.parameters.suggestedLatency = play_pipewire_roomy_seconds;
  return openAndStart(s, plan, stream);
}

// The file's frames of `played`.
static uint32_t ofTheFile(const play_session& s, uint64_t played) {
  return static_cast<uint32_t>(std::min<uint64_t>(played, s.read.frames));
}

// The device has played the file to its last frame: a success, unless it
// played gaps of silence within it.
static void wholeFilePlayed(play_session& s) {
  const uint32_t dropouts = s.cursor->dropouts.load(std::memory_order_relaxed);
  if (dropouts > 0)
    conclude(s, play_dropped_out, playLine(play_line::dropped_out, dropouts, s.read.frames));
  else
    conclude(s, play_finished, playLine(play_line::finished, s.read.frames));
}

// Waits while the stream runs: its end wakes this at once. A stream whose
// callback is no longer called has stopped taking samples, and one that
// has taken samples far longer than the file lasts will not reach its end:
// each is given up. True where the stream ended by itself.
static bool waitForTheEnd(play_session& s, PaStream* stream) {
  play_cursor& cursor = *s.cursor;
  const int64_t began = now();
  const int64_t stall = nanoseconds(s.limits.stall);
  const int64_t deadline =
      began + nanoseconds(static_cast<double>(cursor.frames_due) / s.read.rate + s.limits.overdue);
  PaError active;
  while ((active = Pa_IsStreamActive(stream)) == 1) {
    const int64_t last_call = std::max(cursor.last_call_ns.load(std::memory_order_acquire), began);
    const int64_t moment = now();
    if (moment - last_call >= stall) {
      // A device that stops in the silence after the file, once its timing
      // had it play the last frame, has played the file, as one that ends
      // there does; the stream is then released as a stalled one is.
      const uint32_t played = ofTheFile(s, cursor.frames_played.load(std::memory_order_acquire));
      if (played == s.read.frames)
        wholeFilePlayed(s);
      else
        conclude(s, play_stalled, playLine(play_line::stalled, played, s.read.frames));
      return false;
    }
    if (moment >= deadline) {
      conclude(s, play_overdue,
               playLine(play_line::overdue,
                        ofTheFile(s, cursor.frames_played.load(std::memory_order_acquire)),
                        s.read.frames));
      return false;
    }
    const int64_t wake = std::min(last_call + stall, deadline);
    std::unique_lock<std::mutex> lock(cursor.mutex);
    if (cursor.ended_ns.load(std::memory_order_acquire) != 0) {
      // Ended, and PortAudio is about to say so.
      lock.unlock();
      Pa_Sleep(1);
    } else {
      cursor.ended.wait_for(lock, std::chrono::nanoseconds(wake - moment));
    }
  }
  if (active < 0) {
    conclude(s, play_no_query, playLine(play_line::no_query, Pa_GetErrorText(active)));
    return false;
  }
  return true;
}

// The stream ended by itself: stopped, then what it played is told, then
// closed and PortAudio terminated.
static void finish(play_session& s, std::unique_ptr<PaStream, stream_closer>& stream,
                   portaudio_session& portaudio) {
  PaError error = Pa_StopStream(stream.get());
  if (error != paNoError) {
    conclude(s, play_no_stop, playLine(play_line::no_stop, Pa_GetErrorText(error)));
    return;
  }
  // The stream has stopped: the cursor is ours again, with what the server
  // said after the last callback of where it ran out. A stream that ended
  // before the device had played the last sample (a sound server gone, a
  // device that failed) has not played the file to its end; what it played
  // is what its timing confirmed, a period before it ended at most.
  if (const uint32_t gaps = play_take_server_gaps(*s.cursor))
    s.cursor->dropouts.fetch_add(gaps, std::memory_order_relaxed);
  const uint32_t played = ofTheFile(s, s.cursor->frames_played.load(std::memory_order_acquire));
  if (played < s.read.frames) {
    conclude(s, play_cut_short, playLine(play_line::cut_short, played, s.read.frames));
    return;
  }
  if (s.cursor->dropouts.load(std::memory_order_relaxed) > 0) {
    wholeFilePlayed(s);
    return;
  }
  error = Pa_CloseStream(stream.release());
  if (error != paNoError) {
    conclude(s, play_no_close, playLine(play_line::no_close, Pa_GetErrorText(error)));
    return;
  }
  portaudio.initialised = false;
  error = Pa_Terminate();
  if (error != paNoError) {
    conclude(s, play_no_terminate, playLine(play_line::no_terminate, Pa_GetErrorText(error)));
    return;
  }
  wholeFilePlayed(s);
}

void runStream(const std::shared_ptr<play_session>& session) {
  play_session& s = *session;
  // Declared first so that it goes last, once PortAudio has let go.
  struct released_on_exit {
    ~released_on_exit() {
      {
        std::lock_guard<std::mutex> lock(library.mutex);
        library.in_use = false;
        library.free.notify_all();
      }
      std::lock_guard<std::mutex> lock(session.mutex);
      session.released = true;
      session.changed.notify_all();
    }
    play_session& session;
  } released{s};

  play_underflows_begin();
  portaudio_session portaudio;
  stream_plan plan;
  std::unique_ptr<PaStream, stream_closer> stream;
  if (!initialise(s, portaudio) || !planStream(s, plan) || !openAndStart(s, plan, stream)) return;
  if (plan.through_pipewire_alsa && !openAgainIfNothingWasTaken(s, plan, stream)) return;
  // PulseAudio moves a stream to another sink without telling its plugin,
  // and loses a few frames as it does; PipeWire hands it over whole.
  std::unique_ptr<play_move_watch> moves;
  if (plan.through_pulse && !plan.pipewire) moves = std::make_unique<play_move_watch>(*s.cursor);
  if (waitForTheEnd(s, stream.get())) finish(s, stream, portaudio);
}
