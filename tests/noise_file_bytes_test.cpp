// SPDX-License-Identifier: MIT
// The noise file is the same bytes on every machine: little-endian samples
// whatever the processor's own order. Also cross-built for arm64 and s390x.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "known_header.h"
#include "noise_file.h"
#include "scratch_fixture.h"
#include "synthesis.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

class NoiseFileBytes : public InScratchDirectory {};

TEST_F(NoiseFileBytes, AreTheKnownWholeFileForSeedOne) {
  synthPinkNoise(1);
  CaptureStdout();
  const int result = writeNoiseFile();
  const std::string output = GetCapturedStdout();
  ASSERT_EQ(result, 0);
  EXPECT_EQ(output,
            "\ngenPinkNoise():  Done writing WAV Header! \n"
            "\ngenPinkNoise():  Done writing WAV file! \n"
            "\nReturn code 0 \n");

  const std::string file = readFile(noise_file_name);
  ASSERT_EQ(file.size(), 17640044u);
  EXPECT_EQ(file.substr(0, 44), std::string(reinterpret_cast<const char*>(expected_header), 44));
  // Sample i is at 44 + 4i, its least significant byte first.
  for (uint64_t i = 0; i < lfa_eleNum; ++i) {
    uint32_t word = 0;
    for (int byte = 3; byte >= 0; --byte)
      word = word << 8 | static_cast<unsigned char>(file[44 + 4 * i + byte]);
    uint32_t expected;
    std::memcpy(&expected, &lfa_pink_noise[i], sizeof expected);
    if (word != expected) {
      ADD_FAILURE() << "sample " << i << " is " << std::hex << word << ", not " << expected;
      break;
    }
  }
  EXPECT_EQ(sha256(file), "2f6d1f06717960a11102231da8af2162df076890e19de960fb1e4cb7e6e43952");
  EXPECT_EQ(listDirectory(dir_.path), std::vector<std::string>{noise_file_name});
}
