// SPDX-License-Identifier: MIT
// What the code under test prints to standard output or standard error,
// taken from the file descriptor itself while a ConsoleOutput lives, so that
// printf, a library's own writes and write(2) alike are caught. Through a
// pipe, not a file: a test's RLIMIT_FSIZE does not apply to it. Header only
// and without a child process, for the noise tests under qemu-user too.
//
// GoogleTest reports a failure on stdout as it happens: an assertion made
// while stdout is taken is lost, unless its message takes the output first
// (ASSERT_EQ(f(), 0) << printed.take()), which puts stdout back before the
// report.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

class ConsoleOutput {
 public:
  // From now on, what is written to `fd` (STDOUT_FILENO or STDERR_FILENO)
  // is kept here instead.
  explicit ConsoleOutput(int fd = STDOUT_FILENO) : fd_(fd) {
    flush();
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    saved_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (saved_ < 0 || dup2(ends[1], fd_) < 0) throw std::runtime_error("cannot redirect");
    close(ends[1]);
    from_ = ends[0];
    reader_ = std::thread([this] { read(); });
  }

  ~ConsoleOutput() { take(); }

  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;

  // Puts `fd` back and returns everything written to it meanwhile; empty
  // when called again.
  std::string take() {
    if (saved_ < 0) return "";
    flush();
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    // Every write made so far is in the pipe; a child that still holds
    // its end writes nothing more that counts.
    done_ = true;
    reader_.join();
    close(from_);
    return std::move(text_);
  }

 private:
  void flush() const { std::fflush(fd_ == STDOUT_FILENO ? stdout : stderr); }

  void read() {
    char chunk[4096];
    for (;;) {
      const bool last = done_;
      pollfd ready{from_, POLLIN, 0};
      if (poll(&ready, 1, last ? 0 : 20) > 0) {
        const ssize_t n = ::read(from_, chunk, sizeof chunk);
        if (n > 0) {
          text_.append(chunk, static_cast<size_t>(n));
          continue;
        }
        return;  // every writer has gone
      }
      if (last) return;
    }
  }

  const int fd_;
  int saved_ = -1, from_ = -1;
  std::atomic<bool> done_{false};
  std::string text_;
  std::thread reader_;
};
