// SPDX-License-Identifier: MIT
// Running the real program, the tools around it, or a part of the test
// itself in a child process, its standard output captured; a private X
// server, a Wayland compositor and a session bus inside it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "scratch.h"

struct Child {
  pid_t pid = -1;
  int out = -1;        // the child's stdout, when captured
  std::string output;  // everything read from it so far
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Far more than any test writes (the noise file and a capture of it), far
// less than a runaway capture would.
constexpr unsigned long long child_file_size_limit = 256ull << 20;

// How spawn starts a child, set by name:
//   SpawnOptions().with(environment).stdoutInherited().stderrTo(log)
struct SpawnOptions {
  std::string cwd;  // empty: ours
  Environment env;  // set in the child
  bool capture_stdout = true;
  // stderr goes to /dev/null, or is appended to `stderr_file` if that is
  // set; otherwise it is ours.
  bool redirect_stderr = false;
  std::string stderr_file{};

  SpawnOptions& in(const std::string& directory) {
    cwd = directory;
    return *this;
  }
  SpawnOptions& with(const Environment& environment) {
    env = environment;
    return *this;
  }
  // Not captured: the child writes to our stdout.
  SpawnOptions& stdoutInherited() {
    capture_stdout = false;
    return *this;
  }
  SpawnOptions& stderrDropped() {
    redirect_stderr = true;
    stderr_file.clear();
    return *this;
  }
  SpawnOptions& stderrTo(const std::string& log) {
    redirect_stderr = true;
    stderr_file = log;
    return *this;
  }
};

// The child dies with the thread that started it, and no file it writes
// can grow past child_file_size_limit.
Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});
// Reads stdout until `needle` has arrived (true) or the time is up (false).
bool readUntil(Child& child, const std::string& needle, std::chrono::milliseconds timeout);
bool running(const Child& child);
// The exit status as waitpid reports it, or -1 if it is still running then.
int waitFor(Child& child, std::chrono::milliseconds timeout);
void killChild(Child& child);
// Asks a daemon to end, as its session would; kills it if it does not
// within 5 seconds.
void endDaemon(Child& daemon);

// Runs `body` in a child of this process, bound as spawn's children are,
// its stdout captured; the child exits with what `body` returns.
Child startInChild(const std::function<int()>& body);

struct ChildEnd {
  int status = -1;     // as waitpid reports it
  std::string output;  // what the child printed
};

// The same to its end: how the child ended and what it printed. One still
// running after `timeout` is killed.
ChildEnd inChild(const std::function<int()>& body,
                 std::chrono::milliseconds timeout = std::chrono::minutes(1));
bool exitedWith(const ChildEnd& end, int code);
bool diedOf(const ChildEnd& end, int signal);

// Runs a command to its end and returns its stdout; `status` gets its exit code.
std::string runCommand(const std::vector<std::string>& argv, int* status = nullptr,
                       const SpawnOptions& options = {});

// A private Xvfb for one test, ended when this goes.
struct XServer {
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  Child server;
  std::string display;  // ":N"
};

// A Wayland compositor for one test, ended when this goes: weston, drawing
// its one output into a window of the test's X server (its X11 backend, at
// the top left of the screen), with no panel and a black background, on
// which the shadows a client draws around its window stay black.
struct Compositor {
  explicit Compositor(const std::string& x_display);
  ~Compositor();
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;
  // Weston's own account of its outputs and windows (weston-debug's
  // scene graph): every window's title and app_id, as the shell sees them.
  std::string sceneGraph() const;

  static constexpr int width = 600, height = 440;
  TempDir dir;  // its XDG_RUNTIME_DIR
  Child server;
  std::string socket;  // an absolute path, for WAYLAND_DISPLAY
};

// A session bus of a test's own with the accessibility bus on it, as a
// desktop session has for its screen reader: dbus-daemon and AT-SPI's bus
// launcher (which starts the accessibility bus and its registry), ended
// when this goes.
struct AccessibilityBus {
  explicit AccessibilityBus(const Environment& environment);
  ~AccessibilityBus();
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  TempDir dir;
  std::string address;  // for DBUS_SESSION_BUS_ADDRESS
  Child bus, launcher;
};
