// SPDX-License-Identifier: MIT
#include "mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

bool privateMounts(const std::string& place) {
  if (geteuid() != 0) {
    const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    for (const auto& [file, line] : {std::pair<const char*, std::string>{"setgroups", "deny"},
                                     {"uid_map", uid + " " + uid + " 1"},
                                     {"gid_map", gid + " " + gid + " 1"}}) {
      const int fd = open((std::string("/proc/self/") + file).c_str(), O_WRONLY | O_CLOEXEC);
      const bool written =
          fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      if (fd >= 0) close(fd);
      if (!written) return false;
    }
  } else if (unshare(CLONE_NEWNS) != 0) {
    return false;
  }
  std::string at = place;
  while (mount(nullptr, at.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    if (errno != EINVAL || at == "/") return false;
    const size_t slash = at.rfind('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
  return true;
}
