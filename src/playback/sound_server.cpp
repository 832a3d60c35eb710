// SPDX-License-Identifier: MIT
#include "sound_server.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// A path as the kernel's table of local sockets shows it, where it exists.
static std::string canonicalPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// The inode of the socket listening at `path`, from the kernel's table of
// local sockets; 0 if none is.
static unsigned long listeningSocket(const std::string& path) {
  FILE* table = std::fopen("/proc/net/unix", "re");
  if (table == nullptr) return 0;
  const std::string wanted = canonicalPath(path);
  unsigned long found = 0;
  char line[PATH_MAX + 128];
  while (found == 0 && std::fgets(line, sizeof line, table) != nullptr) {
    // Num RefCount Protocol Flags Type St Inode Path; a listening socket's
    // flags have __SO_ACCEPTCON.
    unsigned long flags = 0, inode = 0;
    int at = 0;
    if (std::sscanf(line, "%*s %*s %*s %lx %*s %*s %lu %n", &flags, &inode, &at) < 2 || at == 0 ||
        (flags & 0x10000) == 0)
      continue;
    std::string bound = line + at;
    bound.erase(bound.find_last_not_of("\n") + 1);
    if (!bound.empty() && canonicalPath(bound) == wanted) found = inode;
  }
  std::fclose(table);
  return found;
}

// Whether a process whose name begins with "pipewire" (pipewire-pulse, or
// pipewire itself with its PulseAudio module) holds that socket: it may
// have made it, or been handed it by systemd on the first connection.
static bool heldByPipeWire(unsigned long inode) {
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return false;
  const std::string socket = "socket:[" + std::to_string(inode) + "]";
  bool held = false;
  while (!held) {
    const dirent* process = readdir(processes);
    if (process == nullptr) break;
    if (process->d_name[0] < '1' || process->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + process->d_name;
    char name[32] = "";
    if (FILE* comm = std::fopen((dir + "/comm").c_str(), "re")) {
      if (std::fgets(name, sizeof name, comm) == nullptr) name[0] = '\0';
      std::fclose(comm);
    }
    if (std::strncmp(name, "pipewire", 8) != 0) continue;
    DIR* fds = opendir((dir + "/fd").c_str());
    if (fds == nullptr) continue;
    while (const dirent* fd = readdir(fds)) {
      char target[64];
      const ssize_t length = readlinkat(dirfd(fds), fd->d_name, target, sizeof target - 1);
      if (length > 0 && socket.compare(0, std::string::npos, target, length) == 0) {
        held = true;
        break;
      }
    }
    closedir(fds);
  }
  closedir(processes);
  return held;
}

bool play_server_is_pipewire() {
  // The servers libpulse tries, in its order: PULSE_SERVER's, or the
  // user's own and then the system's.
  std::vector<std::string> servers;
  if (const char* listed = std::getenv("PULSE_SERVER"); listed != nullptr && *listed != '\0') {
    std::string rest = listed;
    size_t at = 0;
    while ((at = rest.find_first_not_of(' ', at)) != std::string::npos) {
      const size_t end = std::min(rest.find(' ', at), rest.size());
      std::string server = rest.substr(at, end - at);
      at = end;
      if (server[0] == '{') server.erase(0, server.find('}') + 1);  // {machine id}
      if (server.rfind("unix:", 0) == 0) server.erase(0, 5);
      servers.push_back(server);
    }
  } else {
    const char* runtime = std::getenv("PULSE_RUNTIME_PATH");
    const char* user = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0')
      servers.push_back(std::string(runtime) + "/native");
    else if (user != nullptr && *user != '\0')
      servers.push_back(std::string(user) + "/pulse/native");
    servers.push_back("/run/pulse/native");
  }
  for (const std::string& server : servers) {
    // One on another machine is not known; a local one nobody listens at
    // is skipped, as libpulse skips it.
    if (server.empty() || server[0] != '/') return false;
    if (const unsigned long inode = listeningSocket(server)) return heldByPipeWire(inode);
  }
  return false;
}
