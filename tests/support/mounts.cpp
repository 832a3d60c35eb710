// SPDX-License-Identifier: MIT
#include "mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

// Gives a process its own view of the mounts and, on top of that, an empty tmpfs over /dev/shm.
// Unsharing comes first, then the change of propagation, then any new mount; a mount made earlier
// could spread to other processes. A false return may leave the caller already in its new
// namespaces.
bool privateMounts(const std::string& place, bool root_inside) {
  if (geteuid() != 0) {
    // Read before unshare, since both ids come back as the overflow id in a user namespace that
    // has no map yet.
    const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    // The kernel refuses an unprivileged gid_map until setgroups is denied. Uid 1000 is mapped by
    // "1000 1000 1", or by "0 1000 1" with `root_inside`.
    for (const auto& [file, line] : {std::pair<const char*, std::string>{"setgroups", "deny"},
                                     {"uid_map", (root_inside ? "0" : uid) + " " + uid + " 1"},
                                     {"gid_map", (root_inside ? "0" : gid) + " " + gid + " 1"}}) {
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
    // EINVAL means `at` is no mount point, so its parent is tried: /dev/shm, /dev, then /.
    if (errno != EINVAL || at == "/") return false;
    const size_t slash = at.rfind('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
  return true;
}

// Left in a /dev/shm that privateSharedMemory() mounted.
static const char own_shared_memory[] = "/dev/shm/.velmora-test-world";

bool privateSharedMemory() {
  if (access(own_shared_memory, F_OK) == 0) return true;
  // A user namespace would do for an ordinary user, but not in a process
  // that has threads already, and their /dev/shm is no other user's.
  if (geteuid() != 0 || !privateMounts("/dev/shm")) return false;
  if (mount("velmora-test", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
    return false;
  const int marker = open(own_shared_memory, O_WRONLY | O_CREAT | O_CLOEXEC, 0444);
  if (marker >= 0) close(marker);
  return true;
}
