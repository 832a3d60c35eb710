// SPDX-License-Identifier: MIT
// The stream's life, on a thread of its own: PortAudio initialised, the
// stream opened and started, the wait for its end, and everything released
// again, each a step that says how it went.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "playback.h"
#include "wave_file.h"

// What one PLAY's stream thread and its handler share. The handler may
// return before the thread is done (a call that does not return), so the
// thread holds it too, samples and all, until it has let go of PortAudio.
struct play_session {
  play_limits limits;
  wave_samples read;
  read_progress progress;
  std::unique_ptr<play_cursor> cursor;  // the stream's, fresh for each one opened

  std::mutex mutex;
  std::condition_variable changed;
  bool read_done = false;
  // The PortAudio call that starts the stream and is under way, and since
  // when (steady clock, nanoseconds); none once the stream has started.
  const char* calling = nullptr;
  int64_t calling_ns = 0;
  bool abandoned = false;  // the handler gave up waiting for the start
  // The outcome once known (code -1 until then), with the line the handler
  // prints for it; the first outcome stands.
  int code = -1;
  std::string message;
  bool released = false;  // PortAudio is done with the stream and terminated
};

// The stream's side of a PLAY of what `session` has read; it ends with an
// outcome in the session, and once PortAudio has let go, with `released`.
void runStream(const std::shared_ptr<play_session>& session);

// Waits up to the session's release limit for a last PLAY's stream still
// being released. False if it still is.
bool portAudioIsFree(double seconds);
