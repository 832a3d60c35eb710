// SPDX-License-Identifier: MIT
// Replacing a file in the working directory so that it is never lost.
//
// - Until the new file is complete and on disk, the file at the name stays as
//   it was. A failure at any step before the rename removes the new file and
//   leaves the old one whole.
// - Nothing is left behind. The new file is written without a name where the
//   filesystem allows (O_TMPFILE), so a program killed while writing leaves
//   nothing; elsewhere it has a hidden name of its own beside the old file,
//   removed on failure. Between naming the new file and the rename, the
//   signals that end a program by default wait.
// - Once the rename is done, it lasts a power cut: the new file is synced
//   before the rename, the directory after it.
// - A regular file at the name that the user may not both read and write is
//   theirs to keep: it is refused, although the directory alone would allow
//   the rename. A symlink, FIFO or directory at the name is never written
//   through: the rename replaces it, or refuses.
//
// Failures are returned as errno values; the caller says what they mean.
#pragma once

#include <cstdio>
#include <string>

struct replacement {
  const char* name = nullptr;  // the file being replaced
  FILE* file = nullptr;        // the new file, for the caller to write
  std::string temporary;       // its hidden name; empty while it has none
  int closed = 0;              // fclose's result once the new file is in place
};

// Creates the new file beside `name`. False, with errno set (EACCES for a
// file that is the user's to keep), if it cannot.
bool beginReplacement(replacement& next, const char* name);

// Puts the written file in the old one's place. 0, or the errno of the step
// that failed; before the rename a failure abandons the new file.
int finishReplacement(replacement& next);

// Removes the new file; the old one stays.
void abandonReplacement(replacement& next);
