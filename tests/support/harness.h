// Running the real program and the tools around it from a test: child
// processes with their standard output captured, a private X server, and
// scratch directories.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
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

struct SpawnOptions {
  std::string cwd;  // empty: ours
  Environment env;  // set in the child
  bool capture_stdout = true;
  bool quiet_stderr = false;  // send stderr to /dev/null
};

// The child dies with the thread that started it, and no file it writes
// can grow past child_file_size_limit.
Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});
// Reads stdout until `needle` has arrived (true) or the time is up (false).
bool readUntil(Child& child, const std::string& needle, std::chrono::milliseconds timeout);
// Reads whatever stdout has for `period`.
void drain(Child& child, std::chrono::milliseconds period);
bool running(const Child& child);
// The exit status as waitpid reports it, or -1 if it is still running then.
int waitFor(Child& child, std::chrono::milliseconds timeout);
void killChild(Child& child);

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
