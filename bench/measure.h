// SPDX-License-Identifier: MIT
// Each figure is measured beside its reference in the same iterations, so
// that a noisy machine slows both alike, and reported with their ratio.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

template <typename Work>
double secondsFor(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best of each over the run: the least disturbed measurement of either.
struct Pair {
  double subject = std::numeric_limits<double>::infinity();
  double reference = std::numeric_limits<double>::infinity();

  void add(double subject_seconds, double reference_seconds) {
    subject = std::min(subject, subject_seconds);
    reference = std::min(reference, reference_seconds);
  }

  void report(benchmark::State& state, const char* reference_name) const {
    state.counters["ms"] = subject * 1e3;
    state.counters[reference_name] = reference * 1e3;
    state.counters["ratio"] = subject / reference;
  }
};

// GenNoise and PLAY print their progress; keep it out of the report.
template <typename Work>
void silently(Work&& work) {
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  work();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(null);
  close(saved);
}

// The benchmarks write their files in a scratch directory of their own.
inline std::string enterScratchDirectory() {
  char name[] = "/tmp/velmora-bench-XXXXXX";
  if (mkdtemp(name) == nullptr || chdir(name) != 0) std::abort();
  return name;
}

inline int removeScratchDirectory(const std::string& path) {
  return std::system(("rm -rf '" + path + "'").c_str());
}
