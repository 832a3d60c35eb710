// SPDX-License-Identifier: MIT
// GenNoise's writer run in a scratch directory of the test's own, and the
// file it should have left there.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "console_output.h"
#include "known_header.h"
#include "noise_file.h"
#include "product.h"
#include "scratch_fixture.h"
#include "synthesis.h"
#include "wrapped_calls.h"

class NoiseFile : public InScratchDirectory {
 protected:
  // Writes the noise of `seed` as the file; returns writeNoiseFile's result.
  // `output`, if given, gets what it printed.
  int write(uint32_t seed, std::string* output = nullptr) {
    synthPinkNoise(seed);
    ConsoleOutput printed;
    const int result = writeNoiseFile();
    if (output != nullptr) *output = printed.take();
    return result;
  }

  std::string noiseFile() const { return readFile(dir_.path + "/" + noise_file_name); }

  // The samples in lfa_pink_noise as the file holds them.
  static std::string sampleBytes() {
    return std::string(reinterpret_cast<const char*>(lfa_pink_noise), sizeof lfa_pink_noise);
  }

  // The whole file those samples make.
  static std::string wholeFile() {
    return std::string(reinterpret_cast<const char*>(expected_header), noise_header_size) +
           sampleBytes();
  }

  void TearDown() override {
    wrapped = {};
    InScratchDirectory::TearDown();
  }
};
