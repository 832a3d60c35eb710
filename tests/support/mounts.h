// SPDX-License-Identifier: MIT
// A child's own view of the mounts, for tests that put a tmpfs somewhere or
// hide /proc without touching the machine's.
#pragma once

#include <string>

// Gives the calling process (a child: it cannot be undone) a mount namespace
// of its own, inside a user namespace of its own where it is not root, with
// the mount that holds the absolute path `place` private, so that what it
// mounts there stays with it. That is the nearest mount point at or above
// it: in a chroot the root is none. False where the system allows neither.
bool privateMounts(const std::string& place);

// What a child exits with when privateMounts() failed: the test skips.
constexpr int no_private_mounts = 77;
