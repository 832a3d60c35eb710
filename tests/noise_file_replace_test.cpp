// SPDX-License-Identifier: MIT
// How GenNoise replaces the noise file: the previous one stays until the new
// one is whole and on disk, whichever way the new file is made, and whatever
// fails on the way.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "harness.h"
#include "noise_writing.h"

TEST_F(NoiseFile, SecondGenerationReplacesTheFileWhole) {
  ASSERT_EQ(write(1), 0);
  ASSERT_EQ(write(2), 0);
  const std::string file = noiseFile();
  EXPECT_EQ(file.size(), noise_file_size);
  EXPECT_TRUE(file.compare(noise_header_size, std::string::npos, sampleBytes()) == 0);
  EXPECT_EQ(listDirectory(dir_.path), std::vector<std::string>{noise_file_name});
}

TEST_F(NoiseFile, ReplacesASymlinkAndLeavesItsTargetAlone) {
  writeFile("target.wav", "keep me");
  ASSERT_EQ(symlink("target.wav", noise_file_name), 0);

  ASSERT_EQ(write(1), 0);
  EXPECT_EQ(readFile("target.wav"), "keep me");
  struct stat info;
  ASSERT_EQ(lstat(noise_file_name, &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(noiseFile().size(), noise_file_size);
  EXPECT_EQ(listDirectory(dir_.path), (std::vector<std::string>{noise_file_name, "target.wav"}));
}

// RLIMIT_FSIZE with SIGXFSZ ignored makes the write fail with EFBIG once the
// new file reaches the limit. It runs in a child, so the limit stays there;
// the child's messages come back through a pipe, which the limit spares.
TEST_F(NoiseFile, FailedWriteKeepsThePreviousFile) {
  ASSERT_EQ(write(1), 0);
  const std::string previous = noiseFile();
  const std::string expected = header_written_report + writeFailedReport(EFBIG);

  for (const rlim_t limit : {rlim_t{0}, rlim_t{40}, rlim_t{1} << 20, rlim_t{17640043}}) {
    synthPinkNoise(2);
    const ChildEnd end = inChild([limit] {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit size{limit, limit};
      setrlimit(RLIMIT_FSIZE, &size);
      return writeNoiseFile() == gen_failed ? 0 : 1;
    });
    EXPECT_TRUE(exitedWith(end, 0)) << "limit " << limit;
    EXPECT_EQ(end.output, expected) << "limit " << limit;
    EXPECT_TRUE(noiseFile() == previous) << "limit " << limit;
    EXPECT_EQ(listDirectory(dir_.path), std::vector<std::string>{noise_file_name});
  }
}

// The new file is synced once everything is written to it, not before the
// last buffered block reaches it: that block would be written after the
// rename and never synced. Checked by the file's size at the sync, on
// either way of making the file.
TEST_F(NoiseFile, SyncsTheWholeFile) {
  for (const int unnamed_refused : {0, EOPNOTSUPP}) {
    SCOPED_TRACE(unnamed_refused == 0 ? "unnamed file" : "named file");
    wrapped.unnamed_refused = unnamed_refused;
    ASSERT_EQ(write(1), 0);
    const std::vector<long long> synced = wrapped.synced_sizes;
    wrapped = {};
    EXPECT_EQ(synced, std::vector<long long>{static_cast<long long>(wholeFile().size())});
  }
}

// fsync is wrapped: no file here makes it fail. A failed sync of the new file
// keeps the previous one; a failed sync of the directory comes after the
// rename, so the new file is in place, and the user is still told.
TEST_F(NoiseFile, FailedSyncIsAWriteError) {
  struct Case {
    const char* what;
    int unnamed_refused;  // 0: the unnamed file; else the named one
    bool directory;
  };
  for (const Case& c : {Case{"unnamed file", 0, false}, Case{"named file", EOPNOTSUPP, false},
                        Case{"directory after an unnamed file", 0, true},
                        Case{"directory after a named file", EOPNOTSUPP, true}}) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(write(1), 0);
    const std::string previous = noiseFile();

    wrapped.unnamed_refused = c.unnamed_refused;
    (c.directory ? wrapped.directory_sync_error : wrapped.file_sync_error) = EIO;
    std::string output;
    EXPECT_EQ(write(2, &output), gen_failed);
    wrapped = {};

    EXPECT_EQ(output, header_written_report + writeFailedReport(EIO));
    EXPECT_TRUE(noiseFile() == (c.directory ? wholeFile() : previous));
    EXPECT_EQ(listDirectory(dir_.path), std::vector<std::string>{noise_file_name});
  }
}

// Where the filesystem refuses unnamed files (no filesystem here that can
// hold a file does, so open is wrapped), the new file gets a hidden name of
// its own at once. Every promise holds there too: the mode, a symlink in the
// file's place replaced with its target untouched, and nothing written through
// the symlinks that a racing process plants at the very names the writer
// opens: one to a file, one to nothing yet.
TEST_F(NoiseFile, WithoutUnnamedFilesANamedTemporaryKeepsEveryPromise) {
  for (const int refusal : {EOPNOTSUPP, EISDIR, EINVAL}) {
    SCOPED_TRACE(std::strerror(refusal));
    const std::string here = dir_.path + "/" + std::to_string(refusal);
    ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
    ASSERT_EQ(chdir(here.c_str()), 0);
    writeFile("target.wav", "keep me");
    ASSERT_EQ(symlink("target.wav", noise_file_name), 0);

    wrapped.unnamed_refused = refusal;
    wrapped.symlinks_to_plant = {"target.wav", "absent.wav"};
    const mode_t before = umask(027);
    std::string output;
    EXPECT_EQ(write(1, &output), 0);
    umask(before);

    EXPECT_EQ(output, written_reports);
    EXPECT_EQ(wrapped.creating_opens, 3) << "two names taken, the third free";
    struct stat info;
    ASSERT_EQ(lstat(noise_file_name, &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_TRUE(readFile(noise_file_name) == wholeFile());
    EXPECT_TRUE(readFile("target.wav") == "keep me") << "written through a symlink";
    std::vector<std::string> expected = {"target.wav", noise_file_name};
    ASSERT_EQ(wrapped.planted_at.size(), 2u);
    for (const std::string& planted : wrapped.planted_at) {
      char link[64] = {};
      EXPECT_GT(readlink(planted.c_str(), link, sizeof link - 1), 0) << planted;
      expected.push_back(planted);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listDirectory(here), expected) << "absent.wav must stay absent";
    wrapped = {};
    ASSERT_EQ(chdir(dir_.path.c_str()), 0);
  }
}

// Any other refusal of the unnamed file is the directory's own: it is told
// as the open error, and no named file is tried.
TEST_F(NoiseFile, OtherRefusalOfTheUnnamedFileIsTheOpenError) {
  for (const int refusal : {EACCES, ENOSPC, EROFS}) {
    SCOPED_TRACE(std::strerror(refusal));
    wrapped.unnamed_refused = refusal;
    std::string output;
    EXPECT_EQ(write(1, &output), gen_failed);
    EXPECT_EQ(output, open_failed_report);
    EXPECT_EQ(wrapped.creating_opens, 0);
    EXPECT_TRUE(listDirectory(dir_.path).empty());
  }
}

// Another process may already have taken the hidden names the finished file
// is to get: the next free one is used, and what lies at the taken ones stays.
TEST_F(NoiseFile, PassesOverHiddenNamesAlreadyTaken) {
  wrapped.names_to_take = 2;
  std::string output;
  EXPECT_EQ(write(1, &output), 0);
  EXPECT_EQ(output, written_reports);
  EXPECT_TRUE(noiseFile() == wholeFile());
  ASSERT_EQ(wrapped.taken_names.size(), 2u);
  std::vector<std::string> names = {noise_file_name};
  for (const std::string& taken : wrapped.taken_names) {
    EXPECT_EQ(readFile(taken), "taken") << taken;
    names.push_back(taken);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(listDirectory(dir_.path), names);
}
