// SPDX-License-Identifier: MIT
// A sound world of a test's own, so that nothing installed or running on the
// machine changes what a test hears: its own ALSA configuration, HOME,
// XDG_RUNTIME_DIR and PulseAudio address, and where a test wants one, a
// sound server of its own that plays in real time into a capture: PulseAudio,
// or PipeWire with WirePlumber and a session bus of their own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

// ALSA sees only the null device and the .asoundrc in `home`; PulseAudio
// clients reach only `pulse_server` (by default a socket nobody listens
// on); JACK starts no server. As root, the thread that makes the first
// world and all it starts get a /dev/shm of their own
// (privateSharedMemory()), where libjack keeps its database.
struct SoundWorld {
  SoundWorld();
  void setAsoundrc(const std::string& text) const;
  Environment environment() const;
  // For code under test in this process.
  void enter() const;

  TempDir dir;
  std::string home;
  std::string pulse_server;
};

// An .asoundrc whose default device is the PulseAudio server.
constexpr const char* pulse_config =
    "pcm.!default {\n  type pulse\n}\nctl.!default {\n  type pulse\n}\n";

// An .asoundrc whose default device is a PipeWire server reached at
// `socket` through PipeWire's own ALSA plugin, the module at `plugin`.
std::string pipeWireAlsaConfig(const std::string& plugin, const std::string& socket);

// An .asoundrc whose default device is `slave` (an ALSA PCM definition of
// a device that takes mmap access, such as ALSA's file device) behind a
// stage that holds every sample
// `milliseconds` and that the reported delay leaves out, as a codec's or a
// USB device's own buffering can be: the tests' plugin, the module at
// `plugin` (support/unreported_stage.cpp). What the stage holds when the
// stream is dropped never reaches the slave.
std::string unreportedStageConfig(const std::string& plugin, int milliseconds,
                                  const std::string& slave);

// An .asoundrc whose default device is the tests' own plugin, the module at
// `plugin` (support/quantum_graph.cpp), under the type `type`: "pipewire",
// that of PipeWire's own ALSA plugin, or "quantum_graph", its own. A graph
// that takes `quantum` frames a cycle, and only once the stream's buffer
// holds that many; whose first cycle comes `start_ms` after the stream
// starts; which stops for good once it has taken `takes` frames (0: never).
// Every frame it takes is appended to `taken`, and a line for every stream
// started on it to `starts`.
std::string quantumGraphConfig(const std::string& plugin, const std::string& type, unsigned quantum,
                               int start_ms, uint64_t takes, const std::string& taken,
                               const std::string& starts);

// A sound server of a test's own, in a scratch directory, speaking
// PulseAudio's protocol as a desktop's does: PulseAudio itself, or PipeWire
// with its PulseAudio server and WirePlumber (on a D-Bus of its own). One
// sink, float32le at 44,100 Hz on the system clock, mono or with the
// channel positions given (PipeWire's names: FL FR FC LFE RL RR SL SR
// AUX0), written to a FIFO that this reads. What the sink plays is kept,
// up to `capture_limit` bytes. The daemons see the /dev/shm of the test's
// sound world, made here if no world was made before.
class SoundServer {
 public:
  enum Kind { pulseaudio, pipewire };
  static constexpr size_t capture_limit = 64u << 20;
  using Clock = std::chrono::steady_clock;

  // `quantum`: the frames PipeWire's graph takes each cycle, as a user may
  // set it (0: as a desktop's runs).
  explicit SoundServer(Kind kind = pulseaudio, const std::vector<std::string>& positions = {"MONO"},
                       unsigned quantum = 0);
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // For PULSE_SERVER.
  const std::string& address() const { return address_; }
  // PipeWire's own socket, for its ALSA plugin (PipeWire only).
  std::string pipeWireSocket() const { return dir_.path + "/run/pipewire-0"; }
  // Everything the sink has played so far, as raw float32le.
  std::string captured() const;
  // When each piece of it arrived: its end (bytes into the capture) and
  // the moment. A sink that stops playing for a while (a server held up,
  // suspended) sends nothing meanwhile, though no sample is missing.
  struct arrival {
    size_t end;
    Clock::time_point at;
  };
  std::vector<arrival> arrivals() const;
  // The longest wait between two pieces that both hold sound, beyond what
  // the first of them lasts, and the frame where the later one begins:
  // silence heard, where a sink on the system clock delivers each piece as
  // the one before it has played.
  std::chrono::milliseconds longestPauseInSound(size_t* at_frame = nullptr) const;
  // Waits while the sink plays `period` more, or until it has been quiet
  // for that long, so that all it played before has arrived.
  bool settle(std::chrono::milliseconds period);
  // When the first and the last sample that is not silence arrived since
  // the last forgetSound(); Clock::time_point{} if none has.
  Clock::time_point firstSound() const;
  Clock::time_point lastSound() const;
  void forgetSound();
  // Adds a second mono sink, "other", as a pipe on the system clock too
  // (through the server's own module-pipe-sink, PipeWire's included), and
  // keeps what it plays apart from the first one's. True once it is there.
  bool addOtherSink();
  std::string capturedByOther() const;
  // Asks the server, through pactl, to do what a user's mixer would: with
  // the sink's or module's name or index as pactl takes them.
  bool pactl(const std::vector<std::string>& args, std::string* output = nullptr) const;
  // Ends the server as a crash would.
  void kill();
  // Stops the server in its tracks, as one that hangs, and lets it go on.
  void freeze();
  void thaw();
  // Sends the server's daemon `signal` as something outside the test would
  // (a crash, the kernel's out-of-memory killer), leaving it unreaped.
  void signal(int signal);
  // Whether each daemon still runs, or how it ended, and the end of what
  // they wrote: for a test that failed.
  std::string report() const;
  // Empty while every daemon runs or ended as the test had it end (kill(),
  // the shutdown); otherwise which daemon died of a signal the test never
  // sent, with the backtrace of its core where gdb and the core are there:
  // the server's own crash, whatever PLAY did or said.
  std::string crash() const;
  // The signal that the first daemon to die of one the test did not send
  // died of; 0 while none has.
  int crashSignal() const;
  Kind kind() const { return kind_; }
  // The server's version as its program gives it ("0.3.65", "16.1").
  std::string version() const;

 private:
  void startPulseAudio(const std::string& fifo, const std::vector<std::string>& positions);
  void startPipeWire(const std::string& fifo, const std::vector<std::string>& positions,
                     unsigned quantum);
  void restartWirePlumber();
  void pump(int fifo, const std::function<void(const std::string&, size_t)>& take);
  void readSink(int fifo);
  void readOther(int fifo);
  void shutDown();

  Kind kind_;
  TempDir dir_;
  std::string address_;
  std::vector<Child> daemons_;  // in the order they started
  SpawnOptions wireplumber_options_;
  size_t server_ = 0;       // the one that plays
  size_t channels_ = 1;     // the sink's
  int stop_[2] = {-1, -1};  // written to end the reader
  std::thread reader_;
  std::thread other_reader_;
  std::string other_capture_;
  mutable std::mutex mutex_;
  std::string capture_;
  std::vector<arrival> arrivals_;
  size_t arrived_ = 0;  // bytes, including any past the limit
  Clock::time_point last_read_;
  Clock::time_point first_sound_, last_sound_;
};

// Whether a server's crash is one its version is known for, whatever the
// client did: PipeWire before 0.3.72 could die of SIGSEGV where any client
// deleted a stream that was playing (its stream's callbacks cleared while
// its data thread called them; mended in 0.3.72, "stream: remove and
// check callbacks safely").
bool knownServerCrash(SoundServer::Kind kind, const std::string& version, int signal);

// A process that listens at the local socket `path` as a sound server
// does, under the name `name`; or, as systemd does, makes the socket and
// hands it to a child named `handed_to` that serves it. Both end with this.
class NamedListener {
 public:
  NamedListener(const std::string& path, const char* name, const char* handed_to = nullptr);
  ~NamedListener();
  NamedListener(const NamedListener&) = delete;
  NamedListener& operator=(const NamedListener&) = delete;

 private:
  pid_t pid_ = -1;
};
