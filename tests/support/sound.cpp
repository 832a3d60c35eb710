#include "sound.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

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
  makeDirectory(home);
  makeDirectory(dir.path + "/run");
  writeFile(dir.path + "/alsa.conf", alsa_config);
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
static std::string serverScript(const std::string& fifo, const std::string& socket) {
  return "load-module module-pipe-sink sink_name=capture file=" + fifo +
         " format=float32le rate=44100 channels=1 use_system_clock_for_timing=yes\n"
         "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
         socket +
         "\n"
         "set-default-sink capture\n";
}

PulseServer::PulseServer() : address_("unix:" + dir_.path + "/native") {
  const std::string fifo = dir_.path + "/sink";
  if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  // Opened first, so that the sink never waits for a reader.
  const int sink = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (sink < 0 || pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("cannot read the sink");
  writeFile(dir_.path + "/server.pa", serverScript(fifo, dir_.path + "/native"));
  for (const char* sub : {"/home", "/run", "/state"}) makeDirectory(dir_.path + sub);

  const Environment environment = {
      {"HOME", dir_.path + "/home"},
      {"XDG_CONFIG_HOME", dir_.path + "/home/.config"},
      {"XDG_RUNTIME_DIR", dir_.path + "/run"},
      {"PULSE_RUNTIME_PATH", dir_.path + "/run"},
      {"PULSE_STATE_PATH", dir_.path + "/state"},
      // Not the desktop's session bus, where it would announce itself.
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_.path + "/no-bus"}};
  daemon_ = spawn(
      {"pulseaudio", "-n", "-F", dir_.path + "/server.pa", "--daemonize=no", "--exit-idle-time=-1",
       "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--log-target=stderr"},
      {"", environment, false, true});
  reader_ = std::thread([this, sink] { readSink(sink); });

  const Environment client = {{"PULSE_SERVER", address_}, {"HOME", dir_.path + "/home"}};
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    int status = -1;
    runCommand({"pactl", "info"}, &status, {"", client, true, true});
    if (status == 0) return;
    if (!running(daemon_) || Clock::now() > deadline) {
      shutDown();
      throw std::runtime_error("the private PulseAudio server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

PulseServer::~PulseServer() { shutDown(); }

void PulseServer::shutDown() {
  if (daemon_.pid > 0) {
    ::kill(daemon_.pid, SIGTERM);
    if (waitFor(daemon_, std::chrono::seconds(5)) == -1) killChild(daemon_);
  }
  if (reader_.joinable()) {
    const char stop = 1;
    (void)!write(stop_[1], &stop, 1);
    reader_.join();
  }
  for (int& fd : stop_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void PulseServer::readSink(int fifo) {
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
    if (n <= 0) continue;
    const bool sound = std::any_of(chunk.begin(), chunk.begin() + n, [](char c) { return c != 0; });
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    capture_.append(chunk, 0, std::min(static_cast<size_t>(n), capture_limit - capture_.size()));
    arrived_ += static_cast<size_t>(n);
    if (sound) {
      if (first_sound_ == Clock::time_point{}) first_sound_ = now;
      last_sound_ = now;
    }
  }
  close(fifo);
}

std::string PulseServer::captured() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return capture_;
}

bool PulseServer::settle(std::chrono::milliseconds period) {
  const auto bytes_per_ms = 44100 * sizeof(float) / 1000;
  size_t wanted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted = arrived_ + static_cast<size_t>(period.count()) * bytes_per_ms;
  }
  const auto deadline = Clock::now() + 3 * period + std::chrono::seconds(2);
  while (Clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (arrived_ >= wanted) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

PulseServer::Clock::time_point PulseServer::firstSound() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return first_sound_;
}

PulseServer::Clock::time_point PulseServer::lastSound() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_sound_;
}

void PulseServer::forgetSound() {
  std::lock_guard<std::mutex> lock(mutex_);
  first_sound_ = last_sound_ = Clock::time_point{};
}

void PulseServer::kill() { killChild(daemon_); }
