// SPDX-License-Identifier: MIT
#include "notices.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <mutex>

extern "C" {
// The sanitizers' own, where the program is built with one of them.
void __sanitizer_set_report_fd(void* fd) __attribute__((weak));
const char* __sanitizer_get_report_path() __attribute__((weak));
void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));
}

// What is held back now, for a crash to take to the real stderr: a crash
// reports itself on stderr (glibc's words as it aborts, a sanitizer's
// report), and the notices held may say why.
static std::atomic<int> crash_held{-1}, crash_saved{-1};
static bool reports_redirected = false;

// Puts the real stderr back and copies to it what was held. Only calls
// that are safe in a signal handler.
static void showHeldNotices() {
  const int held = crash_held.exchange(-1), saved = crash_saved.exchange(-1);
  if (held < 0 || saved < 0) return;
  dup2(saved, STDERR_FILENO);
  char text[4096];
  ssize_t n;
  off_t at = 0;
  while ((n = pread(held, text, sizeof text, at)) > 0 &&
         write(STDERR_FILENO, text, static_cast<size_t>(n)) == n)
    at += n;
}

static constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
static struct sigaction before_crash[std::size(crash_signals)];

// Shows what was held, then lets the signal do what it did before: a
// sanitizer's handler report it, or the process die of it.
static void onCrash(int signal, siginfo_t* info, void* context) {
  showHeldNotices();
  for (size_t i = 0; i < std::size(crash_signals); ++i) {
    if (crash_signals[i] != signal) continue;
    const struct sigaction& before = before_crash[i];
    if ((before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction != nullptr) {
      before.sa_sigaction(signal, info, context);
      return;
    }
    if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler != SIG_DFL &&
        before.sa_handler != SIG_IGN) {
      before.sa_handler(signal);
      return;
    }
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

static void watchForCrashes() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (size_t i = 0; i < std::size(crash_signals); ++i) {
      struct sigaction handler {};
      handler.sa_sigaction = onCrash;
      handler.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&handler.sa_mask);
      sigaction(crash_signals[i], &handler, &before_crash[i]);
    }
    if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(showHeldNotices);
  });
}

void held_notices::hold() {
  std::fflush(stderr);
  held = memfd_create("velmora-notices", MFD_CLOEXEC);
  if (held < 0) return;
  saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (saved < 0 || dup2(held, STDERR_FILENO) < 0) {
    if (saved >= 0) close(saved);
    close(held);
    held = saved = -1;
    return;
  }
  watchForCrashes();
  crash_saved.store(saved);
  crash_held.store(held);
  // A sanitizer's report, fatal or not, goes straight to the terminal
  // (where it goes to stderr at all).
  if (__sanitizer_set_report_fd != nullptr && __sanitizer_get_report_path != nullptr &&
      *__sanitizer_get_report_path() == '\0') {
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(saved)));
    reports_redirected = true;
  }
}

void held_notices::release(bool show) {
  if (held < 0) return;
  if (reports_redirected) {
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(STDERR_FILENO)));
    reports_redirected = false;
  }
  crash_held.store(-1);
  crash_saved.store(-1);
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  char text[4096];
  ssize_t n;
  if (show && lseek(held, 0, SEEK_SET) == 0)
    while ((n = read(held, text, sizeof text)) > 0)
      if (write(STDERR_FILENO, text, static_cast<size_t>(n)) != n) break;
  close(held);
  held = saved = -1;
}
