#include "noise_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <vector>

#include "gen_noise.h"
#include "harness.h"
#include "synthesis.h"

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
