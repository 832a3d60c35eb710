// SPDX-License-Identifier: MIT
#include "replacement.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>

// The new file's hidden name beside `name`, never the same twice in one
// process.
static std::string temporaryName(const char* name) {
  static unsigned serial;
  return std::string(".") + name + "." + std::to_string(getpid()) + "." + std::to_string(serial++) +
         ".tmp";
}

// Truncating a file in place would need it open for reading and writing;
// replacing it needs only the directory, so that is asked first. Only a
// regular file is asked.
static bool mayReplace(const char* name) {
  struct stat info;
  if (lstat(name, &info) != 0 || !S_ISREG(info.st_mode)) return true;
  return faccessat(AT_FDCWD, name, R_OK | W_OK, AT_EACCESS) == 0 || errno == ENOENT;
}

// An unnamed file's name in /proc, which linkat gives it a real name through.
static std::string unnamedPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// An unnamed file can be named only through /proc (where it is mounted), and
// only in a directory that still exists: on some filesystems, tmpfs among
// them, a removed working directory still takes unnamed files. Asked before
// anything is written, so that either way the new file takes its usual road.
static bool canBeNamed(int fd) {
  struct stat file, named;
  if (fstat(fd, &file) != 0 || stat(unnamedPath(fd).c_str(), &named) != 0 ||
      file.st_dev != named.st_dev || file.st_ino != named.st_ino)
    return false;
  char here[PATH_MAX];
  return getcwd(here, sizeof here) != nullptr || errno != ENOENT;
}

static int lastError() { return errno != 0 ? errno : EIO; }

bool beginReplacement(replacement& next, const char* name) {
  next = replacement{};
  next.name = name;
  if (!mayReplace(name)) {
    errno = EACCES;
    return false;
  }
  int fd = -1;
#ifdef O_TMPFILE
  fd = open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  // Filesystems (and kernels) without unnamed files refuse it in these ways.
  if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
  if (fd >= 0 && !canBeNamed(fd)) {
    close(fd);
    fd = -1;
  }
#endif
  // O_EXCL keeps us from writing through anything already at the name.
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    next.temporary = temporaryName(name);
    fd = open(next.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  next.file = fdopen(fd, "wb");
  if (next.file == nullptr) {
    const int error = errno;
    close(fd);
    if (!next.temporary.empty()) unlink(next.temporary.c_str());
    errno = error;
    return false;
  }
  return true;
}

void abandonReplacement(replacement& next) {
  if (next.file != nullptr) std::fclose(next.file);
  if (!next.temporary.empty()) unlink(next.temporary.c_str());
  next.file = nullptr;
  next.temporary.clear();
}

// Gives the complete unnamed file a hidden name, so that rename can put it in
// place. Like O_EXCL, linkat never replaces what lies at a name, and it does
// not follow a symlink there.
static bool nameTemporary(replacement& next) {
  const std::string self = unnamedPath(fileno(next.file));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = temporaryName(next.name);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      next.temporary = candidate;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

static int syncDirectory() {
  const int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return lastError();
  const int error = fsync(directory) == 0 ? 0 : lastError();
  close(directory);
  return error;
}

// Between linkat and rename a kill would leave the hidden name behind, so
// nothing else happens between them, and the ending signals wait (for this
// thread) until the new name is on disk.
int finishReplacement(replacement& next) {
  errno = 0;
  if (std::fflush(next.file) != 0 || fsync(fileno(next.file)) != 0) {
    const int error = lastError();
    abandonReplacement(next);
    return error;
  }

  sigset_t ending, previous;
  sigemptyset(&ending);
  for (const int number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&ending, number);
  pthread_sigmask(SIG_BLOCK, &ending, &previous);

  int error = 0;
  errno = 0;
  if ((next.temporary.empty() && !nameTemporary(next)) ||
      std::rename(next.temporary.c_str(), next.name) != 0) {
    error = lastError();
    abandonReplacement(next);
  } else {
    // From here on the new file is in place, whatever fails.
    next.temporary.clear();
    next.closed = std::fclose(next.file);
    next.file = nullptr;
    if (next.closed != 0) error = lastError();
    if (const int sync_error = syncDirectory(); error == 0) error = sync_error;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return error;
}
