// SPDX-License-Identifier: MIT
// The main of the tests that play through private sound servers: a test
// whose only failure came with its server's known crash ends with 77, which
// ctest takes for a skip, and says why; any other failure fails.
#include "server_crashes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

static std::set<std::string> met_known_crash;  // the tests', by full name

static std::string runningTest() {
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  return test == nullptr ? "" : std::string(test->test_suite_name()) + "." + test->name();
}

void checkServerCrash(const SoundServer& server) {
  const std::string crash = server.crash();
  if (crash.empty()) return;
  if (!knownServerCrash(server.kind(), server.version(), server.crashSignal())) {
    ADD_FAILURE() << crash;
    return;
  }
  met_known_crash.insert(runningTest());
  std::printf(
      "%sPipeWire %s is known to crash so, whatever its client does: this test says "
      "nothing of PLAY, and is skipped unless something else failed it\n",
      crash.c_str(), server.version().c_str());
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (result == 0 || met_known_crash.empty()) return result;
  const testing::UnitTest& tests = *testing::UnitTest::GetInstance();
  for (int i = 0; i < tests.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *tests.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const testing::TestInfo& test = *suite.GetTestInfo(j);
      if (test.result()->Failed() &&
          met_known_crash.count(std::string(suite.name()) + "." + test.name()) == 0)
        return result;
    }
  }
  std::printf("skipped: the sound server crashed as its version is known to\n");
  return 77;
}
