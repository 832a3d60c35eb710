// SPDX-License-Identifier: MIT
#include "sound.h"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <tuple>

#include "mounts.h"

// All of ALSA's configuration for a test: the null device, and whatever the
// test's own ~/.asoundrc says. Nothing from the machine's ALSA files, so no
// plugin that happens to be installed is loaded or probed.
static const char alsa_config[] =
    "pcm.null {\n"
    "  type null\n"
    "}\n"
    "@hooks [\n"
    "  {\n"
    "    func load\n"
    "    files [ \"~/.asoundrc\" ]\n"
    "    errors false\n"
    "  }\n"
    "]\n";

static void makeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot make " + path);
}

SoundWorld::SoundWorld() : home(dir.path + "/home"), pulse_server("unix:" + dir.path + "/none") {
  privateSharedMemory();
  makeDirectory(home);
  makeDirectory(dir.path + "/run");
  writeFile(dir.path + "/alsa.conf", alsa_config);
}

std::string pipeWireAlsaConfig(const std::string& plugin, const std::string& socket) {
  return "pcm_type.pipewire {\n  lib \"" + plugin +
         "\"\n}\npcm.!default {\n  type pipewire\n  server \"" + socket + "\"\n}\n";
}

std::string unreportedStageConfig(const std::string& plugin, int milliseconds,
                                  const std::string& slave) {
  return "pcm_type.unreported_stage {\n  lib \"" + plugin +
         "\"\n}\npcm.!default {\n  type plug\n  slave.pcm {\n    type unreported_stage\n    "
         "milliseconds " +
         std::to_string(milliseconds) + "\n    slave.pcm " + slave + "\n  }\n}\n";
}

std::string quantumGraphConfig(const std::string& plugin, const std::string& type, unsigned quantum,
                               int start_ms, uint64_t takes, const std::string& taken,
                               const std::string& starts) {
  return "pcm_type." + type + " {\n  lib \"" + plugin + "\"\n}\npcm.!default {\n  type " + type +
         "\n  quantum " + std::to_string(quantum) + "\n  start_ms " + std::to_string(start_ms) +
         "\n  takes " + std::to_string(takes) + "\n  file \"" + taken + "\"\n  log \"" + starts +
         "\"\n}\n";
}

void SoundWorld::setAsoundrc(const std::string& text) const {
  writeFile(home + "/.asoundrc", text);
}

Environment SoundWorld::environment() const {
  return {{"HOME", home},
          {"XDG_CONFIG_HOME", home + "/.config"},
          {"XDG_RUNTIME_DIR", dir.path + "/run"},
          {"ALSA_CONFIG_PATH", dir.path + "/alsa.conf"},
          {"PULSE_SERVER", pulse_server},
          {"JACK_NO_START_SERVER", "1"},
          {"JACK_DEFAULT_SERVER", "velmora-test-none"}};
}

void SoundWorld::enter() const {
  for (const auto& [name, value] : environment()) setenv(name.c_str(), value.c_str(), 1);
}

// The whole server: a sink on the system clock, so that it takes samples in
// real time as a sound card would, and a socket that lets anyone in.
static std::string pulseAudioScript(const std::string& fifo, const std::string& socket,
                                    const std::vector<std::string>& positions) {
  static const std::map<std::string, std::string> names = {
      {"MONO", "mono"},     {"FL", "front-left"}, {"FR", "front-right"}, {"FC", "front-center"},
      {"LFE", "lfe"},       {"RL", "rear-left"},  {"RR", "rear-right"},  {"SL", "side-left"},
      {"SR", "side-right"}, {"AUX0", "aux0"}};
  std::string map;
  for (const std::string& position : positions)
    map += (map.empty() ? "" : ",") + names.at(position);
  return "load-module module-pipe-sink sink_name=capture file=" + fifo +
         " format=float32le rate=44100 channels=" + std::to_string(positions.size()) +
         " channel_map=" + map +
         " use_system_clock_for_timing=yes\n"
         "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
         socket +
         "\n"
         "set-default-sink capture\n";
}

// A virtual machine, as the processor reports it to the kernel.
static bool onVirtualMachine() {
  const std::string cpus = readFile("/proc/cpuinfo");
  const size_t flags = cpus.find("\nflags");
  return flags != std::string::npos &&
         cpus.substr(flags, cpus.find('\n', flags + 1) - flags).find(" hypervisor") !=
             std::string::npos;
}

// The same for PipeWire: its dummy driver is the system clock, its pipe
// tunnel the sink, its PulseAudio server the socket; WirePlumber links the
// streams to the sink. Its threads are scheduled as a desktop's are (the
// real-time module), where the system allows it. On a virtual machine a
// desktop's PipeWire never runs its graph in periods below 1024 frames
// (its pipewire.conf says so for any machine it finds a hypervisor under),
// since such a machine cannot wake it reliably every few milliseconds. It
// finds one by the firmware's tables, which a container does not show:
// there a 20 ms stream ran the graph in periods of 128 frames, 2.9 ms, and
// on a busy machine the stream ran dry, so the server played silence and
// then skipped the samples that came late.
static std::string pipeWireConfig(const std::string& fifo, const std::string& socket,
                                  const std::vector<std::string>& positions, unsigned quantum) {
  std::string map;
  for (const std::string& position : positions) map += " " + position;
  const std::string q = std::to_string(quantum);
  const std::string quanta = quantum > 0 ? "  default.clock.quantum = " + q +
                                               "\n  default.clock.min-quantum = " + q +
                                               "\n  default.clock.max-quantum = " + q + "\n"
                             : onVirtualMachine() ? "  default.clock.min-quantum = 1024\n"
                                                  : "";
  return "context.properties = {\n"
         "  core.daemon = true\n"
         "  core.name = pipewire-0\n"
         "  default.clock.rate = 44100\n"
         "  default.clock.allowed-rates = [ 44100 ]\n" +
         quanta +
         "}\n"
         "context.spa-libs = {\n"
         "  audio.convert.* = audioconvert/libspa-audioconvert\n"
         "  support.* = support/libspa-support\n"
         "}\n"
         "context.modules = [\n"
         "  { name = libpipewire-module-rt\n"
         "    args = { nice.level = -11 rt.prio = 88 }\n"
         "    flags = [ ifexists nofail ]\n"
         "  }\n"
         "  { name = libpipewire-module-protocol-native }\n"
         "  { name = libpipewire-module-metadata }\n"
         "  { name = libpipewire-module-spa-node-factory }\n"
         "  { name = libpipewire-module-client-node }\n"
         "  { name = libpipewire-module-access }\n"
         "  { name = libpipewire-module-adapter }\n"
         "  { name = libpipewire-module-link-factory }\n"
         "  { name = libpipewire-module-pipe-tunnel\n"
         "    args = {\n"
         "      tunnel.mode = sink\n"
         "      pipe.filename = \"" +
         fifo +
         "\"\n"
         "      audio.format = F32LE\n"
         "      audio.rate = 44100\n"
         "      audio.channels = " +
         std::to_string(positions.size()) +
         "\n"
         "      audio.position = [" +
         map +
         " ]\n"
         "      stream.props = { node.name = capture media.class = Audio/Sink }\n"
         "    }\n"
         "  }\n"
         "  { name = libpipewire-module-protocol-pulse\n"
         "    args = { server.address = [ \"unix:" +
         socket +
         "\" ] }\n"
         "  }\n"
         "]\n"
         "context.objects = [\n"
         "  { factory = metadata args = { metadata.name = default } }\n"
         "  { factory = spa-node-factory\n"
         "    args = {\n"
         "      factory.name = support.node.driver\n"
         "      node.name = Dummy-Driver\n"
         "      node.group = pipewire.dummy\n"
         "      priority.driver = 20000\n"
         "    }\n"
         "  }\n"
         "]\n";
}

SoundServer::SoundServer(Kind kind, const std::vector<std::string>& positions, unsigned quantum)
    : kind_(kind),
      address_("unix:" + dir_.path + "/native"),
      channels_(std::max<size_t>(1, positions.size())) {
  privateSharedMemory();
  const std::string fifo = dir_.path + "/sink";
  if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  // Opened first, so that the sink never waits for a reader.
  const int sink = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (sink < 0 || pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("cannot read the sink");
  reader_ = std::thread([this, sink] { readSink(sink); });
  for (const char* sub : {"/home", "/run", "/state"}) makeDirectory(dir_.path + sub);
  if (kind == pulseaudio)
    startPulseAudio(fifo, positions);
  else
    startPipeWire(fifo, positions, quantum);

  // Ready once it answers with our sink as its default. On a loaded
  // machine WirePlumber now and then never picks PipeWire's default sink
  // (the server answers "@DEFAULT_SINK@" for good): after a few seconds the
  // sink is named the default, and failing that WirePlumber starts again.
  const Environment client = {{"PULSE_SERVER", address_}, {"HOME", dir_.path + "/home"}};
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(30);
  auto next_push = start + std::chrono::seconds(3);
  bool restarted = false;
  for (;;) {
    int status = -1;
    const std::string sink_name = runCommand({"pactl", "get-default-sink"}, &status,
                                             SpawnOptions().with(client).stderrDropped());
    if (status == 0 && sink_name == "capture\n") return;
    const bool alive = std::all_of(daemons_.begin(), daemons_.end(), running);
    const auto now = Clock::now();
    if (!alive || now > deadline) {
      shutDown();
      std::string log = readFile(dir_.path + "/daemons.log");
      if (log.size() > 4000) log = log.substr(log.size() - 4000);
      throw std::runtime_error("the private sound server did not start (" +
                               std::string(alive ? "still running" : "a daemon ended") +
                               "; pactl get-default-sink said \"" + sink_name + "\", status " +
                               std::to_string(status) + "); the daemons wrote:\n" + log);
    }
    if (status == 0 && now > next_push) {
      runCommand({"pactl", "set-default-sink", "capture"}, nullptr,
                 SpawnOptions().with(client).stderrDropped());
      next_push = now + std::chrono::seconds(2);
    }
    if (kind == pipewire && !restarted && now > start + std::chrono::seconds(10)) {
      restartWirePlumber();
      restarted = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Everything the daemons look for in the user's places is in the scratch
// directory, and none of them reaches the desktop's session bus, where they
// would announce themselves, or the system bus: they take real-time
// priority themselves where the system allows it, never from the machine's
// RealtimeKit. `session_bus`, if given, is a session bus of their own.
static Environment daemonEnvironment(const std::string& dir, const std::string& session_bus = "") {
  return {{"HOME", dir + "/home"},
          {"XDG_CONFIG_HOME", dir + "/home/.config"},
          {"XDG_STATE_HOME", dir + "/state"},
          {"XDG_RUNTIME_DIR", dir + "/run"},
          {"PULSE_RUNTIME_PATH", dir + "/run"},
          {"PULSE_STATE_PATH", dir + "/state"},
          {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir + "/no-bus"},
          {"DBUS_SESSION_BUS_ADDRESS",
           session_bus.empty() ? "unix:path=" + dir + "/no-bus" : session_bus}};
}

// Real-time priority and a high one, as a desktop's PulseAudio asks for:
// a server that the machine's other work can hold up inserts silence that
// no client could have prevented.
void SoundServer::startPulseAudio(const std::string& fifo,
                                  const std::vector<std::string>& positions) {
  writeFile(dir_.path + "/server.pa", pulseAudioScript(fifo, dir_.path + "/native", positions));
  daemons_.push_back(spawn(
      {"pulseaudio", "-n", "-F", dir_.path + "/server.pa", "--daemonize=no", "--exit-idle-time=-1",
       "--use-pid-file=no", "--realtime=yes", "--high-priority=yes", "--log-target=stderr"},
      SpawnOptions()
          .with(daemonEnvironment(dir_.path))
          .stdoutInherited()
          .stderrTo(dir_.path + "/daemons.log")));
}

void SoundServer::startPipeWire(const std::string& fifo, const std::vector<std::string>& positions,
                                unsigned quantum) {
  writeFile(dir_.path + "/pipewire.conf",
            pipeWireConfig(fifo, dir_.path + "/native", positions, quantum));
  // No Bluetooth: WirePlumber 0.4 (Debian 12) watches logind's seats for it
  // and ends at once where there are none to watch (a root or container
  // without systemd). Its later versions read other files, and do without.
  std::string config = dir_.path + "/home/.config";
  for (const char* sub : {"", "/wireplumber", "/wireplumber/bluetooth.lua.d"})
    makeDirectory(config + sub);
  writeFile(config + "/wireplumber/bluetooth.lua.d/80-no-bluetooth.lua",
            "bluez_monitor.enabled = false\n");
  // WirePlumber needs a session bus: one of its own.
  const std::string bus = "unix:path=" + dir_.path + "/bus";
  const SpawnOptions daemon = SpawnOptions()
                                  .with(daemonEnvironment(dir_.path, bus))
                                  .stdoutInherited()
                                  .stderrTo(dir_.path + "/daemons.log");
  daemons_.push_back(
      spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus}, daemon));
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (access((dir_.path + "/bus").c_str(), F_OK) != 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  server_ = daemons_.size();
  daemons_.push_back(spawn({"pipewire", "-c", dir_.path + "/pipewire.conf"}, daemon));
  while (access((dir_.path + "/run/pipewire-0").c_str(), F_OK) != 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  wireplumber_options_ = daemon;
  daemons_.push_back(spawn({"wireplumber"}, daemon));
}

void SoundServer::restartWirePlumber() {
  Child& wireplumber = daemons_.back();
  endDaemon(wireplumber);
  wireplumber = spawn({"wireplumber"}, wireplumber_options_);
}

SoundServer::~SoundServer() { shutDown(); }

void SoundServer::shutDown() {
  if (!daemons_.empty()) thaw();  // a stopped daemon would not hear that it is to end
  for (auto daemon = daemons_.rbegin(); daemon != daemons_.rend(); ++daemon) endDaemon(*daemon);
  if (reader_.joinable() || other_reader_.joinable()) {
    const char stop = 1;
    (void)!write(stop_[1], &stop, 1);
    if (reader_.joinable()) reader_.join();
    if (other_reader_.joinable()) other_reader_.join();
  }
  for (int& fd : stop_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

// Reads the FIFO `fifo` until told to stop, handing each piece to `take`.
void SoundServer::pump(int fifo, const std::function<void(const std::string&, size_t)>& take) {
  std::string chunk(1 << 16, '\0');
  for (;;) {
    pollfd ready[2] = {{fifo, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(ready, 2, 1000) < 0 && errno != EINTR) break;
    if (ready[1].revents != 0) break;
    if ((ready[0].revents & POLLIN) == 0) {
      // With no writer left the FIFO reports a hang-up until one comes back.
      if (ready[0].revents != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const ssize_t n = read(fifo, chunk.data(), chunk.size());
    if (n > 0) take(chunk, static_cast<size_t>(n));
  }
  close(fifo);
}

void SoundServer::readSink(int fifo) {
  pump(fifo, [this](const std::string& chunk, size_t n) {
    const bool sound = std::any_of(chunk.begin(), chunk.begin() + static_cast<long>(n),
                                   [](char c) { return c != 0; });
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    capture_.append(chunk, 0, std::min(n, capture_limit - capture_.size()));
    if (arrivals_.size() < capture_limit / 4096) arrivals_.push_back({capture_.size(), now});
    arrived_ += n;
    last_read_ = now;
    if (sound) {
      if (first_sound_ == Clock::time_point{}) first_sound_ = now;
      last_sound_ = now;
    }
  });
}

void SoundServer::readOther(int fifo) {
  pump(fifo, [this](const std::string& chunk, size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    other_capture_.append(chunk, 0, std::min(n, capture_limit - other_capture_.size()));
  });
}

bool SoundServer::pactl(const std::vector<std::string>& args, std::string* output) const {
  std::vector<std::string> argv = {"pactl", "-s", address_};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = -1;
  const std::string said =
      runCommand(argv, &status,
                 SpawnOptions()
                     .with({{"HOME", dir_.path + "/home"}, {"PULSE_SERVER", address_}})
                     .stderrDropped());
  if (output != nullptr) *output = said;
  return status == 0;
}

bool SoundServer::addOtherSink() {
  const std::string fifo = dir_.path + "/other";
  if (other_reader_.joinable() || mkfifo(fifo.c_str(), 0600) != 0) return false;
  const int sink = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (sink < 0) return false;
  other_reader_ = std::thread([this, sink] { readOther(sink); });
  return pactl({"load-module", "module-pipe-sink", "sink_name=other", "file=" + fifo,
                "format=float32le", "rate=44100", "channels=1", "channel_map=mono",
                "use_system_clock_for_timing=yes"});
}

std::string SoundServer::capturedByOther() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return other_capture_;
}

std::string SoundServer::captured() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return capture_;
}

std::vector<SoundServer::arrival> SoundServer::arrivals() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return arrivals_;
}

std::chrono::milliseconds SoundServer::longestPauseInSound(size_t* at_frame) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto holdsSound = [&](size_t begin, size_t end) {
    return std::any_of(capture_.begin() + static_cast<long>(begin),
                       capture_.begin() + static_cast<long>(end), [](char c) { return c != 0; });
  };
  std::chrono::milliseconds longest{0};
  size_t begin = 0;
  bool sounded = false;  // some piece before held sound
  for (size_t i = 0; i < arrivals_.size(); ++i) {
    const size_t end = arrivals_[i].end;
    const bool sound = end > begin && holdsSound(begin, end);
    if (sound && sounded && i > 0) {
      const size_t before = i > 1 ? arrivals_[i - 2].end : 0;
      const auto lasts = std::chrono::microseconds(
          static_cast<int64_t>(static_cast<double>(arrivals_[i - 1].end - before) / sizeof(float) /
                               static_cast<double>(channels_) / 44100 * 1e6));
      const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(
          arrivals_[i].at - arrivals_[i - 1].at - lasts);
      if (pause > longest) {
        longest = pause;
        if (at_frame != nullptr) *at_frame = begin / sizeof(float);
      }
    }
    sounded = sounded || sound;
    begin = end;
  }
  return longest;
}

bool SoundServer::settle(std::chrono::milliseconds period) {
  const auto bytes_per_ms = 44100 * sizeof(float) / 1000;
  const auto start = Clock::now();
  size_t wanted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted = arrived_ + static_cast<size_t>(period.count()) * bytes_per_ms;
  }
  const auto deadline = start + 3 * period + std::chrono::seconds(2);
  for (auto now = start; now < deadline; now = Clock::now()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A sink that goes quiet once nothing plays (PipeWire's does) has
      // delivered all it had.
      if (arrived_ >= wanted || (now - start >= period && now - last_read_ >= period)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

SoundServer::Clock::time_point SoundServer::firstSound() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return first_sound_;
}

SoundServer::Clock::time_point SoundServer::lastSound() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_sound_;
}

void SoundServer::forgetSound() {
  std::lock_guard<std::mutex> lock(mutex_);
  first_sound_ = last_sound_ = Clock::time_point{};
}

void SoundServer::kill() { killChild(daemons_[server_]); }

// Never kill(-1, ...): that would reach every process.
static void signalDaemon(const Child& daemon, int signal) {
  if (daemon.pid > 0) ::kill(daemon.pid, signal);
}

void SoundServer::freeze() { signalDaemon(daemons_[server_], SIGSTOP); }

void SoundServer::thaw() { signalDaemon(daemons_[server_], SIGCONT); }

void SoundServer::signal(int signal) { signalDaemon(daemons_[server_], signal); }

std::string SoundServer::report() const {
  std::string text = "the private sound server's daemons:";
  for (const Child& daemon : daemons_) {
    text += "\n  pid " + std::to_string(daemon.pid) + ": ";
    siginfo_t info{};
    if (daemon.pid <= 0)
      text += "ended";
    else if (waitid(P_PID, static_cast<id_t>(daemon.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
      text += "unknown";
    else if (info.si_pid == 0)
      text += "running";
    else if (info.si_code == CLD_EXITED)
      text += "exited with " + std::to_string(info.si_status);
    else
      text += "ended by signal " + std::to_string(info.si_status) + " (" +
              strsignal(info.si_status) + "), which the test did not send";
  }
  std::string log = readFile(dir_.path + "/daemons.log");
  if (log.size() > 3000) log = log.substr(log.size() - 3000);
  return text + "\nthe end of what they wrote:\n" + log;
}

// The kernel's core_pattern, without its newline.
static std::string corePattern() {
  std::string pattern = readFile("/proc/sys/kernel/core_pattern");
  while (!pattern.empty() && pattern.back() == '\n') pattern.pop_back();
  return pattern;
}

// The core that process `pid` left where core_pattern puts it, if that is
// a path (%p is the pid, %% a percent sign, any other field matches
// anything); empty if there is none.
static std::string coreOf(pid_t pid) {
  const std::string pattern = corePattern();
  if (pattern.empty() || pattern[0] != '/') return "";
  std::string wanted;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      wanted += pattern[i];
      continue;
    }
    const char field = pattern[++i];
    wanted += field == 'p' ? std::to_string(pid) : field == '%' ? "%" : "*";
  }
  glob_t found{};
  std::string core;
  if (glob(wanted.c_str(), 0, nullptr, &found) == 0 && found.gl_pathc > 0) core = found.gl_pathv[0];
  globfree(&found);
  return core;
}

// Whether `daemon` died of a signal of its own (kill() and the shutdown reap
// what they end: a daemon that is still ours to reap and ended by a signal
// ended by one the test did not send), and which, in `info`.
static bool diedOfItsOwn(const Child& daemon, siginfo_t* info) {
  *info = siginfo_t{};
  return daemon.pid > 0 &&
         waitid(P_PID, static_cast<id_t>(daemon.pid), info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info->si_pid != 0 && (info->si_code == CLD_KILLED || info->si_code == CLD_DUMPED);
}

int SoundServer::crashSignal() const {
  siginfo_t info{};
  for (const Child& daemon : daemons_)
    if (diedOfItsOwn(daemon, &info)) return info.si_status;
  return 0;
}

std::string SoundServer::version() const {
  int status = -1;
  // PipeWire: "Linked with libpipewire 0.3.65"; PulseAudio: "pulseaudio 16.1".
  const std::string said = runCommand({kind_ == pipewire ? "pipewire" : "pulseaudio", "--version"},
                                      &status, SpawnOptions().stderrDropped());
  const size_t end = said.find_last_of("0123456789");
  if (end == std::string::npos) return "";
  const size_t begin = said.find_last_not_of("0123456789.", end);
  return said.substr(begin == std::string::npos ? 0 : begin + 1, end - begin);
}

bool knownServerCrash(SoundServer::Kind kind, const std::string& version, int signal) {
  unsigned major = 0, minor = 0, micro = 0;
  if (kind != SoundServer::pipewire || signal != SIGSEGV ||
      std::sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &micro) != 3)
    return false;
  return std::make_tuple(major, minor, micro) < std::make_tuple(0u, 3u, 72u);
}

std::string SoundServer::crash() const {
  std::string text;
  for (const Child& daemon : daemons_) {
    siginfo_t info{};
    if (!diedOfItsOwn(daemon, &info)) continue;
    // A zombie keeps its name.
    std::string name = readFile("/proc/" + std::to_string(daemon.pid) + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    text += "the sound server's own crash, not PLAY's: " + name + " (pid " +
            std::to_string(daemon.pid) + ") died of signal " + std::to_string(info.si_status) +
            " (" + strsignal(info.si_status) + "), which the test did not send\n";
    const std::string core = coreOf(daemon.pid);
    if (core.empty()) {
      rlimit limit{};
      getrlimit(RLIMIT_CORE, &limit);
      text += "  no core of it was found (core size limit " +
              (limit.rlim_cur == RLIM_INFINITY ? std::string("unlimited")
                                               : std::to_string(limit.rlim_cur)) +
              ", core_pattern " + corePattern() + ")\n";
      continue;
    }
    text += "  its core: " + core + "\n";
    int status = -1;
    const std::string gdb = runCommand({"sh", "-c", "command -v gdb"}, &status);
    const std::string program = runCommand({"sh", "-c", "command -v \"$0\"", name}, &status);
    if (gdb.empty() || program.empty()) continue;
    const std::string trace =
        runCommand({"timeout", "60", "gdb", "-nx", "-batch", "-ex", "thread apply all bt 24",
                    program.substr(0, program.find('\n')), core},
                   &status, SpawnOptions().stderrDropped());
    // The frames, without gdb's chatter.
    size_t at = 0;
    while (at < trace.size()) {
      const size_t end = std::min(trace.find('\n', at), trace.size());
      const std::string line = trace.substr(at, end - at);
      if (line.rfind("Thread ", 0) == 0 || line.rfind("#", 0) == 0 ||
          line.rfind("Program terminated", 0) == 0)
        text += "  " + line + "\n";
      at = end + 1;
    }
  }
  return text;
}

NamedListener::NamedListener(const std::string& path, const char* name, const char* handed_to) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  pid_ = fork();
  if (pid_ == 0) {
    // Only calls that are safe in the child of a process with threads.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_NAME, name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 8) != 0)
      _exit(1);
    if (handed_to != nullptr && fork() == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      prctl(PR_SET_NAME, handed_to);
      if (write(ready[1], "", 1) != 1) _exit(1);
      for (;;) pause();
    }
    if (handed_to == nullptr && write(ready[1], "", 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char byte;
  const bool up = pid_ > 0 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (!up) {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    throw std::runtime_error("the listener did not start");
  }
}

NamedListener::~NamedListener() {
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}
