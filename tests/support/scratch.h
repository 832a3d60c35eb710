// SPDX-License-Identifier: MIT
// Scratch directories and whole-file reads and writes: what the noise tests
// need on any architecture. Nothing here starts a process, so it also runs
// under qemu-user, where a fork hangs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// A scratch directory, removed with everything in it. Its name carries the
// test process's PID, so that the first scratch directory a later test
// makes also removes those of tests that were killed before they could.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
// Names in a directory, without "." and "..", sorted.
std::vector<std::string> listDirectory(const std::string& path);
