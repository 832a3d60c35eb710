// SPDX-License-Identifier: MIT
#include "wrapped_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>

// Stands in for open, open64, fsync and linkat, consulting one shared record of armed faults
// before passing a call on to the real function. Both opens share one check, which may refuse the
// call or plant a symlink first. The record also collects what was asked for, so a test arms it
// before the calls and reads it afterwards.
WrappedCalls wrapped;

extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
int __real_fsync(int fd);
int __real_linkat(int from_directory, const char* from, int to_directory, const char* to,
                  int flags);

// Whatever the real open would make of `flags`, after the armed faults.
static bool armedOpen(const char* path, int flags) {
  // O_TMPFILE contains the O_DIRECTORY bit, so all its bits are compared; a nonzero test would
  // also catch plain directory opens.
  if ((flags & O_TMPFILE) == O_TMPFILE && wrapped.unnamed_refused != 0) {
    errno = wrapped.unnamed_refused;
    return true;
  }
  if ((flags & O_CREAT) != 0) {
    ++wrapped.creating_opens;
    if (!wrapped.symlinks_to_plant.empty()) {
      // A link that cannot be planted would leave its test testing nothing.
      if (symlink(wrapped.symlinks_to_plant.front().c_str(), path) != 0) std::abort();
      wrapped.symlinks_to_plant.erase(wrapped.symlinks_to_plant.begin());
      wrapped.planted_at.push_back(path);
    }
  }
  return false;
}

// The caller passes a mode only with these flags; reading one otherwise would be undefined.
static mode_t modeOf(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

int __wrap_open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  return armedOpen(path, flags) ? -1 : __real_open(path, flags, mode);
}

int __wrap_open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  return armedOpen(path, flags) ? -1 : __real_open64(path, flags, mode);
}

int __wrap_fsync(int fd) {
  struct stat info;
  if (fstat(fd, &info) == 0) {
    // Recorded before the armed error is looked at, so a sync made to fail still leaves its size.
    if (S_ISREG(info.st_mode)) wrapped.synced_sizes.push_back(info.st_size);
    const int error = S_ISDIR(info.st_mode)   ? wrapped.directory_sync_error
                      : S_ISREG(info.st_mode) ? wrapped.file_sync_error
                                              : 0;
    if (error != 0) {
      errno = error;
      return -1;
    }
  }
  return __real_fsync(fd);
}

int __wrap_linkat(int from_directory, const char* from, int to_directory, const char* to,
                  int flags) {
  // With 2 armed, two calls find their name taken and fail with EEXIST; the third goes through.
  if (wrapped.names_to_take > 0) {
    --wrapped.names_to_take;
    // The real open keeps this file out of creating_opens.
    const int taken = __real_open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (taken >= 0) {
      (void)!write(taken, "taken", 5);
      close(taken);
      wrapped.taken_names.push_back(to);
    }
  }
  const int result = __real_linkat(from_directory, from, to_directory, to, flags);
  if (result == 0 && wrapped.signal_after_naming != 0) raise(wrapped.signal_after_naming);
  return result;
}
}
