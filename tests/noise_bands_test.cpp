// tools/noise_bands.py against real files: GenNoise's noise must follow the
// filter's theoretical response band by band; noise that does not, fails.
#include <gtest/gtest.h>

#include <algorithm>

#include "gen_noise.h"
#include "harness.h"
#include "noise_file.h"
#include "random15.h"
#include "synthesis.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

class Spectrum : public InScratchDirectory {
 protected:
  int check(std::string* report) {
    int status = -1;
    *report = runCommand({NOISE_BANDS_TOOL, "Real_pink_noise.wav", "--check", "--plot", "plot.png"},
                         &status);
    return status;
  }
};

// Seeded by the clock, like every GenNoise: no seed is picked for luck.
TEST_F(Spectrum, GenNoiseFollowsTheFiltersResponseInEveryBand) {
  CaptureStdout();
  ASSERT_EQ(genPinkNoise(nullptr, nullptr), 0);
  GetCapturedStdout();

  std::string report;
  EXPECT_EQ(check(&report), 0) << report;
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1 + 31 + 1) << report;
  EXPECT_EQ(readFile(dir_.path + "/plot.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
}

// White noise in the same file format: flat where pink falls, so the check
// must fail in most bands.
TEST_F(Spectrum, WhiteNoiseFailsTheCheck) {
  seedRandom15(1);
  for (float& sample : lfa_pink_noise)
    sample = (static_cast<float>(nextRandom15()) / 32767.0f) * 2.0f - 1.0f;
  CaptureStdout();
  ASSERT_EQ(writeNoiseFile(), 0);
  GetCapturedStdout();

  std::string report;
  EXPECT_EQ(check(&report), 1) << report;
  EXPECT_NE(report.find("bands outside their tolerance: 20 Hz"), std::string::npos) << report;
}
