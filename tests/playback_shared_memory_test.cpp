// SPDX-License-Identifier: MIT
// PLAY in a sound world whose /dev/shm is its own: libjack, which PortAudio
// opens in Pa_Initialize, keeps its database there, server or none.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "capture.h"
#include "harness.h"
#include "mounts.h"
#include "playing.h"
#include "velmora.h"

// The names in the directory `dir` refers to, `.` and `..` left out.
static std::vector<std::string> namesIn(int dir) {
  std::vector<std::string> names;
  const int copy = dup(dir);
  DIR* listing = copy >= 0 ? fdopendir(copy) : nullptr;
  if (listing == nullptr) {
    if (copy >= 0) close(copy);
    return names;
  }
  rewinddir(listing);
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(listing);
  return names;
}

using OwnSharedMemory = Playback;

// The machine's /dev/shm (here a tmpfs of the child's own) as PLAY finds
// it: empty, where this libjack would leave its database for another
// release's to trip over; or holding the database of another libjack, left
// as a crashed or foreign one leaves it, its region file blocking whoever
// opens it, as a lock a dead process held does, so that Pa_Initialize
// would never return. PLAY plays the file whole either way, and leaves the
// machine's /dev/shm as it found it.
TEST_F(OwnSharedMemory, HidesTheMachinesJackDatabaseFromPlay) {
  if (geteuid() != 0) GTEST_SKIP() << "only root's tests get a /dev/shm of their own";
  const std::vector<float> signal = testSignal(3000);
  writeSoundFile(noise_file_name, signal, 1, 44100);
  const std::string database = "jack_db-" + std::to_string(geteuid());

  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "a database that blocks" : "no database");
    const ChildEnd end = inChild([&] {
      if (!privateMounts("/dev/shm") || mount("none", "/dev/shm", "tmpfs", 0, nullptr) != 0)
        return no_private_mounts;
      const int machine = open("/dev/shm", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (machine < 0 ||
          (damaged && (mkdirat(machine, database.c_str(), 0700) != 0 ||
                       mkfifoat(machine, (database + "/__db.001").c_str(), 0600) != 0)))
        return 2;

      SoundWorld world;
      world.enter();
      const std::string capture = world.dir.path + "/capture";
      world.setAsoundrc(captureConfig(capture, "raw"));
      std::string output;
      const int result = play(&output);
      std::string failure;
      if (result != 0 || output != finishedReport(signal.size()))
        failure = "PLAY returned " + std::to_string(result) + " and said:" + output;
      else
        failure = playedDifference(readFile(capture), signal.data(), signal.size());
      const int planted = openat(machine, database.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const bool as_found = damaged ? namesIn(machine) == std::vector<std::string>{database} &&
                                          planted >= 0 &&
                                          namesIn(planted) == std::vector<std::string>{"__db.001"}
                                    : namesIn(machine).empty();
      if (failure.empty() && !as_found) failure = "the machine's /dev/shm was changed";
      std::printf("%s", failure.c_str());
      std::fflush(stdout);
      return failure.empty() ? 0 : 1;
    });
    if (exitedWith(end, no_private_mounts)) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_TRUE(exitedWith(end, 0)) << "status " << end.status << ": " << end.output;
  }
}
