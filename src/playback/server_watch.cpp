// SPDX-License-Identifier: MIT
#include "server_watch.h"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "playback.h"

// Keeps a connection of its own to the sound server and counts a gap when a stream of this process
// turns up on another sink. Once connected, it subscribes to stream events and lists the streams
// already there; both paths end in `onStream`, which compares each sink with the one remembered.
// The callbacks get this state as their userdata on the mainloop's thread, so it must outlive that
// thread.
struct play_move_watch::state {
  explicit state(play_cursor& watched) : cursor(watched), file_frames(watched.timing.file_frames) {}
  play_cursor& cursor;
  const uint64_t file_frames;
  std::string pid = std::to_string(getpid());  // as libpulse tells the server
  std::string host;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  // This process's streams, by the server's index, and the sink each is
  // on; touched on the watch's own thread alone.
  std::map<uint32_t, uint32_t> sinks;
};

// Dropping the reference does not cancel the request: the context holds its own until the reply.
static void letGo(pa_operation* operation) {
  if (operation != nullptr) pa_operation_unref(operation);
}

// A stream's details, listed or after a change: where one of this
// process's is now on another sink, it was moved.
static void onStream(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
  auto& s = *static_cast<play_move_watch::state*>(userdata);
  // libpulse ends a listing, or reports a failed query, with a nonzero `eol` and no details.
  if (eol != 0 || info == nullptr) return;
  const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
  const char* host = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_HOST);
  if (pid == nullptr || s.pid != pid || (host != nullptr && !s.host.empty() && s.host != host))
    return;
  // `emplace` keeps an existing entry: a stream first seen on sink 0 counts nothing, one then
  // reported on 1 counts once, and further reports of 1 count nothing.
  const auto [known, added] = s.sinks.emplace(info->index, info->sink);
  if (added || known->second == info->sink) return;
  known->second = info->sink;
  if (s.cursor.frames_played.load(std::memory_order_acquire) < s.file_frames)
    s.cursor.dropouts.fetch_add(1, std::memory_order_relaxed);
}

static void onEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                    void* userdata) {
  auto& s = *static_cast<play_move_watch::state*>(userdata);
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
  // A removed stream has no details left to ask for.
  if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE)
    s.sinks.erase(index);
  else
    letGo(pa_context_get_sink_input_info(context, index, onStream, &s));
}

static void onState(pa_context* context, void* userdata) {
  if (pa_context_get_state(context) != PA_CONTEXT_READY) return;
  // Subscribed before listing, so that no stream made in between is missed; one reported twice is
  // harmless.
  pa_context_set_subscribe_callback(context, onEvent, userdata);
  letGo(pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr));
  letGo(pa_context_get_sink_input_info_list(context, onStream, userdata));
}

play_move_watch::play_move_watch(play_cursor& cursor) : state_(std::make_unique<state>(cursor)) {
  char host[256] = {};
  if (pa_get_host_name(host, sizeof host - 1) != nullptr) state_->host = host;
  state_->loop = pa_threaded_mainloop_new();
  if (state_->loop == nullptr) return;
  state_->context = pa_context_new(pa_threaded_mainloop_get_api(state_->loop), "Velmora");
  if (state_->context == nullptr) return;
  pa_context_set_state_callback(state_->context, onState, state_.get());
  // A server that is not running is not started for this.
  if (pa_context_connect(state_->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
  // Started last, so the setup above needs no mainloop lock.
  pa_threaded_mainloop_start(state_->loop);
}

play_move_watch::~play_move_watch() {
  // Stopping joins the thread, so the context can be taken down without the lock; the loop it uses
  // is freed after it.
  if (state_->loop != nullptr) pa_threaded_mainloop_stop(state_->loop);
  if (state_->context != nullptr) {
    pa_context_disconnect(state_->context);
    pa_context_unref(state_->context);
  }
  if (state_->loop != nullptr) pa_threaded_mainloop_free(state_->loop);
}
