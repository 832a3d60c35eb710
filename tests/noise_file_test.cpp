// SPDX-License-Identifier: MIT
#include "noise_file.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "gen_noise.h"
#include "harness.h"
#include "known_header.h"
#include "scratch_fixture.h"
#include "synthesis.h"
#include "wrapped_calls.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

static const std::string header_message = "\ngenPinkNoise():  Done writing WAV Header! \n";
static const std::string file_message = "\ngenPinkNoise():  Done writing WAV file! \n";
static const std::string success_messages = header_message + file_message + "\nReturn code 0 \n";
static const std::string open_message =
    "\ngenPinkNoise():  File system or Privilege Error opening file\n";

static std::string buffer_bytes() {
  return std::string(reinterpret_cast<const char*>(lfa_pink_noise), sizeof lfa_pink_noise);
}

static std::string write_error(int error) {
  return "\ngenPinkNoise():  Error writing WAV file: " + std::string(std::strerror(error)) + "\n";
}

struct ChildEnd {
  int status = -1;     // as waitpid reports it
  std::string output;  // what the child printed
};

// Runs `body` in a child, which exits with what it returns and dies with
// this process; gives how it ended and what it printed. Each test's child
// ends within a second: one still running after a minute is killed.
static ChildEnd inChild(const std::function<int()>& body) {
  ChildEnd end;
  std::fflush(stdout);
  int messages[2];
  if (pipe2(messages, O_CLOEXEC) != 0) return end;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(messages[1], STDOUT_FILENO);
    _exit(body());
  }
  close(messages[1]);
  if (pid < 0) {
    close(messages[0]);
    return end;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd ready{messages[0], POLLIN, 0};
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[256];
    const ssize_t n = read(messages[0], chunk, sizeof chunk);
    if (n <= 0) break;
    end.output.append(chunk, static_cast<size_t>(n));
  }
  close(messages[0]);
  waitpid(pid, &end.status, 0);
  return end;
}

static bool diedOf(const ChildEnd& end, int signal) {
  return WIFSIGNALED(end.status) && WTERMSIG(end.status) == signal;
}
static bool exitedWith(const ChildEnd& end, int code) {
  return WIFEXITED(end.status) && WEXITSTATUS(end.status) == code;
}

// A child's own mount namespace (inside a user namespace of its own where
// the test is not root), with the mount that holds the absolute path `place`
// private, so that what it mounts there stays with it. That is the nearest
// mount point at or above it: in a chroot the root is none. False where the
// system allows neither.
static bool privateMounts(const std::string& place) {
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

// What a child says when privateMounts() failed.
constexpr int no_private_mounts = 77;

class NoiseFile : public InScratchDirectory {
 protected:
  // Writes the noise of `seed` as the file; returns writeNoiseFile's result.
  int write(uint32_t seed, std::string* output = nullptr) {
    synthPinkNoise(seed);
    CaptureStdout();
    const int result = writeNoiseFile();
    const std::string printed = GetCapturedStdout();
    if (output != nullptr) *output = printed;
    return result;
  }

  std::string noiseFile() const { return readFile(dir_.path + "/" + noise_file_name); }
  // The whole file the noise in lfa_pink_noise makes.
  static std::string wholeFile() {
    return std::string(reinterpret_cast<const char*>(expected_header), 44) + buffer_bytes();
  }

  void TearDown() override {
    wrapped = {};
    InScratchDirectory::TearDown();
  }
};

TEST_F(NoiseFile, ReadsBackThroughLibsndfileAsTheValuesWritten) {
  ASSERT_EQ(write(1798000000), 0);

  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  SNDFILE* sound = sf_open(noise_file_name, SFM_READ, &info);
  ASSERT_NE(sound, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.samplerate, 44100);
  ASSERT_EQ(info.frames, static_cast<sf_count_t>(lfa_eleNum));

  std::vector<float> samples(lfa_eleNum);
  EXPECT_EQ(sf_readf_float(sound, samples.data(), info.frames), info.frames);
  sf_close(sound);
  EXPECT_EQ(std::memcmp(samples.data(), lfa_pink_noise, sizeof lfa_pink_noise), 0);
}

TEST_F(NoiseFile, SecondGenerationReplacesTheFileWhole) {
  ASSERT_EQ(write(1), 0);
  ASSERT_EQ(write(2), 0);
  const std::string file = noiseFile();
  EXPECT_EQ(file.size(), 17640044u);
  EXPECT_TRUE(file.compare(44, std::string::npos, buffer_bytes()) == 0);
  EXPECT_EQ(listDirectory(dir_.path), std::vector<std::string>{noise_file_name});
}

TEST_F(NoiseFile, GetsTheUsualModeLessTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    const mode_t before = umask(mask);
    ASSERT_EQ(write(1), 0);
    umask(before);
    struct stat info;
    ASSERT_EQ(stat(noise_file_name, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask) << "umask " << std::oct << mask;
  }
}

TEST_F(NoiseFile, ReplacesASymlinkAndLeavesItsTargetAlone) {
  writeFile("target.wav", "keep me");
  ASSERT_EQ(symlink("target.wav", noise_file_name), 0);

  ASSERT_EQ(write(1), 0);
  EXPECT_EQ(readFile("target.wav"), "keep me");
  struct stat info;
  ASSERT_EQ(lstat(noise_file_name, &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(noiseFile().size(), 17640044u);
  EXPECT_EQ(listDirectory(dir_.path), (std::vector<std::string>{noise_file_name, "target.wav"}));
}

TEST_F(NoiseFile, DirectoryInItsPlaceIsAnErrorAndNothingIsLost) {
  ASSERT_EQ(mkdir(noise_file_name, 0755), 0);
  writeFile(std::string(noise_file_name) + "/inside", "keep me");

  std::string output;
  EXPECT_EQ(write(1, &output), gen_failed);
  EXPECT_EQ(output, header_message + "\ngenPinkNoise():  Error writing WAV file: " +
                        std::strerror(EISDIR) + "\n");
  EXPECT_EQ(readFile(std::string(noise_file_name) + "/inside"), "keep me");
  EXPECT_EQ(listDirectory(dir_.path), std::vector<std::string>{noise_file_name});
}

// A working directory that has been removed, and one where nothing can be
// created: the open fails and nothing is written anywhere. On ext4 the
// unnamed file is refused in the removed directory already, on tmpfs (a
// private one here; Debian 13's /tmp is one) it is not, and the new file must
// still not be begun.
TEST_F(NoiseFile, UncreatableFileReportsTheOpenError) {
  for (const bool tmpfs : {false, true}) {
    SCOPED_TRACE(tmpfs ? "on tmpfs" : "in the scratch directory");
    const std::string here = dir_.path + (tmpfs ? "/tmpfs" : "/ext");
    ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
    const ChildEnd end = inChild([&] {
      if (tmpfs && (!privateMounts(here) || mount("none", here.c_str(), "tmpfs", 0, nullptr) != 0))
        return no_private_mounts;
      if (mkdir((here + "/gone").c_str(), 0755) != 0 || chdir((here + "/gone").c_str()) != 0 ||
          rmdir((here + "/gone").c_str()) != 0)
        return 2;
      int failures = 0;
      for (const char* place : {".", "/proc"})
        if (chdir(place) != 0 || writeNoiseFile() != gen_failed) ++failures;
      return failures == 0 && listDirectory(here).empty() ? 0 : 1;
    });
    if (exitedWith(end, no_private_mounts)) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_TRUE(exitedWith(end, 0)) << "status " << end.status;
    EXPECT_EQ(end.output, open_message + open_message);
    EXPECT_TRUE(listDirectory(here).empty());
  }
}

// In a chroot or a container without /proc, an unnamed file cannot be named:
// GenNoise writes the new file under its hidden name from the start.
TEST_F(NoiseFile, WorksWithoutProc) {
  ASSERT_EQ(write(1), 0);
  synthPinkNoise(2);
  const ChildEnd end = inChild([] {
    if (!privateMounts("/proc") || mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
      return no_private_mounts;
    if (access("/proc/self", F_OK) == 0) return 2;
    return writeNoiseFile() == 0 ? 0 : 1;
  });
  if (exitedWith(end, no_private_mounts)) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_TRUE(exitedWith(end, 0)) << "status " << end.status;
  EXPECT_EQ(end.output, success_messages);
  EXPECT_TRUE(noiseFile() == wholeFile());
  EXPECT_EQ(listDirectory(dir_.path), std::vector<std::string>{noise_file_name});
}

// RLIMIT_FSIZE with SIGXFSZ ignored makes the write fail with EFBIG once the
// new file reaches the limit. It runs in a child, so the limit stays there;
// the child's messages come back through a pipe, which the limit spares.
TEST_F(NoiseFile, FailedWriteKeepsThePreviousFile) {
  ASSERT_EQ(write(1), 0);
  const std::string previous = noiseFile();
  const std::string expected =
      header_message + "\ngenPinkNoise():  Error writing WAV file: " + std::strerror(EFBIG) + "\n";

  for (const rlim_t limit : {rlim_t{0}, rlim_t{40}, rlim_t{1} << 20, rlim_t{17640043}}) {
    synthPinkNoise(2);
    const ChildEnd end = inChild([limit] {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit size{limit, limit};
      setrlimit(RLIMIT_FSIZE, &size);
      return writeNoiseFile() == gen_failed ? 0 : 1;
    });
    EXPECT_TRUE(exitedWith(end, 0)) << "limit " << limit;
    EXPECT_EQ(end.output, expected) << "limit " << limit;
    EXPECT_TRUE(noiseFile() == previous) << "limit " << limit;
    EXPECT_EQ(listDirectory(dir_.path), std::vector<std::string>{noise_file_name});
  }
}

// The handler returns what the writer did: 0, or the failure's code (here a
// directory in the noise file's place).
TEST_F(NoiseFile, GenNoiseWritesTheNoiseOfTheCurrentSecond) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing" : "succeeding");
    if (fails) {
      ASSERT_EQ(unlink(noise_file_name), 0);
      ASSERT_EQ(mkdir(noise_file_name, 0755), 0);
    }
    const auto before = static_cast<uint32_t>(std::time(nullptr));
    CaptureStdout();
    const int result = genPinkNoise(nullptr, nullptr);
    const std::string output = GetCapturedStdout();
    const auto after = static_cast<uint32_t>(std::time(nullptr));
    if (fails) {
      EXPECT_EQ(result, gen_failed);
      EXPECT_EQ(output, header_message + write_error(EISDIR));
      continue;
    }
    ASSERT_EQ(result, 0);
    EXPECT_EQ(output, success_messages);

    const std::string samples = noiseFile().substr(44);
    bool matched = false;
    for (uint32_t seed = before; seed <= after && !matched; ++seed) {
      synthPinkNoise(seed);
      matched = samples == buffer_bytes();
    }
    EXPECT_TRUE(matched);
  }
}

// The new file is synced once everything is written to it, not before the
// last buffered block reaches it: that block would be written after the
// rename and never synced. Checked by the file's size at the sync, on
// either way of making the file.
TEST_F(NoiseFile, SyncsTheWholeFile) {
  for (const int unnamed_refused : {0, EOPNOTSUPP}) {
    SCOPED_TRACE(unnamed_refused == 0 ? "unnamed file" : "named file");
    wrapped.unnamed_refused = unnamed_refused;
    ASSERT_EQ(write(1), 0);
    const std::vector<long long> synced = wrapped.synced_sizes;
    wrapped = {};
    EXPECT_EQ(synced, std::vector<long long>{static_cast<long long>(wholeFile().size())});
  }
}

// fsync is wrapped: no file here makes it fail. A failed sync of the new file
// keeps the previous one; a failed sync of the directory comes after the
// rename, so the new file is in place, and the user is still told.
TEST_F(NoiseFile, FailedSyncIsAWriteError) {
  struct Case {
    const char* what;
    int unnamed_refused;  // 0: the unnamed file; else the named one
    bool directory;
  };
  for (const Case& c : {Case{"unnamed file", 0, false}, Case{"named file", EOPNOTSUPP, false},
                        Case{"directory after an unnamed file", 0, true},
                        Case{"directory after a named file", EOPNOTSUPP, true}}) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(write(1), 0);
    const std::string previous = noiseFile();

    wrapped.unnamed_refused = c.unnamed_refused;
    (c.directory ? wrapped.directory_sync_error : wrapped.file_sync_error) = EIO;
    std::string output;
    EXPECT_EQ(write(2, &output), gen_failed);
    wrapped = {};

    EXPECT_EQ(output, header_message + write_error(EIO));
    EXPECT_TRUE(noiseFile() == (c.directory ? wholeFile() : previous));
    EXPECT_EQ(listDirectory(dir_.path), std::vector<std::string>{noise_file_name});
  }
}

// Where the filesystem refuses unnamed files (no filesystem here that can
// hold a file does, so open is wrapped), the new file gets a hidden name of
// its own at once. Every promise holds there too: the mode, a symlink in the
// file's place replaced with its target untouched, and nothing written through
// the symlinks that a racing process plants at the very names the writer
// opens: one to a file, one to nothing yet.
TEST_F(NoiseFile, WithoutUnnamedFilesANamedTemporaryKeepsEveryPromise) {
  for (const int refusal : {EOPNOTSUPP, EISDIR, EINVAL}) {
    SCOPED_TRACE(std::strerror(refusal));
    const std::string here = dir_.path + "/" + std::to_string(refusal);
    ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
    ASSERT_EQ(chdir(here.c_str()), 0);
    writeFile("target.wav", "keep me");
    ASSERT_EQ(symlink("target.wav", noise_file_name), 0);

    wrapped.unnamed_refused = refusal;
    wrapped.symlinks_to_plant = {"target.wav", "absent.wav"};
    const mode_t before = umask(027);
    std::string output;
    EXPECT_EQ(write(1, &output), 0);
    umask(before);

    EXPECT_EQ(output, success_messages);
    EXPECT_EQ(wrapped.creating_opens, 3) << "two names taken, the third free";
    struct stat info;
    ASSERT_EQ(lstat(noise_file_name, &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_TRUE(readFile(noise_file_name) == wholeFile());
    EXPECT_TRUE(readFile("target.wav") == "keep me") << "written through a symlink";
    std::vector<std::string> expected = {"target.wav", noise_file_name};
    ASSERT_EQ(wrapped.planted_at.size(), 2u);
    for (const std::string& planted : wrapped.planted_at) {
      char link[64] = {};
      EXPECT_GT(readlink(planted.c_str(), link, sizeof link - 1), 0) << planted;
      expected.push_back(planted);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listDirectory(here), expected) << "absent.wav must stay absent";
    wrapped = {};
    ASSERT_EQ(chdir(dir_.path.c_str()), 0);
  }
}

// Any other refusal of the unnamed file is the directory's own: it is told
// as the open error, and no named file is tried.
TEST_F(NoiseFile, OtherRefusalOfTheUnnamedFileIsTheOpenError) {
  for (const int refusal : {EACCES, ENOSPC, EROFS}) {
    SCOPED_TRACE(std::strerror(refusal));
    wrapped.unnamed_refused = refusal;
    std::string output;
    EXPECT_EQ(write(1, &output), gen_failed);
    EXPECT_EQ(output, open_message);
    EXPECT_EQ(wrapped.creating_opens, 0);
    EXPECT_TRUE(listDirectory(dir_.path).empty());
  }
}

// GenNoise in a child, ended by SIGKILL, SIGTERM or SIGINT at a random moment
// of its run: afterwards the directory holds the noise file alone, and it is
// whole, the previous one or the new one.
//
// One instant is left open: a SIGKILL that lands while the finished file is
// being given its hidden name (linkat, some 30 to 60 us of a run of about
// 100 ms) leaves that name, holding the whole new file, beside the previous
// noise file. SIGTERM and SIGINT wait through it. So a SIGKILL run may end so
// at most once here; twice would mean the instant has grown.
TEST_F(NoiseFile, InterruptedGenNoiseLeavesOnlyTheNoiseFile) {
  const auto runChild = [](uint32_t seed) {
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      synthPinkNoise(seed);
      _exit(writeNoiseFile() == 0 ? 0 : 1);
    }
    return pid;
  };
  // A whole run, the quickest of three, sets the span of the random moments;
  // a run that finishes before its signal does not count, and narrows it.
  auto whole = std::chrono::steady_clock::duration::max();
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = runChild(seed);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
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
    const pid_t pid = runChild(seed);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<long long>(0, span)(random)));
    kill(pid, signal);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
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

// A user who may not open the noise file for reading and writing keeps it:
// GenNoise refuses it as an open of the file would. Whatever else lies in
// its place fares as before: a symlink is replaced (even one to a read-only
// file, which stays), a FIFO too, a directory is refused by the rename.
// Run as an ordinary user: a child of a test run as root drops to one, in a
// directory of that user's (rows with another user's file need root).
TEST_F(NoiseFile, KeepsANoiseFileTheUserMayNotWrite) {
  constexpr uid_t ordinary = 65534, other = 65533;
  enum kind { absent, file, symlink_to_read_only, fifo, directory };
  enum outcome { replaced, refused, refused_by_rename };
  struct Case {
    const char* what;
    kind lying;
    mode_t mode;
    bool others;  // another user's
    outcome expected;
  };
  const bool root = geteuid() == 0;
  const uid_t user = root ? ordinary : geteuid();
  const gid_t group = root ? ordinary : getegid();
  int row = 0;
  for (const Case& c : {Case{"no file", absent, 0, false, replaced},
                        Case{"own file, 0644", file, 0644, false, replaced},
                        Case{"own file, 0444", file, 0444, false, refused},
                        Case{"own file, 0200: written, not read", file, 0200, false, refused},
                        Case{"another user's file, 0644", file, 0644, true, refused},
                        Case{"another user's file, 0666", file, 0666, true, replaced},
                        Case{"symlink to own file, 0444", symlink_to_read_only, 0, false, replaced},
                        Case{"FIFO, 0444", fifo, 0444, false, replaced},
                        Case{"directory, 0555", directory, 0555, false, refused_by_rename}}) {
    SCOPED_TRACE(c.what);
    if (c.others && !root) continue;
    const std::string here = dir_.path + "/" + std::to_string(row++);
    ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
    ASSERT_EQ(chown(here.c_str(), user, group), 0);
    const std::string noise = here + "/" + noise_file_name, target = here + "/target.wav";
    switch (c.lying) {
      case absent:
        break;
      case file:
        writeFile(noise, "keep me");
        ASSERT_EQ(chown(noise.c_str(), c.others ? other : user, group), 0);
        ASSERT_EQ(chmod(noise.c_str(), c.mode), 0);
        break;
      case symlink_to_read_only:
        writeFile(target, "keep me");
        ASSERT_EQ(chown(target.c_str(), user, group), 0);
        ASSERT_EQ(chmod(target.c_str(), 0444), 0);
        ASSERT_EQ(symlink("target.wav", noise.c_str()), 0);
        break;
      case fifo:
        ASSERT_EQ(mkfifo(noise.c_str(), c.mode), 0);
        break;
      case directory:
        ASSERT_EQ(mkdir(noise.c_str(), c.mode), 0);
        break;
    }
    struct stat before;
    const bool was_there = lstat(noise.c_str(), &before) == 0;
    const std::vector<std::string> names_before = listDirectory(here);

    synthPinkNoise(1);
    const ChildEnd end = inChild([&] {
      if (chdir(here.c_str()) != 0) return 2;
      // Dropping root's IDs leaves a process that /proc/self hides from
      // itself, which no ordinary user's process is.
      if (root && (setgroups(0, nullptr) != 0 || setresgid(group, group, group) != 0 ||
                   setresuid(user, user, user) != 0 || prctl(PR_SET_DUMPABLE, 1) != 0))
        return 3;
      const int result = writeNoiseFile();
      return result == 0 ? 0 : result == gen_failed ? 1 : 4;
    });

    struct stat after;
    ASSERT_EQ(lstat(noise.c_str(), &after), 0);
    switch (c.expected) {
      case replaced: {
        EXPECT_TRUE(exitedWith(end, 0)) << "status " << end.status;
        EXPECT_EQ(end.output, success_messages);
        EXPECT_TRUE(S_ISREG(after.st_mode));
        EXPECT_EQ(after.st_uid, user);
        EXPECT_TRUE(readFile(noise) == wholeFile());
        std::vector<std::string> names = {noise_file_name};
        if (c.lying == symlink_to_read_only) {
          EXPECT_EQ(readFile(target), "keep me");
          names.push_back("target.wav");
        }
        EXPECT_EQ(listDirectory(here), names);
        break;
      }
      case refused:
      case refused_by_rename:
        EXPECT_TRUE(exitedWith(end, 1)) << "status " << end.status;
        EXPECT_EQ(end.output,
                  c.expected == refused ? open_message : header_message + write_error(EISDIR));
        ASSERT_TRUE(was_there);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        if (c.lying == file) {  // readable for the test, too, when it is not root
          ASSERT_EQ(chmod(noise.c_str(), 0600), 0);
          EXPECT_EQ(readFile(noise), "keep me");
        }
        EXPECT_EQ(listDirectory(here), names_before);
        break;
    }
  }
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

// Another process may already have taken the hidden names the finished file
// is to get: the next free one is used, and what lies at the taken ones stays.
TEST_F(NoiseFile, PassesOverHiddenNamesAlreadyTaken) {
  wrapped.names_to_take = 2;
  std::string output;
  EXPECT_EQ(write(1, &output), 0);
  EXPECT_EQ(output, success_messages);
  EXPECT_TRUE(noiseFile() == wholeFile());
  ASSERT_EQ(wrapped.taken_names.size(), 2u);
  std::vector<std::string> names = {noise_file_name};
  for (const std::string& taken : wrapped.taken_names) {
    EXPECT_EQ(readFile(taken), "taken") << taken;
    names.push_back(taken);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(listDirectory(dir_.path), names);
}
