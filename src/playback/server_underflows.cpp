// SPDX-License-Identifier: MIT
#include "server_underflows.h"

#include <dlfcn.h>
#include <pulse/stream.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>

uint64_t play_dry_frame(const play_stream_bytes& stream, uint64_t index) {
  if (!stream.content || stream.frame_bytes == 0 || index <= stream.prefill)
    return stream.first_frame;
  return stream.first_frame + (index - stream.prefill) / stream.frame_bytes;
}

namespace {

// One stream of the plugin's, as its writes went.
struct watched_stream {
  pa_stream* stream = nullptr;
  uint32_t generation = 0;
  uint64_t callbacks = 0;  // the callbacks made before it was, in its PLAY
  play_stream_bytes bytes;
  // Each write went on from the last, and the server gave the byte it ran
  // out at: its bytes can be placed.
  bool placed = true;
};

// What the stand-ins share, between the plugin's threads and the callback.
// The plugin makes a stream or a few each PLAY; the last few are kept, and a
// stream not among them is not watched.
struct underflow_watch {
  std::mutex mutex;
  watched_stream streams[8];
  unsigned next = 0;
  const watched_stream* latest = nullptr;
  std::atomic<uint32_t> generation{0};
  std::atomic<uint32_t> told_generation{0};  // this PLAY's generation, while the server tells
  std::atomic<uint64_t> callbacks{0};
  std::atomic<uint64_t> handed{0};
  // Where the server ran out, by count: the last `kept` of them.
  static constexpr uint32_t kept = 64;
  std::atomic<uint64_t> dry[kept] = {};
  std::atomic<uint32_t> dry_count{0};
};

// Never destroyed: the plugin's threads may still call in as the process exits.
underflow_watch& underflows = *new underflow_watch;

watched_stream* watched(pa_stream* stream) {
  for (watched_stream& s : underflows.streams)
    if (s.stream == stream && s.generation == underflows.generation.load(std::memory_order_relaxed))
      return &s;
  return nullptr;
}

// A stream whose bytes can no longer be placed tells nothing more.
void stopTelling(watched_stream& s) {
  s.placed = false;
  if (&s == underflows.latest) underflows.told_generation.store(0, std::memory_order_release);
}

template <typename F>
F realCall(const char* name) {
  void* call = dlvsym(RTLD_NEXT, name, "PULSE_0");
  if (call == nullptr) call = dlsym(RTLD_NEXT, name);
  return reinterpret_cast<F>(call);
}

using set_underflow_call = void (*)(pa_stream*, pa_stream_notify_cb_t, void*);
using write_call = int (*)(pa_stream*, const void*, size_t, pa_free_cb_t, int64_t, pa_seek_mode_t);

// The plugin's own underflow callbacks, one per copy of the plugin loaded,
// each passed on to by a stand-in of its own.
constexpr int callback_slots = 4;
std::atomic<pa_stream_notify_cb_t> plugin_callbacks[callback_slots];

void ranOut(pa_stream* stream) {
  const int64_t index = pa_stream_get_underflow_index(stream);
  std::lock_guard<std::mutex> lock(underflows.mutex);
  watched_stream* s = watched(stream);
  if (s == nullptr || !s->placed) return;
  if (index < 0) {
    stopTelling(*s);
    return;
  }
  const uint32_t count = underflows.dry_count.load(std::memory_order_relaxed);
  underflows.dry[count % underflow_watch::kept].store(
      play_dry_frame(s->bytes, static_cast<uint64_t>(index)), std::memory_order_relaxed);
  underflows.dry_count.store(count + 1, std::memory_order_release);
}

template <int slot>
void standIn(pa_stream* stream, void* userdata) {
  ranOut(stream);
  plugin_callbacks[slot].load(std::memory_order_acquire)(stream, userdata);
}

constexpr pa_stream_notify_cb_t stand_ins[callback_slots] = {standIn<0>, standIn<1>, standIn<2>,
                                                             standIn<3>};

// Whether `callback` is PulseAudio's ALSA plugin's.
bool fromThePlugin(pa_stream_notify_cb_t callback) {
  Dl_info where;
  return dladdr(reinterpret_cast<void*>(callback), &where) != 0 && where.dli_fname != nullptr &&
         std::strstr(where.dli_fname, "libasound_module_pcm_pulse") != nullptr;
}

// The stand-in that passes on to `callback`, or none where all are taken.
pa_stream_notify_cb_t standInFor(pa_stream_notify_cb_t callback) {
  for (int slot = 0; slot < callback_slots; ++slot) {
    pa_stream_notify_cb_t expected = nullptr;
    if (plugin_callbacks[slot].compare_exchange_strong(expected, callback,
                                                       std::memory_order_acq_rel) ||
        expected == callback)
      return stand_ins[slot];
  }
  return nullptr;
}

void watchStream(pa_stream* stream) {
  const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);
  std::lock_guard<std::mutex> lock(underflows.mutex);
  watched_stream* s = watched(stream);
  if (s == nullptr) {
    s = &underflows.streams[underflows.next];
    underflows.next = (underflows.next + 1) % std::size(underflows.streams);
  }
  *s = watched_stream{};
  s->stream = stream;
  s->generation = underflows.generation.load(std::memory_order_relaxed);
  s->callbacks = underflows.callbacks.load(std::memory_order_acquire);
  s->bytes.first_frame = underflows.handed.load(std::memory_order_acquire);
  s->bytes.frame_bytes = spec != nullptr ? pa_frame_size(spec) : 0;
  s->placed = s->bytes.frame_bytes != 0;
  // What it tells counts once it plays what the callback hands over; until
  // then a stream that one of this PLAY's before it replaced (PortAudio
  // restarting after an underrun) still speaks for it.
  underflows.latest = s;
  if (!s->placed) stopTelling(*s);
}

void wrote(pa_stream* stream, size_t bytes, int64_t offset, pa_seek_mode_t seek) {
  std::lock_guard<std::mutex> lock(underflows.mutex);
  watched_stream* s = watched(stream);
  if (s == nullptr || !s->placed) return;
  if (offset != 0 || seek != PA_SEEK_RELATIVE) {
    stopTelling(*s);
    return;
  }
  // What PortAudio writes before the callback is first called on this
  // stream is its silence.
  if (underflows.callbacks.load(std::memory_order_acquire) == s->callbacks) {
    s->bytes.prefill += bytes;
  } else if (!s->bytes.content) {
    // The stream plays what the callback hands over: it tells from now on.
    s->bytes.content = true;
    if (s == underflows.latest)
      underflows.told_generation.store(s->generation, std::memory_order_release);
  }
}

}  // namespace

void play_underflows_begin() {
  std::lock_guard<std::mutex> lock(underflows.mutex);
  uint32_t next = underflows.generation.load(std::memory_order_relaxed) + 1;
  if (next == 0) next = 1;
  underflows.generation.store(next, std::memory_order_relaxed);
  underflows.told_generation.store(0, std::memory_order_release);
  underflows.latest = nullptr;
  underflows.callbacks.store(0, std::memory_order_relaxed);
  underflows.handed.store(0, std::memory_order_relaxed);
  underflows.dry_count.store(0, std::memory_order_release);
}

void play_underflows_handed(uint64_t frames) {
  underflows.handed.store(frames, std::memory_order_release);
  underflows.callbacks.fetch_add(1, std::memory_order_acq_rel);
}

bool play_underflows_told() {
  const uint32_t told = underflows.told_generation.load(std::memory_order_acquire);
  return told != 0 && told == underflows.generation.load(std::memory_order_acquire);
}

uint32_t play_underflows_since(uint32_t& seen, uint64_t* frames, uint32_t room) {
  const uint32_t count = underflows.dry_count.load(std::memory_order_acquire);
  // The oldest kept may be written over as this reads.
  if (count - seen >= underflow_watch::kept) seen = count - (underflow_watch::kept - 1);
  uint32_t copied = 0;
  for (; seen != count && copied < room; ++seen, ++copied)
    frames[copied] = underflows.dry[seen % underflow_watch::kept].load(std::memory_order_relaxed);
  return copied;
}

// The stand-ins for libpulse's calls. The program exports them, so that
// the plugin, loaded later, calls these; each does what libpulse's does.
extern "C" {

__attribute__((visibility("default"), used)) void pa_stream_set_underflow_callback(
    pa_stream* stream, pa_stream_notify_cb_t callback, void* userdata) {
  static const auto real = realCall<set_underflow_call>("pa_stream_set_underflow_callback");
  if (real == nullptr) return;
  pa_stream_notify_cb_t stand_in = nullptr;
  if (stream != nullptr && callback != nullptr && fromThePlugin(callback))
    stand_in = standInFor(callback);
  if (stand_in == nullptr) {
    real(stream, callback, userdata);
    return;
  }
  watchStream(stream);
  real(stream, stand_in, userdata);
}

__attribute__((visibility("default"), used)) int pa_stream_write(pa_stream* stream,
                                                                 const void* data, size_t bytes,
                                                                 pa_free_cb_t free_data,
                                                                 int64_t offset,
                                                                 pa_seek_mode_t seek) {
  static const auto real = realCall<write_call>("pa_stream_write");
  if (real == nullptr) return -PA_ERR_NOTSUPPORTED;
  const int result = real(stream, data, bytes, free_data, offset, seek);
  if (result == 0) wrote(stream, bytes, offset, seek);
  return result;
}

}  // extern "C"
