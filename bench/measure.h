// Each figure is measured beside its reference in the same iterations, so
// that a noisy machine slows both alike, and reported with their ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <limits>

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

  void report(benchmark::State& state, const char* reference_name, double goal) const {
    state.counters["ms"] = subject * 1e3;
    state.counters[reference_name] = reference * 1e3;
    state.counters["ratio"] = subject / reference;
    state.counters["goal"] = goal;
  }
};
