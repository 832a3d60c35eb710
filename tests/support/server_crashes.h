// SPDX-License-Identifier: MIT
// For the tests that play through a private sound server: a server that
// crashed by itself is told apart from a fault of PLAY's.
#pragma once

#include "sound.h"

// At a test's end: fails it where `server` died of a signal the test did
// not send, naming the daemon and the signal; where that crash is one the
// server's version is known for (knownServerCrash()), says so instead and
// has the test taken as skipped, unless something else failed it too.
void checkServerCrash(const SoundServer& server);
