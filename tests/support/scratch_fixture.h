// SPDX-License-Identifier: MIT
// GoogleTest's side of the scratch directories (the rest, scratch.h, needs
// no GoogleTest, so that the benchmarks share it).
#pragma once

#include <gtest/gtest.h>

#include "scratch.h"

// For code that works in the working directory: while the test runs, a
// scratch directory of its own is the working directory.
class InScratchDirectory : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  TempDir dir_;

 private:
  int previous_ = -1;
};
