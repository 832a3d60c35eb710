// SPDX-License-Identifier: MIT
// GenNoise where the surroundings are against it: a directory in the file's
// place, a working directory gone or unwritable, no /proc, a noise file the
// user may not write.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "harness.h"
#include "mounts.h"
#include "noise_writing.h"

TEST_F(NoiseFile, DirectoryInItsPlaceIsAnErrorAndNothingIsLost) {
  ASSERT_EQ(mkdir(noise_file_name, 0755), 0);
  writeFile(std::string(noise_file_name) + "/inside", "keep me");

  std::string output;
  EXPECT_EQ(write(1, &output), gen_failed);
  EXPECT_EQ(output, header_written_report + writeFailedReport(EISDIR));
  EXPECT_EQ(readFile(std::string(noise_file_name) + "/inside"), "keep me");
  EXPECT_EQ(listDirectory(dir_.path), std::vector<std::string>{noise_file_name});
}

// A working directory that has been removed, and one where nothing can be
// created: the open fails and nothing is written anywhere. On ext4 the
// unnamed file is refused in the removed directory already, on tmpfs (a
// private one here; Debian 13's /tmp is one) it is not, and the new file must
// still not be begun.
TEST_F(NoiseFile, UncreatableFileReportsTheOpenError) {
  for (const bool tmpfs : {false, true}) {
    SCOPED_TRACE(tmpfs ? "on tmpfs" : "in the scratch directory");
    const std::string here = dir_.path + (tmpfs ? "/tmpfs" : "/ext");
    ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
    const ChildEnd end = inChild([&] {
      if (tmpfs && (!privateMounts(here) || mount("none", here.c_str(), "tmpfs", 0, nullptr) != 0))
        return no_private_mounts;
      if (mkdir((here + "/gone").c_str(), 0755) != 0 || chdir((here + "/gone").c_str()) != 0 ||
          rmdir((here + "/gone").c_str()) != 0)
        return 2;
      int failures = 0;
      for (const char* place : {".", "/proc"})
        if (chdir(place) != 0 || writeNoiseFile() != gen_failed) ++failures;
      return failures == 0 && listDirectory(here).empty() ? 0 : 1;
    });
    if (exitedWith(end, no_private_mounts)) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_TRUE(exitedWith(end, 0)) << "status " << end.status;
    EXPECT_EQ(end.output, open_failed_report + open_failed_report);
    EXPECT_TRUE(listDirectory(here).empty());
  }
}

// In a chroot or a container without /proc, an unnamed file cannot be named:
// GenNoise writes the new file under its hidden name from the start.
TEST_F(NoiseFile, WorksWithoutProc) {
  ASSERT_EQ(write(1), 0);
  synthPinkNoise(2);
  const ChildEnd end = inChild([] {
    if (!privateMounts("/proc") || mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
      return no_private_mounts;
    if (access("/proc/self", F_OK) == 0) return 2;
    return writeNoiseFile() == 0 ? 0 : 1;
  });
  if (exitedWith(end, no_private_mounts)) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_TRUE(exitedWith(end, 0)) << "status " << end.status;
  EXPECT_EQ(end.output, written_reports);
  EXPECT_TRUE(noiseFile() == wholeFile());
  EXPECT_EQ(listDirectory(dir_.path), std::vector<std::string>{noise_file_name});
}

// A user who may not open the noise file for reading and writing keeps it:
// GenNoise refuses it as an open of the file would. Whatever else lies in
// its place fares as before: a symlink is replaced (even one to a read-only
// file, which stays), a FIFO too, a directory is refused by the rename.
// Run as an ordinary user: a child of a test run as root drops to one, in a
// directory of that user's (rows with another user's file need root).
TEST_F(NoiseFile, KeepsANoiseFileTheUserMayNotWrite) {
  constexpr uid_t ordinary = 65534, other = 65533;
  enum kind { absent, file, symlink_to_read_only, fifo, directory };
  enum outcome { replaced, refused, refused_by_rename };
  struct Case {
    const char* what;
    kind lying;
    mode_t mode;
    bool others;  // another user's
    outcome expected;
  };
  const bool root = geteuid() == 0;
  const uid_t user = root ? ordinary : geteuid();
  const gid_t group = root ? ordinary : getegid();
  int row = 0;
  for (const Case& c : {Case{"no file", absent, 0, false, replaced},
                        Case{"own file, 0644", file, 0644, false, replaced},
                        Case{"own file, 0444", file, 0444, false, refused},
                        Case{"own file, 0200: written, not read", file, 0200, false, refused},
                        Case{"another user's file, 0644", file, 0644, true, refused},
                        Case{"another user's file, 0666", file, 0666, true, replaced},
                        Case{"symlink to own file, 0444", symlink_to_read_only, 0, false, replaced},
                        Case{"FIFO, 0444", fifo, 0444, false, replaced},
                        Case{"directory, 0555", directory, 0555, false, refused_by_rename}}) {
    SCOPED_TRACE(c.what);
    if (c.others && !root) continue;
    const std::string here = dir_.path + "/" + std::to_string(row++);
    ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
    ASSERT_EQ(chown(here.c_str(), user, group), 0);
    const std::string noise = here + "/" + noise_file_name, target = here + "/target.wav";
    switch (c.lying) {
      case absent:
        break;
      case file:
        writeFile(noise, "keep me");
        ASSERT_EQ(chown(noise.c_str(), c.others ? other : user, group), 0);
        ASSERT_EQ(chmod(noise.c_str(), c.mode), 0);
        break;
      case symlink_to_read_only:
        writeFile(target, "keep me");
        ASSERT_EQ(chown(target.c_str(), user, group), 0);
        ASSERT_EQ(chmod(target.c_str(), 0444), 0);
        ASSERT_EQ(symlink("target.wav", noise.c_str()), 0);
        break;
      case fifo:
        ASSERT_EQ(mkfifo(noise.c_str(), c.mode), 0);
        break;
      case directory:
        ASSERT_EQ(mkdir(noise.c_str(), c.mode), 0);
        break;
    }
    struct stat before;
    const bool was_there = lstat(noise.c_str(), &before) == 0;
    const std::vector<std::string> names_before = listDirectory(here);

    synthPinkNoise(1);
    const ChildEnd end = inChild([&] {
      if (chdir(here.c_str()) != 0) return 2;
      // Dropping root's IDs leaves a process that /proc/self hides from
      // itself, which no ordinary user's process is.
      if (root && (setgroups(0, nullptr) != 0 || setresgid(group, group, group) != 0 ||
                   setresuid(user, user, user) != 0 || prctl(PR_SET_DUMPABLE, 1) != 0))
        return 3;
      const int result = writeNoiseFile();
      return result == 0 ? 0 : result == gen_failed ? 1 : 4;
    });

    struct stat after;
    ASSERT_EQ(lstat(noise.c_str(), &after), 0);
    switch (c.expected) {
      case replaced: {
        EXPECT_TRUE(exitedWith(end, 0)) << "status " << end.status;
        EXPECT_EQ(end.output, written_reports);
        EXPECT_TRUE(S_ISREG(after.st_mode));
        EXPECT_EQ(after.st_uid, user);
        EXPECT_TRUE(readFile(noise) == wholeFile());
        std::vector<std::string> names = {noise_file_name};
        if (c.lying == symlink_to_read_only) {
          EXPECT_EQ(readFile(target), "keep me");
          names.push_back("target.wav");
        }
        EXPECT_EQ(listDirectory(here), names);
        break;
      }
      case refused:
      case refused_by_rename:
        EXPECT_TRUE(exitedWith(end, 1)) << "status " << end.status;
        EXPECT_EQ(end.output, c.expected == refused
                                  ? open_failed_report
                                  : header_written_report + writeFailedReport(EISDIR));
        ASSERT_TRUE(was_there);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        if (c.lying == file) {  // readable for the test, too, when it is not root
          ASSERT_EQ(chmod(noise.c_str(), 0600), 0);
          EXPECT_EQ(readFile(noise), "keep me");
        }
        EXPECT_EQ(listDirectory(here), names_before);
        break;
    }
  }
}
