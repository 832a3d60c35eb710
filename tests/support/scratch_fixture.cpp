// SPDX-License-Identifier: MIT
#include "scratch_fixture.h"

#include <fcntl.h>
#include <unistd.h>

// Keeps the old working directory as an open descriptor, by which TearDown returns to it.
void InScratchDirectory::SetUp() {
  previous_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(chdir(dir_.path.c_str()), 0);
}

void InScratchDirectory::TearDown() {
  EXPECT_EQ(fchdir(previous_), 0);
  close(previous_);
}
