// SPDX-License-Identifier: MIT
#include "playback.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "alsa_setup.h"
#include "console.h"
#include "notices.h"
#include "server_underflows.h"
#include "stream.h"
#include "velmora.h"
#include "wave_file.h"

static int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

static int64_t nanoseconds(double seconds) { return std::llround(seconds * 1e9); }

uint32_t play_take_server_gaps(play_cursor& cursor) {
  uint32_t gaps = 0;
  uint64_t frames[8];
  while (const uint32_t told = play_underflows_since(cursor.dry_seen, frames, 8))
    for (uint32_t i = 0; i < told; ++i)
      if (cursor.timing.dried(frames[i])) ++gaps;
  return gaps;
}

// Runs on the audio thread: a bounded copy, no allocation, no lock, no I/O.
int play_callback_o(const void* input, void* output, unsigned long frameCount,
                    const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags,
                    void* userData) {
  (void)input;
  auto* cursor = static_cast<play_cursor*>(userData);
  auto* out = static_cast<float*>(output);

  play_observation call;
  call.now_ns = steadyNanoseconds();
  if (timeInfo != nullptr) {
    call.current_time = timeInfo->currentTime;
    call.dac_time = timeInfo->outputBufferDacTime;
  }
  call.first_frame = cursor->frames_out;
  call.frames = frameCount;
  call.underflow = (statusFlags & paOutputUnderflow) != 0;

  const uint32_t channels = cursor->layout.channels;
  const uint64_t budget = uint64_t{frameCount} * channels;
  const uint64_t frames =
      std::min<uint64_t>(frameCount, (cursor->count - cursor->position) / cursor->channels);
  const float* in = cursor->samples + cursor->position;
  if (cursor->plain) {
    std::copy_n(in, frames * channels, out);
  } else {
    for (uint64_t frame = 0; frame < frames; ++frame, in += cursor->channels)
      for (uint32_t i = 0; i < channels; ++i) {
        const uint32_t source = cursor->layout.source[i];
        out[frame * channels + i] = source == play_silent ? 0.0f : in[source];
      }
  }
  cursor->position += static_cast<uint32_t>(frames * cursor->channels);
  // What is left of the buffer plays as silence, and so does every buffer
  // after the last sample, until the device has played that sample.
  std::fill(out + frames * channels, out + budget, 0.0f);
  cursor->frames_out += frameCount;

  call.server_tells_gaps = play_underflows_told();
  const uint32_t server_gaps = play_take_server_gaps(*cursor);
  const play_verdict seen = cursor->timing.observe(call);
  if (const uint32_t gaps = server_gaps + (seen.gap ? 1 : 0))
    cursor->dropouts.fetch_add(gaps, std::memory_order_relaxed);
  cursor->frames_played.store(seen.played, std::memory_order_release);
  if (seen.start_ns != 0) cursor->start_ns.store(seen.start_ns, std::memory_order_release);
  cursor->last_call_ns.store(call.now_ns, std::memory_order_release);
  play_underflows_handed(cursor->frames_out);

  // Once the last sample has been played, all the stream still holds is
  // silence: abort, so that PortAudio drops it rather than plays it out.
  return seen.played >= cursor->frames_due ? paAbort : paContinue;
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
  const int64_t notice = began + nanoseconds(s.limits.read_notice);
  bool told = false;
  std::unique_lock<std::mutex> lock(s.mutex);
  while (!s.read_done) {
    const int64_t last = std::max(began, s.progress.last_ns.load(std::memory_order_acquire));
    const int64_t give_up = last + nanoseconds(s.limits.read_stall);
    const int64_t moment = steadyNanoseconds();
    if (moment >= give_up) {
      lock.unlock();
      say("%s", playLine(play_line::read_stalled, s.limits.read_stall).c_str());
      return play_read_stalled;
    }
    if (!told && moment >= notice) {
      told = true;
      lock.unlock();
      say("%s", playLine(play_line::still_reading).c_str());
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

// Waits for the stream's outcome, and then for PortAudio to let go; neither
// a start nor a release that does not return keeps the handler waiting.
// Whether PortAudio let go in time.
static bool waitForTheOutcome(play_session& s) {
  std::unique_lock<std::mutex> lock(s.mutex);
  while (s.code < 0) {
    if (s.calling == nullptr) {
      s.changed.wait(lock);
      continue;
    }
    const int64_t give_up = s.calling_ns + nanoseconds(s.limits.start);
    if (steadyNanoseconds() >= give_up) {
      s.code = play_no_answer;
      s.abandoned = true;
      s.message = playLine(play_line::no_answer, s.calling, s.limits.start);
      break;
    }
    s.changed.wait_for(lock, std::chrono::nanoseconds(give_up - steadyNanoseconds()));
  }
  return s.changed.wait_for(lock, std::chrono::nanoseconds(nanoseconds(s.limits.release)),
                            [&] { return s.released; });
}

int play_noise_file(const play_limits& limits) {
  const auto session = std::make_shared<play_session>();
  play_session& s = *session;
  s.limits = limits;
  if (const int code = readNoiseFile(session)) return code;
  if (!s.read.report.empty()) say("%s", s.read.report.c_str());

  // The last PLAY's stream may still be on its way out.
  if (!portAudioIsFree(limits.release)) {
    say("%s", playLine(play_line::busy).c_str());
    return play_busy;
  }

  held_notices notices;
  // The stream starts at once once its thread does: nothing else is done
  // on this thread meanwhile.
  s.calling = "Pa_Initialize";
  s.calling_ns = steadyNanoseconds();
  try {
    std::thread(runStream, session).detach();
  } catch (const std::system_error&) {
    runStream(session);
  }
  const bool released = waitForTheOutcome(s);
  std::unique_lock<std::mutex> lock(s.mutex);
  const int code = s.code;
  const std::string message = s.message;
  lock.unlock();

  notices.release(code != 0);
  say("%s", message.c_str());
  if (!released) say("%s", playLine(play_line::not_released).c_str());
  return code;
}

void preparePlayback() { preloadAlsaModules(); }
