// SPDX-License-Identifier: MIT
// Progress and error messages go to standard output, flushed at once so that
// a terminal, a pipe or a log file sees each message when it happens.
#pragma once

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
