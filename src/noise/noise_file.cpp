// SPDX-License-Identifier: MIT
#include "noise_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "console.h"
#include "synthesis.h"
#include "velmora.h"

// The result of the last close of a complete noise file, for the console.
static int ret;

static constexpr uint16_t format_ieee_float = 3;

static bool writeId(FILE* file, const char (&id)[5]) { return std::fwrite(id, 1, 4, file) == 4; }

static bool writeLittleEndian(FILE* file, uint32_t value, size_t width) {
  unsigned char bytes[4];
  for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  return std::fwrite(bytes, 1, width, file) == width;
}

// One write per header field, in file order.
static bool writeHeader(FILE* file) {
  // Both size fields are 32-bit: computed modulo 2^32.
  const auto data_size = static_cast<uint32_t>(lfa_eleNum * bytes_per_sample);
  const auto riff_size = static_cast<uint32_t>((lfa_eleNum + 9) * bytes_per_sample);
  return writeId(file, "RIFF") && writeLittleEndian(file, riff_size, 4) && writeId(file, "WAVE") &&
         writeId(file, "fmt ") && writeLittleEndian(file, 16, 4) &&
         writeLittleEndian(file, format_ieee_float, 2) &&
         writeLittleEndian(file, channel_count, 2) && writeLittleEndian(file, sample_rate, 4) &&
         writeLittleEndian(file, sample_rate * channel_count * bytes_per_sample, 4) &&
         writeLittleEndian(file, channel_count * bytes_per_sample, 2) &&
         writeLittleEndian(file, 8 * bytes_per_sample, 2) && writeId(file, "data") &&
         writeLittleEndian(file, data_size, 4);
}

// The samples are little-endian in the file. Where memory holds them in
// that order they are written straight from it; elsewhere each chunk is
// byte-swapped into a buffer first.
static bool writeSamples(FILE* file) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ || __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__,
                "the samples are written in little- or big-endian order");
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
    return std::fwrite(lfa_pink_noise, sizeof lfa_pink_noise[0], lfa_eleNum, file) == lfa_eleNum;
  } else {
    uint32_t swapped[16384];
    for (uint64_t done = 0; done < lfa_eleNum;) {
      const size_t count = std::min<uint64_t>(std::size(swapped), lfa_eleNum - done);
      for (size_t i = 0; i < count; ++i) {
        uint32_t word;
        std::memcpy(&word, &lfa_pink_noise[done + i], sizeof word);
        swapped[i] = __builtin_bswap32(word);
      }
      if (std::fwrite(swapped, sizeof swapped[0], count, file) != count) return false;
      done += count;
    }
    return true;
  }
}

// The new file's hidden name beside the noise file, never the same twice in
// one process.
static std::string temporaryName() {
  static unsigned serial;
  return std::string(".") + noise_file_name + "." + std::to_string(getpid()) + "." +
         std::to_string(serial++) + ".tmp";
}

// A noise file the user may not open for reading and writing, as truncating
// it in place would, is theirs to keep: replacing it needs only the
// directory, so it is asked first. Only a regular file is asked; a symlink,
// a FIFO or a directory in its place is replaced (or refused) as the rename
// decides.
static bool mayReplaceNoiseFile() {
  struct stat info;
  if (lstat(noise_file_name, &info) != 0 || !S_ISREG(info.st_mode)) return true;
  return faccessat(AT_FDCWD, noise_file_name, R_OK | W_OK, AT_EACCESS) == 0 || errno == ENOENT;
}

// An unnamed file's name in /proc, which linkat gives it a real name through.
static std::string unnamedPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// An unnamed file can be named only through /proc (where it is mounted), and
// only in a directory that still exists: on some filesystems, tmpfs among
// them, a removed working directory still takes unnamed files. Asked before
// anything is written, so that either way the new file takes its usual road.
static bool canBeNamed(int fd) {
  struct stat file, named;
  if (fstat(fd, &file) != 0 || stat(unnamedPath(fd).c_str(), &named) != 0 ||
      file.st_dev != named.st_dev || file.st_ino != named.st_ino)
    return false;
  char here[PATH_MAX];
  return getcwd(here, sizeof here) != nullptr || errno != ENOENT;
}

// The new file is written beside the old one, so that the old file stays whole
// until the new one replaces it. Where the filesystem allows, and the file can
// be named later, it is created without a name (O_TMPFILE): a program killed
// while writing it leaves nothing behind. Elsewhere it gets a hidden name of
// its own at once; O_EXCL keeps us from writing through anything already
// lying at that name. `name` is left empty for an unnamed file.
static FILE* createTemporary(std::string& name) {
  name.clear();
  int fd = -1;
#ifdef O_TMPFILE
  fd = open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  // Filesystems (and kernels) without unnamed files refuse it in these ways.
  if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return nullptr;
  if (fd >= 0 && !canBeNamed(fd)) {
    close(fd);
    fd = -1;
  }
#endif
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    name = temporaryName();
    fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return nullptr;
  }
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    close(fd);
    if (!name.empty()) unlink(name.c_str());
  }
  return file;
}

// Gives the complete unnamed file a hidden name, so that rename can put it in
// the noise file's place. Like O_EXCL, linkat never replaces what lies at a
// name, and it does not follow a symlink there.
static bool nameTemporary(FILE* file, std::string& name) {
  const std::string self = unnamedPath(fileno(file));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = temporaryName();
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      name = candidate;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

static int lastError() { return errno != 0 ? errno : EIO; }

static int writeFailed(int error) {
  say("\ngenPinkNoise():  Error writing WAV file: %s\n", std::strerror(error));
  return gen_failed;
}

// Before the new file is in place: it goes, and the previous file stays.
static int writeFailed(FILE* file, const std::string& temporary, int error) {
  if (file != nullptr) std::fclose(file);
  if (!temporary.empty()) unlink(temporary.c_str());
  return writeFailed(error);
}

// The new name only lasts a power cut once the directory is on disk too.
static int syncDirectory() {
  const int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return lastError();
  const int error = fsync(directory) == 0 ? 0 : lastError();
  close(directory);
  return error;
}

// The new file is whole and on disk: it takes the noise file's place. Between
// linkat and rename a kill would leave the hidden name behind, so nothing else
// happens between them, and the signals that end a program by default wait
// (for this thread) until the new name is on disk.
static int replaceNoiseFile(FILE* file, std::string& temporary) {
  sigset_t ending, previous;
  sigemptyset(&ending);
  for (const int number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&ending, number);
  pthread_sigmask(SIG_BLOCK, &ending, &previous);

  int result = 0;
  errno = 0;
  if (temporary.empty() && !nameTemporary(file, temporary)) {
    result = writeFailed(file, "", lastError());
  } else if (std::rename(temporary.c_str(), noise_file_name) != 0) {
    result = writeFailed(file, temporary, lastError());
  } else {
    // From here on the new file is in place, whatever fails.
    ret = std::fclose(file);
    if (ret != 0) result = writeFailed(lastError());
    if (const int sync_error = syncDirectory(); result == 0 && sync_error != 0)
      result = writeFailed(sync_error);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

int writeNoiseFile() {
  std::string temporary;
  FILE* file = mayReplaceNoiseFile() ? createTemporary(temporary) : nullptr;
  if (file == nullptr) {
    say("\ngenPinkNoise():  File system or Privilege Error opening file\n");
    return gen_failed;
  }

  errno = 0;
  if (!writeHeader(file)) return writeFailed(file, temporary, lastError());
  say("\ngenPinkNoise():  Done writing WAV Header! \n");

  if (!writeSamples(file) || std::fflush(file) != 0 || fsync(fileno(file)) != 0)
    return writeFailed(file, temporary, lastError());

  if (replaceNoiseFile(file, temporary) != 0) return gen_failed;
  say("\ngenPinkNoise():  Done writing WAV file! \n");
  say("\nReturn code %d \n", ret);
  return 0;
}
