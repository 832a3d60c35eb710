// SPDX-License-Identifier: MIT
// The noise file is the same bytes on every machine: little-endian samples
// whatever the processor's own order. Also built for every architecture in
// tests/cross and run there under qemu-user.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console_output.h"
#include "known_header.h"
#include "noise_file.h"
#include "product.h"
#include "scratch_fixture.h"
#include "sha256.h"
#include "synthesis.h"

class NoiseFileBytes : public InScratchDirectory {};

TEST_F(NoiseFileBytes, AreTheKnownWholeFileForSeedOne) {
  synthPinkNoise(1);
  ConsoleOutput printed;
  const int result = writeNoiseFile();
  const std::string output = printed.take();
  ASSERT_EQ(result, 0);
  EXPECT_EQ(output, written_reports);

  const std::string file = readFile(noise_file_name);
  ASSERT_EQ(file.size(), noise_file_size);
  EXPECT_EQ(file.substr(0, noise_header_size),
            std::string(reinterpret_cast<const char*>(expected_header), noise_header_size));
  // Sample i is at 44 + 4i, its least significant byte first.
  for (uint64_t i = 0; i < lfa_eleNum; ++i) {
    uint32_t word = 0;
    for (int byte = 3; byte >= 0; --byte)
      word = word << 8 | static_cast<unsigned char>(file[noise_header_size + 4 * i + byte]);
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
