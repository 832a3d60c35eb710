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

struct SpawnOptions {
  std::string cwd;                                       // empty: ours
  std::vector<std::pair<std::string, std::string>> env;  // set in the child
  bool capture_stdout = true;
  bool quiet_stderr = false;  // send stderr to /dev/null
};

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
