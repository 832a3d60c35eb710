// SPDX-License-Identifier: MIT
// The calls of the noise file writer that no real file here can make fail,
// or that a test must catch at one exact moment, wrapped at link time
// (-Wl,--wrap=open,--wrap=open64,--wrap=fsync,--wrap=linkat) in the test
// programs that link this. Each calls through unless a test arms it.
#pragma once

#include <string>
#include <vector>

struct WrappedCalls {
  // open with O_TMPFILE fails with this errno, as on a filesystem without
  // unnamed files; 0 calls through.
  int unnamed_refused = 0;
  // Before each of the next opens that create a named file, a symlink to the
  // first of these targets is made at the very name being opened, as a racing
  // process might; the names it was made at are kept.
  std::vector<std::string> symlinks_to_plant;
  std::vector<std::string> planted_at;
  // fsync of a regular file, or of a directory, fails with this errno.
  int file_sync_error = 0;
  int directory_sync_error = 0;
  // Before each of the next this many calls of linkat, a file is made at the
  // very name it is to give, as if another process had taken it; the names
  // are kept.
  int names_to_take = 0;
  std::vector<std::string> taken_names;
  // Right after linkat has given a name, this signal is raised (0: none).
  int signal_after_naming = 0;

  // What the writer asked for, armed or not.
  int creating_opens = 0;  // of named files
  // The size of each regular file as it was synced, in order.
  std::vector<long long> synced_sizes;
};

// Back to calling through: `wrapped = {};`.
extern WrappedCalls wrapped;
