// SPDX-License-Identifier: MIT
// Synthesis and a whole GenNoise, each beside what bounds it from below.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gen_noise.h"
#include "measure.h"
#include "noise_file.h"
#include "product.h"
#include "synthesis.h"

extern char** environ;

// One stage's update as a loop-carried chain: single to double, multiply,
// add, back to single. A bit-exact recurrence over lfa_eleNum samples cannot
// take less than this.
static float stageLatencyFloor() {
  float s = 0.0f;
  for (uint64_t i = 0; i < lfa_eleNum; ++i)
    s = static_cast<float>(static_cast<double>(s) * 0.99765 + 0.049523);
  return s;
}

static double floorSeconds() {
  return secondsFor([] { benchmark::DoNotOptimize(stageLatencyFloor()); });
}

// Each way of computing the noise; GenNoise takes the fastest this machine
// runs. All give the same bits.
static void Synthesis(benchmark::State& state, synthesis_path path, double goal) {
  if (!canRunSynthesis(path)) {
    state.SkipWithError("not on this machine");
    return;
  }
  Pair times;
  for (auto _ : state) {
    const double floor = floorSeconds();
    const double synthesis = secondsFor([path] { synthPinkNoise(1, path); });
    benchmark::ClobberMemory();
    state.SetIterationTime(synthesis);
    times.add(synthesis, floor);
  }
  times.report(state, "floor_ms");
  state.counters["goal"] = goal;
}
BENCHMARK_CAPTURE(Synthesis, sse2_vex, synthesis_path::sse2_vex, 1.25)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);
BENCHMARK_CAPTURE(Synthesis, sse2, synthesis_path::sse2, 1.25)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);
BENCHMARK_CAPTURE(Synthesis, plain, synthesis_path::plain, 2.0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);

// The work of a durable replacement without any noise: a temporary file of
// the same size written, flushed to disk and renamed over the old one, and
// the directory flushed so that the new name lasts too.
static std::vector<char> same_size(noise_file_size, 1);

static void plainDurableReplacement() {
  const int fd = open("plain.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0 || write(fd, same_size.data(), same_size.size()) != ssize_t(same_size.size()) ||
      fsync(fd) != 0 || close(fd) != 0 || rename("plain.tmp", "plain.wav") != 0)
    std::abort();
  const int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0 || fsync(directory) != 0 || close(directory) != 0) std::abort();
}

static double timedGenNoise() {
  double seconds = 0;
  silently([&] {
    seconds = secondsFor([] {
      if (genNoiseFile() != 0) std::abort();
    });
  });
  return seconds;
}

// A whole GenNoise, timed beside `reference` in the same iterations.
static void genNoiseBeside(benchmark::State& state, double (*reference)(),
                           const char* reference_name, double goal) {
  Pair times;
  for (auto _ : state) {
    const double reference_seconds = reference();
    const double gen_noise = timedGenNoise();
    state.SetIterationTime(gen_noise);
    times.add(gen_noise, reference_seconds);
  }
  times.report(state, reference_name);
  state.counters["goal"] = goal;
}

static void WholeGenNoise(benchmark::State& state) {
  genNoiseBeside(
      state, [] { return secondsFor(plainDurableReplacement) + floorSeconds(); },
      "plain_replace_plus_floor_ms", 1.25);
}
BENCHMARK(WholeGenNoise)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

static void runSox() {
  const char* argv[] = {
      "sox", "-n", "-r",      "44100", "-c",  "1",         "-e",   "floating-point",
      "-b",  "32", "sox.wav", "synth", "100", "pinknoise", nullptr};
  pid_t pid;
  int status = 0;
  if (posix_spawnp(&pid, "sox", nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
      waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::abort();
}

// The same 100 s file from sox; the goal is to be at least twice as fast.
static void GenNoiseBesideSox(benchmark::State& state) {
  genNoiseBeside(
      state, [] { return secondsFor(runSox); }, "sox_ms", 0.5);
}
BENCHMARK(GenNoiseBesideSox)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
  const std::string scratch = enterScratchDirectory();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return removeScratchDirectory(scratch);
}
