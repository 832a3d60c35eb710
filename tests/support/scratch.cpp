// SPDX-License-Identifier: MIT
#include "scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Without a child process: under qemu-user a fork hangs.
static void removeTree(const std::string& path) {
  // Returning 0 keeps the walk going past a failed removal. FTW_DEPTH hands over a directory after
  // its contents, and FTW_PHYS removes symbolic links without following them.
  const auto remove_one = [](const char* name, const struct stat*, int, FTW*) {
    if (std::remove(name) != 0) std::perror(name);
    return 0;
  };
  nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

static const char scratch_prefix[] = "velmora-test-";

// Scratch directories of test processes that no longer exist.
static void removeLeftovers() {
  for (const std::string& name : listDirectory("/tmp")) {
    if (name.rfind(scratch_prefix, 0) != 0) continue;
    // atol stops at the dash after the digits: velmora-test-1234-abcdef gives 1234.
    const long pid = std::atol(name.c_str() + sizeof scratch_prefix - 1);
    // Signal 0 only probes. Only ESRCH proves the process gone; EPERM means it lives under another
    // user. Zero or less would address process groups.
    if (pid <= 0 || pid == getpid() || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
      continue;
    removeTree("/tmp/" + name);
  }
}

TempDir::TempDir() {
  // A function's static is initialised once, so only the first TempDir of a process sweeps.
  static const bool swept = (removeLeftovers(), true);
  (void)swept;
  std::string name = "/tmp/" + std::string(scratch_prefix) + std::to_string(getpid()) + "-XXXXXX";
  // mkdtemp fills in the XXXXXX within `name` itself.
  if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = name;
}

TempDir::~TempDir() { removeTree(path); }

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<std::string> listDirectory(const std::string& path) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list.
  if (DIR* dir = opendir(path.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}
