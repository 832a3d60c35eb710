// SPDX-License-Identifier: MIT
// The noise file GenNoise writes: a WAVE file of the synthesised samples,
// readable as such, with the usual mode, and the noise of the current second.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "gen_noise.h"
#include "noise_writing.h"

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
    ConsoleOutput printed;
    const int result = genNoiseFile();
    const std::string output = printed.take();
    const auto after = static_cast<uint32_t>(std::time(nullptr));
    if (fails) {
      EXPECT_EQ(result, gen_failed);
      EXPECT_EQ(output, header_written_report + writeFailedReport(EISDIR));
      continue;
    }
    ASSERT_EQ(result, 0);
    EXPECT_EQ(output, written_reports);

    const std::string samples = noiseFile().substr(noise_header_size);
    bool matched = false;
    for (uint32_t seed = before; seed <= after && !matched; ++seed) {
      synthPinkNoise(seed);
      matched = samples == sampleBytes();
    }
    EXPECT_TRUE(matched);
  }
}
