// SPDX-License-Identifier: MIT
#include "playback.h"

#include <pa_linux_alsa.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "console.h"
#include "library_quirks.h"
#include "velmora.h"
#include "wave_file.h"

static int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs on the audio thread: a bounded copy, no allocation, no lock, no I/O.
int play_callback_o(const void* input, void* output, unsigned long frameCount,
                    const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags,
                    void* userData) {
  (void)input;
  auto* cursor = static_cast<play_cursor*>(userData);
  auto* out = static_cast<float*>(output);
  const uint64_t file_frames = cursor->count / cursor->channels;
  const uint64_t played_before = cursor->frames_played.load(std::memory_order_relaxed);
  // Whether the queue could have run out since the last callback: this one
  // came a third of what the last left queued after it, or later, once the
  // device has played as much as that, past the buffer the stream started
  // with.
  const int64_t now = steadyNanoseconds();
  const int64_t last_call = cursor->last_call_ns.load(std::memory_order_relaxed);
  if (last_call != 0 && static_cast<double>(now - last_call) >= cursor->queued_ns / 3 &&
      static_cast<double>(played_before) / cursor->rate * 1e9 >= cursor->queued_ns) {
    cursor->dry_chance_ns = now;
    cursor->dry_chance_out = cursor->frames_out;
  }
  // PortAudio says so in the callbacks it makes from the first buffer of
  // the device's after it ran dry: one gap, however many callbacks. If
  // samples were still to come then, the gap fell within the file.
  const bool flagged = (statusFlags & paOutputUnderflow) != 0;
  bool gap = flagged && cursor->position > 0 && cursor->position < cursor->count;
  if (flagged && timeInfo != nullptr && timeInfo->currentTime > 0) {
    if (timeInfo->currentTime == cursor->flagged_at) gap = false;
    cursor->flagged_at = timeInfo->currentTime;
  }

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
    cursor->queued_ns = (queued + static_cast<double>(frameCount)) / cursor->rate * 1e9;
    played = queued >= static_cast<double>(first_frame)
                 ? 0
                 : first_frame - static_cast<uint64_t>(queued);
    // Played without a gap, every buffer's first frame is heard as long
    // after the stream's first as the frames before it last. Once the
    // device is under way and its timing has shown itself steady, a buffer
    // due later than that follows silence the device played meanwhile, and
    // every later one stays that much later: a buffer due elsewhere that
    // the timing comes back from was the timing's own, and so is the first
    // of a move that the next buffer does not keep. A timing that moves for
    // good by more than a steady one does, but by less than a gap or
    // backwards, is too rough to tell a gap from its own jitter until it
    // has shown itself steady again; so is one that PortAudio has just
    // restarted after the device ran dry, a gap already counted.
    const double start =
        timeInfo->outputBufferDacTime - static_cast<double>(first_frame) / cursor->rate;
    if (played >= frameCount) {
      const bool steps = played > played_before;  // the device played since
      const auto settle = [&](uint32_t steady) {
        cursor->steady_steps = steady;
        cursor->steady_start = start;
        cursor->pending_late = 0;
        cursor->wandering_steps = 0;
      };
      if (flagged) {
        settle(0);
      } else if (cursor->steady_start == 0) {
        cursor->steady_start = start;
      } else {
        const double late = (start - cursor->steady_start) * cursor->rate;
        const double gap_frames =
            static_cast<double>(std::max<uint64_t>(play_gap_frames, frameCount / 4));
        const double pending = cursor->pending_late;
        if (std::fabs(late) <= play_steady_frames) {
          // Only as the device plays: the callbacks of one wake that fills
          // the buffer come at once, and show nothing of the timing.
          settle(cursor->steady_steps + (steps && pending == 0 ? 1 : 0));
        } else if (pending > gap_frames && late > pending / 2) {
          if (cursor->timing_shows_gaps.load(std::memory_order_relaxed) &&
              cursor->steady_steps >= play_steady_steps && cursor->dry_chance_out < file_frames &&
              cursor->dry_chance_ns != 0 &&
              (now - cursor->dry_chance_ns <= int64_t{play_gap_shows_ms} * 1000000 ||
               first_frame - cursor->dry_chance_out <=
                   uint64_t{play_gap_shows_buffers} * frameCount))
            gap = true;
          settle(cursor->steady_steps + (steps ? 1 : 0));
        } else if (pending != 0 && std::fabs(late - pending) <= play_steady_frames) {
          settle(steps ? 1 : 0);
        } else if (++cursor->wandering_steps > play_wandering_steps) {
          settle(0);
        } else {
          cursor->pending_late = late;
        }
      }
      cursor->start_time = start;
    }
  }
  if (gap) cursor->dropouts.fetch_add(1, std::memory_order_relaxed);
  // A device's reported delay jitters; what has been played stays played.
  if (played > played_before) cursor->frames_played.store(played, std::memory_order_release);
  if (cursor->start_time != 0 && timeInfo != nullptr)
    cursor->start_ns.store(now - std::llround((timeInfo->currentTime - cursor->start_time) * 1e9),
                           std::memory_order_release);
  cursor->last_call_ns.store(now, std::memory_order_release);

  // Once the last sample has been played, all the stream still holds is
  // silence: abort, so that PortAudio drops it rather than plays it out.
  return played >= cursor->frames_due ? paAbort : paContinue;
}

// Runs on the audio thread as the stream ends, for whatever reason.
static void streamEnded(void* userData) {
  auto* cursor = static_cast<play_cursor*>(userData);
  std::lock_guard<std::mutex> lock(cursor->mutex);
  cursor->ended_ns.store(steadyNanoseconds(), std::memory_order_release);
  cursor->ended.notify_all();
}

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

double play_asked_latency(const char* asked) {
  if (asked == nullptr || *asked == '\0' || *asked == '-') return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long milliseconds = std::strtoul(asked, &end, 0);
  if (*end != '\0' || errno != 0 || milliseconds > UINT32_MAX) return 0;
  return static_cast<double>(milliseconds) / 1000.0;
}

// The server's buffer for a latency asked, in whole frames, as libpulse
// and PulseAudio count it: whole milliseconds, rounded down.
static uint64_t serverBufferFrames(double rate, double asked_latency) {
  const auto hertz = static_cast<uint64_t>(std::llround(rate));
  return static_cast<uint64_t>(std::llround(asked_latency * 1000)) * hertz / 1000;
}

unsigned long play_period_frames(double rate, double asked_latency, bool through_pipewire) {
  double seconds = play_period_seconds;
  if (through_pipewire) {
    seconds = play_pipewire_period_seconds;
  } else if (asked_latency >= play_smallest_latency_seconds) {
    const auto hertz = static_cast<uint64_t>(std::llround(rate));
    const uint64_t request = std::min<uint64_t>(serverBufferFrames(rate, asked_latency) / 4,
                                                play_request_milliseconds * hertz / 1000);
    const auto longest = static_cast<uint64_t>(std::lround(rate * play_period_seconds));
    return static_cast<unsigned long>(std::max<uint64_t>(1, std::min(request, longest)));
  } else if (asked_latency > 0) {
    seconds = play_shortest_period_seconds;
  }
  return std::max(1l, std::lround(rate * seconds));
}

// PortAudio's ALSA buffer is the latency asked of it and one period; its
// period, that buffer and one more period divided into its number of
// periods (4 unless told), rounded up to whole user buffers. Asked for the
// server's buffer and a period, in as many periods as that makes and two
// more, it keeps the period the user buffer itself, where by default it
// would make it two, and makes the buffer the server's and two periods,
// about what it makes of the latency alone. A buffer of the server's
// alone, less than one of PipeWire's quanta at 20 ms and below, had PLAY
// report more gaps through PipeWire's PulseAudio server that its sink
// never played.
double play_stream_latency(double rate, double asked_latency, unsigned long period) {
  return static_cast<double>(serverBufferFrames(rate, asked_latency) + period) / rate;
}

int play_stream_periods(double rate, double asked_latency, unsigned long period) {
  const uint64_t buffer = serverBufferFrames(rate, asked_latency) + 2 * period;
  return static_cast<int>(
      std::clamp<uint64_t>((buffer + period - 1) / period, play_default_periods, 1024));
}

// What one PLAY's stream thread and its handler share. The handler may
// return before the thread is done (a call that does not return), so the
// thread holds it too, samples and all, until it has let go of PortAudio.
struct play_session {
  wave_samples read;
  read_progress progress;
  bool read_done = false;
  play_cursor cursor;
  uint32_t frames = 0;  // the file's, as read
  int channels = 1;
  double rate = 0;

  std::mutex mutex;
  std::condition_variable changed;
  // The PortAudio call that starts the stream and is under way, and since
  // when (steady clock, nanoseconds).
  const char* starting = nullptr;
  int64_t starting_ns = 0;
  bool started = false;
  bool abandoned = false;  // the handler gave up waiting for the start
  // The outcome once known, with the line the handler prints for it.
  int code = -1;
  std::string message;
  bool released = false;  // PortAudio is done with the stream and terminated
};

// One PLAY at a time has PortAudio: a stream given up and still being
// released holds it until PortAudio lets go. Never destroyed, since a
// stream's thread may still be letting go as the process exits.
struct portaudio_user {
  std::mutex mutex;
  std::condition_variable free;
  bool in_use = false;
};
static portaudio_user& library = *new portaudio_user;

static std::string format(const char* text, ...) __attribute__((format(printf, 1, 2)));
static std::string format(const char* text, ...) {
  char line[256];
  va_list args;
  va_start(args, text);
  std::vsnprintf(line, sizeof line, text, args);
  va_end(args);
  return line;
}

// How far the device had got when the stream ended: by its timing at the
// last callback, carried on to the moment it ended where the device was
// under way, but never past what it was handed.
static uint64_t framesPlayedAtEnd(play_cursor& cursor) {
  uint64_t played = cursor.frames_played.load(std::memory_order_acquire);
  const int64_t start_ns = cursor.start_ns.load(std::memory_order_acquire);
  const int64_t ended_ns = cursor.ended_ns.load(std::memory_order_acquire);
  if (start_ns != 0 && ended_ns > start_ns) {
    const auto since_start = static_cast<uint64_t>(
        std::floor(static_cast<double>(ended_ns - start_ns) * 1e-9 * cursor.rate));
    played = std::max(played, std::min(since_start, cursor.frames_out));
  }
  return played;
}

// Whether PortAudio's default output is ALSA's default device.
static bool defaultIsAlsaDefault() {
  const PaDeviceIndex index = Pa_GetDefaultOutputDevice();
  const PaDeviceInfo* device = index == paNoDevice ? nullptr : Pa_GetDeviceInfo(index);
  const PaHostApiInfo* api = device == nullptr ? nullptr : Pa_GetHostApiInfo(device->hostApi);
  return api != nullptr && api->type == paALSA && device->name != nullptr &&
         std::strcmp(device->name, "default") == 0;
}

// The stream's side of a PLAY, on a thread of its own, so that a PortAudio
// call that never returns cannot keep the handler, and the window, waiting.
static void runStream(const std::shared_ptr<play_session>& session) {
  play_session& s = *session;
  play_cursor& cursor = s.cursor;
  const auto now = [] { return steadyNanoseconds(); };
  // False once the handler has given up on the start: the stream is then
  // not to play after all.
  const auto starting = [&](const char* call) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.starting = call;
    s.starting_ns = now();
    s.started = call == nullptr;
    s.changed.notify_all();
    return !s.abandoned;
  };
  // The first outcome stands: what the release says after it is not told.
  const auto outcome = [&](int code, std::string message) {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.code < 0) {
      s.code = code;
      s.message = std::move(message);
    }
    s.changed.notify_all();
  };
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

  portaudio_session portaudio;
  starting("Pa_Initialize");
  // PortAudio is shown only the devices that PLAY may play on: ALSA's
  // default, what it leads to, and the cards. Where the default does not
  // open, PortAudio's default is the first device that does, so it looks
  // again over the whole configuration.
  const bool narrowed = dropUnnamedAlsaPcms();
  PaError error = Pa_Initialize();
  if (error == paNoError) portaudio.initialised = true;
  if (narrowed && error == paNoError && !defaultIsAlsaDefault()) {
    Pa_Terminate();
    portaudio.initialised = false;
    if (!starting("Pa_Initialize")) return;
    error = Pa_Initialize();
    if (error == paNoError) portaudio.initialised = true;
  }
  if (!starting("Pa_GetDefaultOutputDevice")) return;
  if (error != paNoError) {
    outcome(play_no_init, format("\nplay_wave_file_o():  Unable to initialize PortAudio: %s\n",
                                 Pa_GetErrorText(error)));
    return;
  }
  keepAlsaModules();

  PaStreamParameters parameters;
  parameters.device = Pa_GetDefaultOutputDevice();
  const PaDeviceInfo* device =
      parameters.device == paNoDevice ? nullptr : Pa_GetDeviceInfo(parameters.device);
  if (device == nullptr) {
    outcome(play_no_device, "\nplay_wave_file_o():  Error: No default output device\n");
    return;
  }
  parameters.channelCount = s.channels;
  parameters.sampleFormat = paFloat32;
  parameters.hostApiSpecificStreamInfo = nullptr;
  // A latency the user asked PulseAudio's clients for sets the period,
  // where the server can feed one that small; PipeWire's own plugin reads
  // no such setting.
  const PaHostApiInfo* api = Pa_GetHostApiInfo(device->hostApi);
  const bool through_pipewire = api != nullptr && api->type == paALSA &&
                                parameters.device == api->defaultOutputDevice &&
                                alsaDefaultIsPipeWire();
  // Whose sound server this is, found out (a few milliseconds) while the
  // stream opens, where PipeWire's own plugin does not already say so.
  // PortAudio's initialisation has reached the server, so that one systemd
  // starts on the first connection is running by now.
  std::future<bool> pipewire_server;
  if (!through_pipewire) {
    try {
      pipewire_server = std::async(std::launch::async, play_server_is_pipewire);
    } catch (const std::system_error&) {
      pipewire_server = std::async(std::launch::deferred, play_server_is_pipewire);
    }
  }
  const double asked_latency =
      through_pipewire ? 0 : play_asked_latency(std::getenv("PULSE_LATENCY_MSEC"));
  const unsigned long period = play_period_frames(s.rate, asked_latency, through_pipewire);
  const bool latency_asked = asked_latency >= play_smallest_latency_seconds;
  parameters.suggestedLatency = latency_asked ? play_stream_latency(s.rate, asked_latency, period)
                                              : device->defaultLowOutputLatency;
  if (api != nullptr && api->type == paALSA)
    PaAlsa_SetNumPeriods(latency_asked ? play_stream_periods(s.rate, asked_latency, period)
                                       : play_default_periods);

  // Clipping on: a device that takes integers saturates the loud samples
  // instead of wrapping them round; float samples pass as they are. No
  // dither, so that every sample converts the same way every time.
  std::unique_ptr<PaStream, stream_closer> stream;
  bool pipewire_known = through_pipewire;
  bool pipewire_asked = through_pipewire;
  // Opens and starts the stream: false where that failed, which the outcome
  // says, or where the handler has given up on the start.
  const auto openAndStart = [&]() -> bool {
    if (!starting("Pa_OpenStream")) return false;
    PaStream* opened = nullptr;
    error = Pa_OpenStream(&opened, nullptr, &parameters, s.rate, period, paDitherOff,
                          play_callback_o, &cursor);
    if (error != paNoError) {
      outcome(play_no_open, format("\nplay_wave_file_o():  Unable to open PortAudio stream: %s\n",
                                   Pa_GetErrorText(error)));
      return false;
    }
    stream.reset(opened);
    Pa_SetStreamFinishedCallback(stream.get(), streamEnded);
    if (!pipewire_asked) {
      pipewire_known = pipewire_server.get();
      pipewire_asked = true;
    }
    if (pipewire_known) cursor.timing_shows_gaps.store(false, std::memory_order_relaxed);

    if (!starting("Pa_StartStream")) return false;
    error = Pa_StartStream(stream.get());
    if (error != paNoError) {
      outcome(play_no_start, format("\nplay_wave_file_o():  Unable to start PortAudio stream: %s\n",
                                    Pa_GetErrorText(error)));
      return false;
    }
    return starting(nullptr);
  };
  if (!openAndStart()) return;

  // Through PipeWire's own ALSA plugin a graph whose quantum the user has
  // set longer than the device's buffer may never take a sample from it,
  // so that the callback is never called. Nothing of the file has been
  // handed over then, let alone heard: the stream is opened again with a
  // buffer that holds any quantum, whose first sound comes later. Once the
  // callback has handed over the file's first frames the graph may have
  // played some of them, which a second stream would play again after a
  // silence: such a stream plays on, and is given up if it stalls.
  if (through_pipewire) {
    const int64_t until = now() + int64_t{play_pipewire_first_take_ms} * 1000000;
    while (cursor.frames_played.load(std::memory_order_acquire) == 0 &&
           cursor.ended_ns.load(std::memory_order_acquire) == 0 && now() < until)
      Pa_Sleep(10);
    const int64_t last_call = cursor.last_call_ns.load(std::memory_order_acquire);
    if (last_call == 0 && cursor.frames_played.load(std::memory_order_acquire) == 0 &&
        cursor.ended_ns.load(std::memory_order_acquire) == 0) {
      if (!starting("Pa_AbortStream")) return;
      Pa_AbortStream(stream.get());
      stream.reset();
      // The callback may have come just before the stream was stopped:
      // whatever it handed over was dropped with the stream, and the file
      // starts again from its first frame.
      cursor.position = 0;
      cursor.frames_out = 0;
      cursor.start_time = 0;
      cursor.steady_start = 0;
      cursor.steady_steps = 0;
      cursor.pending_late = 0;
      cursor.wandering_steps = 0;
      cursor.queued_ns = 0;
      cursor.dry_chance_ns = 0;
      cursor.dry_chance_out = 0;
      cursor.flagged_at = 0;
      cursor.frames_played.store(0, std::memory_order_relaxed);
      cursor.dropouts.store(0, std::memory_order_relaxed);
      cursor.start_ns.store(0, std::memory_order_relaxed);
      cursor.last_call_ns.store(0, std::memory_order_relaxed);
      cursor.ended_ns.store(0, std::memory_order_release);
      parameters.suggestedLatency = play_pipewire_roomy_seconds;
      if (!openAndStart()) return;
    }
  }

  // The callback drains the buffer meanwhile; the stream's end wakes this
  // at once, and it asks at least once a second. A stream whose callback
  // is no longer called has stopped taking samples, and one that has taken
  // samples far longer than the file lasts will not reach its end: each
  // is given up.
  const int64_t began = now();
  const int64_t stall_ns = int64_t{play_stall_seconds} * 1000000000;
  const int64_t deadline =
      began +
      std::llround((static_cast<double>(cursor.frames_due) / s.rate + play_overdue_seconds) * 1e9);
  const auto frames_played = [&](uint64_t played) {
    return static_cast<uint32_t>(std::min<uint64_t>(played, s.frames));
  };
  // The device has played the file to its last frame: a success, unless it
  // played gaps of silence within it.
  const auto wholeFilePlayed = [&] {
    const uint32_t dropouts = cursor.dropouts.load(std::memory_order_relaxed);
    if (dropouts > 0)
      outcome(play_dropped_out,
              format("\nplay_wave_file_o():  PortAudio stream dropped out %" PRIu32
                     " time(s) while playing %" PRIu32 " noise frames\n",
                     dropouts, s.frames));
    else
      outcome(
          0, format("\nplay_wave_file_o():  PortAudio finished playing %" PRIu32 " noise frames!\n",
                    s.frames));
  };
  PaError active;
  while ((active = Pa_IsStreamActive(stream.get())) == 1) {
    const int64_t last_call = std::max(cursor.last_call_ns.load(std::memory_order_acquire), began);
    const int64_t moment = now();
    if (moment - last_call >= stall_ns) {
      // A device that stops in the silence after the file, once its timing
      // had it play the last frame, has played the file, as one that ends
      // there does; the stream is then released as a stalled one is.
      const uint32_t played = frames_played(cursor.frames_played.load(std::memory_order_acquire));
      if (played == s.frames) {
        wholeFilePlayed();
        return;
      }
      outcome(play_stalled, format("\nplay_wave_file_o():  PortAudio stream stalled, after %" PRIu32
                                   " of %" PRIu32 " noise frames\n",
                                   played, s.frames));
      return;
    }
    if (moment >= deadline) {
      outcome(
          play_overdue,
          format("\nplay_wave_file_o():  PortAudio stream never reached its end, after %" PRIu32
                 " of %" PRIu32 " noise frames\n",
                 frames_played(cursor.frames_played.load(std::memory_order_acquire)), s.frames));
      return;
    }
    const int64_t wake = std::min({moment + 1000000000, last_call + stall_ns, deadline});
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
    outcome(play_no_query, format("\nplay_wave_file_o():  Unable to query PortAudio stream: %s\n",
                                  Pa_GetErrorText(active)));
    return;
  }

  error = Pa_StopStream(stream.get());
  if (error != paNoError) {
    outcome(play_no_stop, format("\nplay_wave_file_o():  Unable to stop PortAudio stream: %s\n",
                                 Pa_GetErrorText(error)));
    return;
  }
  // The stream has stopped: the cursor is ours again. A stream that ended
  // before the device had played the last sample (a sound server gone, a
  // device that failed) has not played the file to its end.
  const uint32_t played = frames_played(framesPlayedAtEnd(cursor));
  if (played < s.frames) {
    outcome(play_cut_short,
            format("\nplay_wave_file_o():  PortAudio stream ended early, after %" PRIu32
                   " of %" PRIu32 " noise frames\n",
                   played, s.frames));
    return;
  }
  if (cursor.dropouts.load(std::memory_order_relaxed) > 0) {
    wholeFilePlayed();
    return;
  }
  error = Pa_CloseStream(stream.release());
  if (error != paNoError) {
    outcome(play_no_close, format("\nplay_wave_file_o():  PortAudio stream close failed: %s\n",
                                  Pa_GetErrorText(error)));
    return;
  }
  portaudio.initialised = false;
  error = Pa_Terminate();
  if (error != paNoError) {
    outcome(play_no_terminate, format("\nplay_wave_file_o():  PortAudio termination failed: %s\n",
                                      Pa_GetErrorText(error)));
    return;
  }
  wholeFilePlayed();
}

// Reads the noise file on a thread of its own, so that a file whose reads
// do not return (a hung network mount) cannot keep the window waiting; the
// thread holds the session until its read returns, if ever. 0 once the
// file is read; otherwise the failure's code, its lines printed.
static int readNoiseFile(const std::shared_ptr<play_session>& session) {
  play_session& s = *session;
  const auto read = [session] {
    play_read_wave_file(noise_file_name, session->read, session->progress);
    std::lock_guard<std::mutex> lock(session->mutex);
    session->read_done = true;
    session->changed.notify_all();
  };
  try {
    std::thread(read).detach();
  } catch (const std::system_error&) {
    read();
  }
  const int64_t began = steadyNanoseconds();
  const int64_t notice = began + int64_t{play_read_notice_ms} * 1000000;
  bool told = false;
  std::unique_lock<std::mutex> lock(s.mutex);
  while (!s.read_done) {
    const int64_t last = std::max(began, s.progress.last_ns.load(std::memory_order_acquire));
    const int64_t give_up = last + int64_t{play_read_stall_seconds} * 1000000000;
    const int64_t moment = steadyNanoseconds();
    if (moment >= give_up) {
      lock.unlock();
      say("\nplay_wave_file_o():  Wave file could not be read: no data came for %d seconds\n",
          play_read_stall_seconds);
      return play_read_stalled;
    }
    if (!told && moment >= notice) {
      told = true;
      lock.unlock();
      say("\nplay_wave_file_o():  Still reading wave file\n");
      lock.lock();
      continue;
    }
    s.changed.wait_for(
        lock, std::chrono::nanoseconds((told ? give_up : std::min(give_up, notice)) - moment));
  }
  lock.unlock();
  if (s.read.code != 0) say("%s", s.read.report.c_str());
  return s.read.code;
}

int play_wave_file_o(GtkWidget* widget, gpointer user_data) {
  (void)widget;
  (void)user_data;
  const auto session = std::make_shared<play_session>();
  play_session& s = *session;

  if (const int code = readNoiseFile(session)) return code;
  if (!s.read.report.empty()) say("%s", s.read.report.c_str());
  s.frames = s.read.frames;
  const uint32_t channels = s.read.channels;
  s.channels = static_cast<int>(channels);
  s.rate = s.read.rate;
  play_cursor& cursor = s.cursor;
  cursor.samples = s.read.samples.get();
  cursor.count = s.frames * channels;
  cursor.channels = channels;
  cursor.rate = s.rate;
  cursor.frames_due = s.frames + static_cast<uint64_t>(std::lround(s.rate * play_margin_seconds));

  // The last PLAY's stream may still be on its way out.
  {
    std::unique_lock<std::mutex> lock(library.mutex);
    if (!library.free.wait_for(lock, std::chrono::seconds(play_release_seconds),
                               [] { return !library.in_use; })) {
      say("\nplay_wave_file_o():  PortAudio is still releasing the last stream\n");
      return play_busy;
    }
    library.in_use = true;
  }

  held_notices notices;
  std::thread(runStream, session).detach();

  // Waits for the outcome, then for PortAudio to let go; neither a start
  // nor a release that does not return keeps the window waiting.
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    if (s.code >= 0) break;
    if (!s.started && s.starting != nullptr &&
        steadyNanoseconds() - s.starting_ns >= int64_t{play_start_seconds} * 1000000000) {
      s.code = play_no_answer;
      s.abandoned = true;
      s.message = format("\nplay_wave_file_o():  PortAudio did not return from %s in %d seconds\n",
                         s.starting, play_start_seconds);
      break;
    }
    s.changed.wait_for(lock, std::chrono::milliseconds(100));
  }
  const bool released = s.changed.wait_for(lock, std::chrono::seconds(play_release_seconds),
                                           [&] { return s.released; });
  const int code = s.code;
  const std::string message = s.message;
  lock.unlock();

  notices.release(code != 0);
  say("%s", message.c_str());
  if (!released)
    say("\nplay_wave_file_o():  PortAudio has not let go of the stream yet: it is released in "
        "the background\n");
  return code;
}

void preparePlayback() { preloadAlsaModules(); }
