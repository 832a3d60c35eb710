// SPDX-License-Identifier: MIT
// tools/noise_bands.py against real files: GenNoise's noise must follow the
// filter's theoretical response band by band; noise that does not, fails.
#include <gtest/gtest.h>

#include <algorithm>

#include "console_output.h"
#include "gen_noise.h"
#include "harness.h"
#include "noise_file.h"
#include "random15.h"
#include "scratch_fixture.h"
#include "synthesis.h"

class Spectrum : public InScratchDirectory {
 protected:
  // `bound`: "band", each band's own tolerance, or "family", wide enough for
  // a file of any seed.
  int check(std::string* report, const std::string& bound) {
    int status = -1;
    *report = runCommand(
        {NOISE_BANDS_TOOL, noise_file_name, "--check", "--bound", bound, "--plot", "plot.png"},
        &status);
    return status;
  }

  void writeSeed(uint32_t seed) {
    synthPinkNoise(seed);
    ConsoleOutput printed;
    ASSERT_EQ(writeNoiseFile(), 0) << printed.take();
  }
};

// The seeds of the known answers, checked at each band's own tolerance.
// Their noise is fixed to the bit, so they pass or fail for good.
TEST_F(Spectrum, KnownSeedsFollowTheFiltersResponseInEveryBand) {
  for (const uint32_t seed : {0u, 1u, 1798000000u, 4294967295u}) {
    writeSeed(seed);
    std::string report;
    EXPECT_EQ(check(&report, "band"), 0) << "seed " << seed << "\n" << report;
  }
}

// Seeded by the clock, like every GenNoise: no seed is picked for luck. Any
// seed must pass, so the bound is the family-wise one; its odds of failing a
// sound synthesis are stated once, at FAMILY_WISE_ERRORS in the tool.
TEST_F(Spectrum, GenNoiseFollowsTheFiltersResponseInEveryBand) {
  {
    ConsoleOutput printed;
    ASSERT_EQ(genNoiseFile(), 0) << printed.take();
  }

  std::string report;
  EXPECT_EQ(check(&report, "family"), 0) << report;
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1 + 31 + 1) << report;
  EXPECT_EQ(readFile(dir_.path + "/plot.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
}

// White noise in the same file format: flat where pink falls, so the check
// must fail in most bands, at either bound.
TEST_F(Spectrum, WhiteNoiseFailsTheCheck) {
  seedRandom15(1);
  for (float& sample : lfa_pink_noise)
    sample = (static_cast<float>(nextRandom15()) / 32767.0f) * 2.0f - 1.0f;
  {
    ConsoleOutput printed;
    ASSERT_EQ(writeNoiseFile(), 0) << printed.take();
  }

  for (const char* bound : {"band", "family"}) {
    std::string report;
    EXPECT_EQ(check(&report, bound), 1) << bound << "\n" << report;
    EXPECT_NE(report.find("bands outside their tolerance: 20 Hz"), std::string::npos) << report;
  }
}
