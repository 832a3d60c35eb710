// SPDX-License-Identifier: MIT
// An ALSA plugin for the tests: a device that takes samples as PipeWire's
// graph takes them from a stream of its own ALSA plugin whose quantum the
// user set long. Each cycle of the graph (a quantum's time, on the system
// clock) takes a whole quantum from the stream's buffer, and only once the
// buffer holds that many frames: from a buffer shorter than the quantum it
// never takes a sample. The graph may start its cycles late, and may stop
// for good once it has taken so many frames. Under the type of PipeWire's
// own plugin, PLAY takes it for that route; under a type of its own it is
// any device that plays in real time:
//
//   pcm_type.pipewire { lib "/path/to/libvelmora_quantum_graph.so" }
//   pcm.!default {
//     type pipewire      # or quantum_graph, with pcm_type.quantum_graph
//     quantum 16384      # frames a cycle
//     start_ms 0         # the first cycle this long after the stream starts
//     takes 0            # frames it takes of a stream before it stops (0: no end)
//     file "/path"       # every frame it takes, as raw floats, appended
//     log "/path"        # a line for each stream started (see below)
//   }
//
// Each stream started adds "start BUFFER PERIOD NANOSECONDS" to the log:
// its buffer and period in frames, and when (CLOCK_MONOTONIC). Float
// samples alone, interleaved.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct graph {
  snd_pcm_ioplug_t io;
  // As configured.
  uint64_t quantum = 0;
  long start_ms = 0;
  uint64_t takes = 0;
  int file = -1;
  int log = -1;
  int wake = -1;  // readable while the application may write a period

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<float> ring;  // the stream's buffer, a frame per slot
  uint64_t written = 0;     // frames the application has handed over
  uint64_t consumed = 0;    // frames the graph has taken
  uint64_t boundary = 0;    // where ALSA's positions wrap
  uint64_t avail_min = 1;   // frames of room that wake the application
  bool signalled = false;   // `wake` is readable
  bool running = false;     // the graph's thread is to go on
  std::thread cycles;
};

float* sampleAt(const snd_pcm_channel_area_t& area, snd_pcm_uframes_t frame) {
  return reinterpret_cast<float*>(static_cast<char*>(area.addr) +
                                  (area.first + area.step * frame) / 8);
}

uint64_t bufferFrames(const graph& g) { return g.io.buffer_size; }

// With the lock held: `wake` readable exactly while there is room for the
// application's next period.
void updateWake(graph& g) {
  const bool room = bufferFrames(g) - (g.written - g.consumed) >= g.avail_min;
  if (room && !g.signalled) {
    const uint64_t one = 1;
    if (write(g.wake, &one, sizeof one) == sizeof one) g.signalled = true;
  } else if (!room && g.signalled) {
    uint64_t count;
    if (read(g.wake, &count, sizeof count) == sizeof count) g.signalled = false;
  }
}

void runCycles(graph* g) {
  const unsigned channels = g->io.channels;
  const auto cycle = std::chrono::nanoseconds(
      static_cast<int64_t>(static_cast<double>(g->quantum) * 1e9 / g->io.rate));
  auto next = Clock::now() + std::chrono::milliseconds(g->start_ms);
  std::vector<float> taken;
  std::unique_lock<std::mutex> lock(g->mutex);
  for (;;) {
    if (g->changed.wait_until(lock, next, [g] { return !g->running; })) return;
    next += cycle;
    uint64_t wanted = g->quantum;
    if (g->takes != 0) wanted = std::min(wanted, g->takes - std::min(g->takes, g->consumed));
    if (wanted == 0 || g->written - g->consumed < wanted) continue;
    const uint64_t frames = bufferFrames(*g);
    taken.resize(wanted * channels);
    for (uint64_t i = 0; i < wanted; ++i)
      std::memcpy(&taken[i * channels], &g->ring[((g->consumed + i) % frames) * channels],
                  channels * sizeof(float));
    g->consumed += wanted;
    updateWake(*g);
    lock.unlock();
    if (g->file >= 0) {
      const size_t bytes = taken.size() * sizeof(float);
      (void)!write(g->file, taken.data(), bytes);
    }
    lock.lock();
  }
}

void stopCycles(graph& g) {
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    g.running = false;
    g.changed.notify_all();
  }
  if (g.cycles.joinable()) g.cycles.join();
}

int start(snd_pcm_ioplug_t* io) {
  auto* g = static_cast<graph*>(io->private_data);
  stopCycles(*g);
  if (g->log >= 0) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::string line = "start " + std::to_string(io->buffer_size) + " " +
                             std::to_string(io->period_size) + " " +
                             std::to_string(int64_t{now.tv_sec} * 1000000000 + now.tv_nsec) + "\n";
    (void)!write(g->log, line.data(), line.size());
  }
  std::lock_guard<std::mutex> lock(g->mutex);
  g->running = true;
  try {
    g->cycles = std::thread(runCycles, g);
  } catch (...) {
    g->running = false;
    return -ENOMEM;
  }
  return 0;
}

int stop(snd_pcm_ioplug_t* io) {
  stopCycles(*static_cast<graph*>(io->private_data));
  return 0;
}

snd_pcm_sframes_t pointer(snd_pcm_ioplug_t* io) {
  auto* g = static_cast<graph*>(io->private_data);
  std::lock_guard<std::mutex> lock(g->mutex);
  return static_cast<snd_pcm_sframes_t>(g->consumed %
                                        (g->boundary != 0 ? g->boundary : bufferFrames(*g)));
}

snd_pcm_sframes_t transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                           snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  auto* g = static_cast<graph*>(io->private_data);
  std::lock_guard<std::mutex> lock(g->mutex);
  const uint64_t frames = bufferFrames(*g);
  const unsigned channels = io->channels;
  for (snd_pcm_uframes_t i = 0; i < size; ++i)
    for (unsigned c = 0; c < channels; ++c)
      g->ring[((g->written + i) % frames) * channels + c] = *sampleAt(areas[c], offset + i);
  g->written += size;
  updateWake(*g);
  return static_cast<snd_pcm_sframes_t>(size);
}

int prepare(snd_pcm_ioplug_t* io) {
  auto* g = static_cast<graph*>(io->private_data);
  stopCycles(*g);
  std::lock_guard<std::mutex> lock(g->mutex);
  try {
    g->ring.assign(io->buffer_size * io->channels, 0.0f);
  } catch (...) {
    return -ENOMEM;
  }
  g->written = g->consumed = 0;
  updateWake(*g);
  return 0;
}

int swParams(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
  auto* g = static_cast<graph*>(io->private_data);
  snd_pcm_uframes_t boundary = 0, avail_min = 1;
  snd_pcm_sw_params_get_boundary(params, &boundary);
  snd_pcm_sw_params_get_avail_min(params, &avail_min);
  std::lock_guard<std::mutex> lock(g->mutex);
  g->boundary = boundary;
  g->avail_min = avail_min > 0 ? avail_min : 1;
  return 0;
}

int pollRevents(snd_pcm_ioplug_t* io, struct pollfd*, unsigned int, unsigned short* revents) {
  auto* g = static_cast<graph*>(io->private_data);
  std::lock_guard<std::mutex> lock(g->mutex);
  updateWake(*g);
  *revents = g->signalled ? POLLOUT : 0;
  return 0;
}

int closeGraph(snd_pcm_ioplug_t* io) {
  auto* g = static_cast<graph*>(io->private_data);
  stopCycles(*g);
  for (const int fd : {g->file, g->log, g->wake})
    if (fd >= 0) close(fd);
  delete g;
  return 0;
}

snd_pcm_ioplug_callback_t callbacksOf() {
  snd_pcm_ioplug_callback_t callbacks{};
  callbacks.start = start;
  callbacks.stop = stop;
  callbacks.pointer = pointer;
  callbacks.transfer = transfer;
  callbacks.prepare = prepare;
  callbacks.sw_params = swParams;
  callbacks.poll_revents = pollRevents;
  callbacks.close = closeGraph;
  return callbacks;
}
const snd_pcm_ioplug_callback_t callbacks = callbacksOf();

int constrain(snd_pcm_ioplug_t* io) {
  static const unsigned accesses[] = {SND_PCM_ACCESS_RW_INTERLEAVED,
                                      SND_PCM_ACCESS_MMAP_INTERLEAVED};
  static const unsigned formats[] = {SND_PCM_FORMAT_FLOAT_LE};
  int error;
  if ((error = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, accesses)) < 0 ||
      (error = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
      (error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 8)) < 0 ||
      (error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 1000, 384000)) < 0 ||
      (error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20)) <
          0 ||
      (error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0 ||
      (error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 256, 8 << 20)) <
          0)
    return error;
  return 0;
}

// The file a string entry names, opened to be appended to; -1 if none.
int openFile(snd_config_t* entry) {
  const char* path = nullptr;
  if (snd_config_get_string(entry, &path) < 0) return -1;
  return open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(pipewire) {
  (void)root;
  if (stream != SND_PCM_STREAM_PLAYBACK) return -EINVAL;
  auto* g = new graph{};
  const auto fail = [g](int error) {
    for (const int fd : {g->file, g->log, g->wake})
      if (fd >= 0) close(fd);
    delete g;
    return error;
  };
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* entry = snd_config_iterator_entry(i);
    const char* id;
    long value = 0;
    if (snd_config_get_id(entry, &id) < 0) continue;
    if (std::strcmp(id, "comment") == 0 || std::strcmp(id, "type") == 0 ||
        std::strcmp(id, "hint") == 0)
      continue;
    const bool number = snd_config_get_integer(entry, &value) == 0 && value >= 0;
    bool understood = true;
    if (std::strcmp(id, "quantum") == 0 && number)
      g->quantum = static_cast<uint64_t>(value);
    else if (std::strcmp(id, "start_ms") == 0 && number)
      g->start_ms = value;
    else if (std::strcmp(id, "takes") == 0 && number)
      g->takes = static_cast<uint64_t>(value);
    else if (std::strcmp(id, "file") == 0)
      understood = (g->file = openFile(entry)) >= 0;
    else if (std::strcmp(id, "log") == 0)
      understood = (g->log = openFile(entry)) >= 0;
    else
      understood = false;
    if (!understood) {
      SNDERR("quantum_graph: unknown or malformed field %s", id);
      return fail(-EINVAL);
    }
  }
  if (g->quantum == 0) {
    SNDERR("quantum_graph: needs a quantum");
    return fail(-EINVAL);
  }
  g->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (g->wake < 0) return fail(-errno);

  g->io.version = SND_PCM_IOPLUG_VERSION;
  g->io.name = "velmora tests' quantum graph";
  g->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
  g->io.poll_fd = g->wake;
  g->io.poll_events = POLLIN;
  g->io.mmap_rw = 0;
  g->io.callback = &callbacks;
  g->io.private_data = g;
  int error = snd_pcm_ioplug_create(&g->io, name, stream, mode);
  if (error < 0) return fail(error);
  if ((error = constrain(&g->io)) < 0) {
    snd_pcm_ioplug_delete(&g->io);
    return error;
  }
  *pcmp = g->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(pipewire)

SND_PCM_PLUGIN_DEFINE_FUNC(quantum_graph) {
  return _snd_pcm_pipewire_open(pcmp, name, root, conf, stream, mode);
}

SND_PCM_PLUGIN_SYMBOL(quantum_graph)

}  // extern "C"
