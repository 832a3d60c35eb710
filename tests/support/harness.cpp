// SPDX-License-Identifier: MIT
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <thread>

// In a child just forked from `parent`: it dies with the test, and writes
// no file past the limit.
static void boundChild(pid_t parent) {
  // The order closes a race: if the parent dies after this call the signal arrives, and if it died
  // before, getppid() already names another process. Testing first would leave a gap in which the
  // child outlives the test. Both this setting and the limit below stay in force across exec.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(125);  // the test ended before we got here
  const rlimit size{child_file_size_limit, child_file_size_limit};
  setrlimit(RLIMIT_FSIZE, &size);
}

// Forks a child bound as above, its stdout, stderr, directory and
// environment as `options` say, which then runs `run`; that must not return.
static Child forkChild(const SpawnOptions& options, const std::function<void()>& run) {
  // With O_CLOEXEC an exec'd program keeps neither of these descriptors, only the copy that dup2
  // puts on stdout, since dup2 clears that flag on the copy.
  int pipe_fds[2] = {-1, -1};
  if (options.capture_stdout && pipe2(pipe_fds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::fflush(stdout);  // or the child writes what we had buffered again

  Child child;
  // Taken before the fork, because the child could not tell later whether getppid() names the test
  // or whoever adopted it.
  const pid_t parent = getpid();
  child.pid = fork();
  if (child.pid < 0) throw std::runtime_error("fork failed");
  if (child.pid == 0) {
    boundChild(parent);
    if (options.capture_stdout) dup2(pipe_fds[1], STDOUT_FILENO);
    if (options.redirect_stderr) {
      const int null = options.stderr_file.empty()
                           ? open("/dev/null", O_WRONLY)
                           : open(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(null, STDERR_FILENO);
    }
    // The child's own exit codes tell its failures apart: 125 for a lost parent, 126 for a
    // directory it cannot enter, 127 when `run` comes back. _exit skips the exit handlers and
    // stdio buffers inherited from the test.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
    run();
    _exit(127);
  }
  if (options.capture_stdout) {
    // While the parent held this end too, the pipe would never report end of file and readSome
    // could not tell that the child is done.
    close(pipe_fds[1]);
    child.out = pipe_fds[0];
  }
  return child;
}

Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // execvp returns only on failure, so a program that cannot be run shows as exit code 127 from
  // forkChild and not as an exception here.
  return forkChild(options, [&args] { execvp(args[0], args.data()); });
}

// Reads what is there within `wait`; false once the pipe has closed.
static bool readSome(Child& child, std::chrono::milliseconds wait) {
  if (child.out < 0) return false;
  pollfd ready{child.out, POLLIN, 0};
  // True means only that the pipe is still open: a wait that ran out returns it as well, so
  // callers keep their own deadline or loop until the pipe closes.
  if (poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return true;
  char chunk[4096];
  const ssize_t n = read(child.out, chunk, sizeof chunk);
  if (n <= 0) {
    close(child.out);
    // The -1 marks the pipe as finished, so later calls return false at once and killChild does
    // not close the descriptor twice.
    child.out = -1;
    return false;
  }
  child.output.append(chunk, static_cast<size_t>(n));
  return true;
}

// Searches all output gathered so far, so a needle split over two reads is found, and one that
// arrived before the call succeeds without reading.
bool readUntil(Child& child, const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (child.output.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readSome(child, std::min(left, std::chrono::milliseconds(100))))
      return child.output.find(needle) != std::string::npos;
  }
  return true;
}

Child startInChild(const std::function<int()>& body) {
  // The body's result becomes the exit code, of which only the low 8 bits survive: 256 reads as 0.
  // As _exit flushes nothing, the body has to flush what it prints through stdio.
  return forkChild(SpawnOptions(), [&body] { _exit(body()); });
}

ChildEnd inChild(const std::function<int()>& body, std::chrono::milliseconds timeout) {
  Child child = startInChild(body);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Drains the pipe before waiting, as a child that fills it would block and never exit. Without a
  // pipe readSome is false at once and the whole timeout goes to waitFor.
  while (std::chrono::steady_clock::now() < deadline &&
         readSome(child, std::chrono::milliseconds(100))) {
  }
  ChildEnd end;
  // waitFor gets what is left: of 5000 ms, about 3800 if the pipe closed after 1200. At 0 it still
  // looks once, so a child that has already exited keeps its real status.
  end.status = waitFor(child, std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           deadline - std::chrono::steady_clock::now()),
                                       std::chrono::milliseconds(0)));
  // A child that overran is killed and its status collected again, so a timeout normally shows as
  // diedOf(end, SIGKILL).
  if (end.status == -1) {
    kill(child.pid, SIGKILL);
    end.status = waitFor(child, std::chrono::seconds(10));
  }
  killChild(child);
  end.output = std::move(child.output);
  return end;
}

bool exitedWith(const ChildEnd& end, int code) {
  // The exit code means something only after WIFEXITED. A status of -1 from waitFor matches
  // neither this nor diedOf.
  return WIFEXITED(end.status) && WEXITSTATUS(end.status) == code;
}

bool diedOf(const ChildEnd& end, int signal) {
  return WIFSIGNALED(end.status) && WTERMSIG(end.status) == signal;
}

bool running(const Child& child) {
  if (child.pid <= 0) return false;
  siginfo_t info{};
  // WNOWAIT leaves an ended child to be reaped, so waitFor can still collect its status. With
  // WNOHANG, waitid also succeeds when nothing has ended, and then si_pid stays 0.
  return waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

// Returns the raw wait status, or -1 on timeout or when there is no child left to wait for. It
// reads nothing until the child has exited, so a child with much output needs its pipe drained
// first, as inChild does.
int waitFor(Child& child, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (child.pid > 0) {
    int status = 0;
    if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
      // Once reaped, the pid may be reused by another process; -1 keeps killChild and endDaemon
      // from signalling it.
      child.pid = -1;
      while (readSome(child, std::chrono::milliseconds(0)) && child.out >= 0) {
      }
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// May be called repeatedly and after waitFor, since each half acts only on what is still held.
// SIGKILL cannot be caught, so the blocking waitpid needs no timeout.
void killChild(Child& child) {
  if (child.pid > 0) {
    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
    child.pid = -1;
  }
  if (child.out >= 0) {
    close(child.out);
    child.out = -1;
  }
}

std::string runCommand(const std::vector<std::string>& argv, int* status,
                       const SpawnOptions& options) {
  SpawnOptions capturing = options;
  capturing.capture_stdout = true;
  Child child = spawn(argv, capturing);
  // Reads until the pipe closes, with no deadline of its own; a command that might hang needs its
  // own bound, like the `timeout` in sceneGraph.
  while (readSome(child, std::chrono::milliseconds(1000)) || child.out >= 0) {
  }
  int raw = 0;
  waitpid(child.pid, &raw, 0);
  // Callers get the plain exit code, or -1 if a signal ended the command, not the raw status
  // waitFor returns.
  if (status != nullptr) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return child.output;
}

XServer::XServer() {
  // Xvfb picks a free display itself and writes its number to -displayfd.
  int pipe_fds[2];
  // No O_CLOEXEC here, unlike forkChild: Xvfb has to inherit the write end across exec, under the
  // number passed on its command line.
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = getpid();
  server.pid = fork();
  if (server.pid < 0) throw std::runtime_error("fork failed");
  if (server.pid == 0) {
    boundChild(parent);
    close(pipe_fds[0]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    const std::string fd = std::to_string(pipe_fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten",
           "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's copy closed, an Xvfb that exits early ends the pipe, and readUntil fails at
  // once instead of after 30 seconds.
  close(pipe_fds[1]);
  server.out = pipe_fds[0];
  if (!readUntil(server, "\n", std::chrono::seconds(30)))
    throw std::runtime_error("Xvfb did not start");
  // A line of "99" becomes the display name ":99".
  display = ":" + server.output.substr(0, server.output.find('\n'));
}

void endDaemon(Child& daemon) {
  if (daemon.pid > 0) {
    // SIGTERM first gives the daemon up to 5 seconds to clean up after itself; SIGKILL follows
    // only if it is still there.
    kill(daemon.pid, SIGTERM);
    if (waitFor(daemon, std::chrono::seconds(5)) == -1) killChild(daemon);
  }
  killChild(daemon);
}

XServer::~XServer() { endDaemon(server); }

// Waits for a file a daemon makes once it is ready.
static void awaitFile(const std::string& path, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Only the file's existence is tested, every 10 ms, so the path has to be one that the daemon
  // itself creates.
  while (access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error(std::string(what) + " did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// No animation, so that a window is drawn where and as it ends up at once;
// no screen lock, whatever the test takes. --debug lets weston-debug read
// the scene graph.
static const char weston_config[] =
    "[core]\n"
    "shell=desktop-shell.so\n"
    "idle-time=0\n"
    "[shell]\n"
    "panel-position=none\n"
    "background-color=0xff000000\n"
    "locking=false\n"
    "animation=none\n"
    "close-animation=none\n"
    "startup-animation=none\n"
    "focus-animation=none\n";

// `socket` is built from dir.path, so `dir` has to be declared before it in the class.
Compositor::Compositor(const std::string& x_display) : socket(dir.path + "/wayland-test") {
  writeFile(dir.path + "/weston.ini", weston_config);
  server = spawn({"weston", "--backend=x11-backend.so", "--use-pixman", "--socket=wayland-test",
                  "--config=" + dir.path + "/weston.ini", "--width=" + std::to_string(width),
                  "--height=" + std::to_string(height), "--debug"},
                 SpawnOptions()
                     .with({{"DISPLAY", x_display},
                            {"XDG_RUNTIME_DIR", dir.path},
                            {"HOME", dir.path},
                            {"XDG_CONFIG_HOME", dir.path}})
                     .stdoutInherited()
                     .stderrDropped());
  // Weston creates its socket by name inside XDG_RUNTIME_DIR, which is `dir` here, so it appears
  // at exactly this path.
  awaitFile(socket, "weston");
}

Compositor::~Compositor() { endDaemon(server); }

std::string Compositor::sceneGraph() const {
  // The status is dropped, so a failed or timed-out run returns whatever was printed, possibly
  // nothing. WAYLAND_DISPLAY may be an absolute path, as here.
  return runCommand({"timeout", "10", "weston-debug", "scene-graph"}, nullptr,
                    SpawnOptions()
                        .with({{"XDG_RUNTIME_DIR", dir.path}, {"WAYLAND_DISPLAY", socket}})
                        .stderrDropped());
}

// A session bus with the policy of dbus's own session.conf, which starts
// nothing itself: the launcher is ours, and no second one is activated
// behind it.
static std::string sessionBusConfig(const std::string& address) {
  return "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>" +
         address +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

AccessibilityBus::AccessibilityBus(const Environment& environment)
    : address("unix:path=" + dir.path + "/bus") {
  // The same address goes into the daemon's configuration and its clients' environment, so the two
  // must not drift apart.
  writeFile(dir.path + "/session.conf", sessionBusConfig(address));
  Environment on_bus = environment;
  on_bus.emplace_back("DBUS_SESSION_BUS_ADDRESS", address);
  // --nofork keeps the daemon as the direct child, whose pid endDaemon signals; a daemon that
  // forked away would escape it.
  bus = spawn(
      {"dbus-daemon", "--config-file=" + dir.path + "/session.conf", "--nofork", "--nopidfile"},
      SpawnOptions().with(on_bus).stdoutInherited().stderrDropped());
  awaitFile(dir.path + "/bus", "dbus-daemon");
  // Started only once the bus socket exists, since the launcher connects to that bus to claim its
  // name.
  launcher = spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
                   SpawnOptions().with(on_bus).stdoutInherited().stderrDropped());
  // Ready once it has its name, which is how clients find the bus.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Each round runs dbus-send to its end, and the deadline is looked at only between rounds. A
  // failed call prints no "boolean true" and is simply tried again.
  while (runCommand({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                     "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"},
                    nullptr, SpawnOptions().with(on_bus).stderrDropped())
             .find("boolean true") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the accessibility bus did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

AccessibilityBus::~AccessibilityBus() {
  // The launcher is a client of the bus, so it ends first, while its connection still stands.
  endDaemon(launcher);
  endDaemon(bus);
}
