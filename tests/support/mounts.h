// SPDX-License-Identifier: MIT
// A child's own view of the mounts, for tests that put a tmpfs somewhere or
// hide /proc without touching the machine's; and a /dev/shm of a test's own.
#pragma once

#include <string>

// Gives the calling process (a child: it cannot be undone) a mount namespace
// of its own, inside a user namespace of its own where it is not root, with
// the mount that holds the absolute path `place` private, so that what it
// mounts there stays with it. That is the nearest mount point at or above
// it: in a chroot the root is none. False where the system allows neither.
// `root_inside`: an ordinary user is root in that user namespace, as a
// library that mounts by itself only as root (libfuse) wants.
bool privateMounts(const std::string& place, bool root_inside = false);

// What a child exits with when privateMounts() failed: the test skips.
constexpr int no_private_mounts = 77;

// Gives the calling thread, and every thread and process it starts from
// then on, an empty /dev/shm of its own, where it can: as root, where mount
// namespaces are allowed. /dev/shm is shared by every process on the
// machine and by every chroot that binds it in, and libjack (under
// PortAudio's Pa_Initialize) opens its database there whether or not a
// JACK server runs: one left by another release's libjack, or damaged,
// makes PortAudio leak or hang. Elsewhere (an ordinary user, whose
// /dev/shm holds only their own libjack's database) nothing changes and
// this says so by returning false. True at once where /dev/shm is one
// this made already, in this process or in the one that started it, so
// that a test's servers and the program it runs share its view.
bool privateSharedMemory();
