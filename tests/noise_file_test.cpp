#include "noise_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>
#include <vector>

#include "gen_noise.h"
#include "harness.h"
#include "known_header.h"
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

// A directory where nothing can be created: the open fails and nothing is
// written anywhere.
TEST_F(NoiseFile, UncreatableFileReportsTheOpenError) {
  ASSERT_EQ(mkdir("gone", 0755), 0);
  ASSERT_EQ(chdir("gone"), 0);
  ASSERT_EQ(rmdir((dir_.path + "/gone").c_str()), 0);

  for (const char* place : {".", "/proc"}) {
    ASSERT_EQ(chdir(place), 0);
    std::string output;
    EXPECT_EQ(write(1, &output), gen_failed) << place;
    EXPECT_EQ(output, open_message) << place;
  }
  EXPECT_TRUE(listDirectory(dir_.path).empty());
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
    int messages[2];
    ASSERT_EQ(pipe(messages), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit size{limit, limit};
      setrlimit(RLIMIT_FSIZE, &size);
      dup2(messages[1], STDOUT_FILENO);
      _exit(writeNoiseFile() == gen_failed ? 0 : 1);
    }
    close(messages[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "limit " << limit;

    std::string output;
    char chunk[256];
    for (ssize_t n; (n = read(messages[0], chunk, sizeof chunk)) > 0;) output.append(chunk, n);
    close(messages[0]);
    EXPECT_EQ(output, expected) << "limit " << limit;
    EXPECT_TRUE(noiseFile() == previous) << "limit " << limit;
    EXPECT_EQ(listDirectory(dir_.path), std::vector<std::string>{noise_file_name});
  }
}

TEST_F(NoiseFile, GenNoiseWritesTheNoiseOfTheCurrentSecond) {
  const auto before = static_cast<uint32_t>(std::time(nullptr));
  CaptureStdout();
  const int result = genPinkNoise(nullptr, nullptr);
  const std::string output = GetCapturedStdout();
  const auto after = static_cast<uint32_t>(std::time(nullptr));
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
