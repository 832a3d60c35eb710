// SPDX-License-Identifier: MIT
// GenNoise and the signals that end a program: killed at any moment it leaves
// the previous file or the new one, and nothing beside it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "noise_writing.h"

// GenNoise in a child, ended by SIGKILL, SIGTERM or SIGINT at a random moment
// of its run: afterwards the directory holds the noise file alone, whole, the
// previous one or the new one. Only a SIGKILL between the naming of the
// finished file and its rename (which the other signals wait through) may
// leave that hidden name, holding the new file, beside the previous one. That
// instant is a tiny part of a run: twice in these runs would mean it has grown.
TEST_F(NoiseFile, InterruptedGenNoiseLeavesOnlyTheNoiseFile) {
  // The child's end as waitpid reports it, at once: the runs are timed by it.
  const auto runChild = [](uint32_t seed) {
    return startInChild([seed] {
      synthPinkNoise(seed);
      return writeNoiseFile() == 0 ? 0 : 1;
    });
  };
  const auto ended = [](Child& child) {
    int status = -1;
    if (waitpid(child.pid, &status, 0) == child.pid) child.pid = -1;
    killChild(child);
    return status;
  };
  // A whole run, the quickest of three, sets the span of the random moments;
  // a run that finishes before its signal does not count, and narrows it.
  auto whole = std::chrono::steady_clock::duration::max();
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    const auto start = std::chrono::steady_clock::now();
    Child child = runChild(seed);
    const int status = ended(child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    whole = std::min(whole, std::chrono::steady_clock::now() - start);
  }
  std::string previous = noiseFile();

  const unsigned moments_seed = std::random_device{}();
  SCOPED_TRACE("moments seeded with " + std::to_string(moments_seed));
  std::mt19937 random(moments_seed);
  long long span = std::chrono::duration_cast<std::chrono::microseconds>(whole).count();
  const int signals[] = {SIGKILL, SIGTERM, SIGINT};
  int interrupted = 0, killed_while_naming = 0;
  for (uint32_t run = 0; interrupted < 24; ++run) {
    ASSERT_LT(run, 100u) << "the runs kept finishing before their signal";
    const int signal = signals[interrupted % 3];
    const uint32_t seed = 100 + run;
    SCOPED_TRACE("run " + std::to_string(run) + ", signal " + std::to_string(signal));
    Child child = runChild(seed);
    const pid_t pid = child.pid;
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<long long>(0, span)(random)));
    kill(pid, signal);
    const int status = ended(child);
    if (WIFSIGNALED(status) && WTERMSIG(status) == signal)
      ++interrupted;
    else
      span = span * 3 / 4;

    const std::string file = noiseFile();
    synthPinkNoise(seed);
    std::vector<std::string> names = listDirectory(dir_.path);
    const std::string hidden = "." + std::string(noise_file_name) + "." + std::to_string(pid) + ".";
    if (signal == SIGKILL && names.size() == 2 && names[0].rfind(hidden, 0) == 0 &&
        file == previous && readFile(names[0]) == wholeFile()) {
      ++killed_while_naming;
      unlink(names[0].c_str());
      names = listDirectory(dir_.path);
    }
    EXPECT_TRUE(file == previous || file == wholeFile());
    EXPECT_EQ(names, std::vector<std::string>{noise_file_name});
    previous = file;
  }
  EXPECT_LE(killed_while_naming, 1);
}

// SIGHUP, SIGINT, SIGQUIT and SIGTERM wait while the finished file is named
// and put in place, and end the program once it is: each, raised right
// after the naming, ends a child that leaves the new noise file alone (not
// its hidden name beside the previous one).
TEST_F(NoiseFile, EndingSignalsWaitUntilTheNewFileIsInPlace) {
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    ASSERT_EQ(write(1), 0);
    synthPinkNoise(2);
    const ChildEnd end = inChild([signal] {
      const rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      std::signal(signal, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      wrapped.signal_after_naming = signal;
      writeNoiseFile();
      return 0;
    });
    EXPECT_TRUE(diedOf(end, signal)) << "status " << end.status;
    EXPECT_TRUE(noiseFile() == wholeFile());
    EXPECT_EQ(listDirectory(dir_.path), std::vector<std::string>{noise_file_name});
  }
}

// After GenNoise, whether it succeeded or failed once it had held them, the
// ending signals reach the program again.
TEST_F(NoiseFile, EndingSignalsAreUnblockedAfterwards) {
  const int ending[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : ending) sigaddset(&set, signal);
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &set, nullptr), 0);
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failed: a directory in the file's place" : "succeeded");
    if (fails) {
      ASSERT_EQ(unlink(noise_file_name), 0);
      ASSERT_EQ(mkdir(noise_file_name, 0755), 0);
    }
    EXPECT_EQ(write(1), fails ? gen_failed : 0);
    sigset_t blocked;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
    for (const int signal : ending)
      EXPECT_FALSE(sigismember(&blocked, signal)) << strsignal(signal);
  }
}
