// SPDX-License-Identifier: MIT
// GoogleTest's side of the capture: the check that a test's capture holds
// what was played.
#include <gtest/gtest.h>

#include "capture.h"

void expectPlayed(const std::string& captured, const float* expected, size_t count) {
  const std::string difference = playedDifference(captured, expected, count);
  if (!difference.empty()) ADD_FAILURE() << difference;
}
