// SPDX-License-Identifier: MIT
#include "wave_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "channels.h"
#include "results.h"

static int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The file as libsndfile reads it: through our own calls, so that each
// answer the file gives is seen, and a system error keeps its own words.
struct file_access {
  int fd;
  read_progress& progress;
  int error = 0;  // errno of the first call that failed

  void answered(uint64_t bytes = 0) {
    progress.bytes.fetch_add(bytes, std::memory_order_relaxed);
    progress.last_ns.store(steadyNanoseconds(), std::memory_order_release);
  }
  void failed() {
    if (error == 0) error = errno;
  }
};

static sf_count_t fileLength(void* data) {
  auto& file = *static_cast<file_access*>(data);
  struct stat st;
  const int result = fstat(file.fd, &st);
  file.answered();
  if (result != 0) {
    file.failed();
    return 0;
  }
  return st.st_size;
}

static sf_count_t fileSeek(sf_count_t offset, int whence, void* data) {
  auto& file = *static_cast<file_access*>(data);
  const off_t at = lseek(file.fd, static_cast<off_t>(offset), whence);
  file.answered();
  if (at < 0) file.failed();
  return at;
}

static sf_count_t fileRead(void* into, sf_count_t count, void* data) {
  auto& file = *static_cast<file_access*>(data);
  auto* bytes = static_cast<char*>(into);
  sf_count_t done = 0;
  while (done < count) {
    const auto wanted = static_cast<size_t>(std::min<sf_count_t>(count - done, SSIZE_MAX));
    const ssize_t n = read(file.fd, bytes + done, wanted);
    file.answered(n > 0 ? static_cast<uint64_t>(n) : 0);
    if (n > 0) {
      done += n;
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      file.failed();
      break;
    }
  }
  return done;
}

static sf_count_t fileWrite(const void*, sf_count_t, void*) { return 0; }

static sf_count_t fileTell(void* data) {
  auto& file = *static_cast<file_access*>(data);
  const off_t at = lseek(file.fd, 0, SEEK_CUR);
  file.answered();
  if (at < 0) file.failed();
  return at;
}

static void fail(wave_samples& read, int code, std::string report) {
  read.code = code;
  read.report = std::move(report);
  read.samples.reset();
}

// PLAY's refusal of the file at `path`, and why, as a command-line tool
// would put it: the name, then the reason.
static void refuse(wave_samples& read, const char* path, const std::string& why) {
  fail(read, play_no_file,
       playLine(play_line::no_file) + playLine(play_line::why, path, why.c_str()));
}

// Why `path` is no regular file, as the system would put it.
static std::string notRegular(mode_t mode) {
  if (S_ISDIR(mode)) return std::strerror(EISDIR);
  if (S_ISFIFO(mode)) return "Is a FIFO, not a regular file";
  if (S_ISCHR(mode)) return "Is a character device, not a regular file";
  if (S_ISBLK(mode)) return "Is a block device, not a regular file";
  if (S_ISSOCK(mode)) return "Is a socket, not a regular file";
  return "Not a regular file";
}

// Opens `path` for reading if it is a regular file (or a link to one): a
// FIFO or a device in its place would block the read, or never end it.
// Otherwise -1, and `why` says why.
static int openRegularFile(const char* path, std::string& why) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st;
  if (fd < 0) {
    const int error = errno;
    // A socket is never opened: the system calls it no such device.
    why = error == ENXIO && stat(path, &st) == 0 ? notRegular(st.st_mode) : std::strerror(error);
    return -1;
  }
  if (fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = notRegular(st.st_mode);
  } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    why = std::strerror(errno);
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

// The bytes each sample takes in the file where every sample takes bytes
// of its own there, so that libsndfile counts the frames from the file's
// length; 0 for a compressed format, whose count is the header's word.
static unsigned bytesPerSample(int format) {
  switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_FLAC:
    case SF_FORMAT_OGG:
    case SF_FORMAT_MPEG:
      return 0;
    default:
      break;
  }
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
      return 1;
    case SF_FORMAT_PCM_16:
      return 2;
    case SF_FORMAT_PCM_24:
      return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      return 4;
    case SF_FORMAT_DOUBLE:
      return 8;
    default:
      return 0;
  }
}

// A buffer of `frames` frames of `channels` floats, or null where the
// system cannot give that much (or a size_t cannot count it).
static float* resized(float* samples, uint64_t frames, uint32_t channels) {
  const uint64_t bytes = std::max<uint64_t>(frames, 1) * channels * sizeof(float);
  if (bytes > SIZE_MAX) return nullptr;
  return static_cast<float*>(std::realloc(samples, static_cast<size_t>(bytes)));
}

struct sound_file_closer {
  void operator()(SNDFILE* sound) const { sf_close(sound); }
};

struct descriptor_closer {
  ~descriptor_closer() { close(fd); }
  int fd;
};

// The frames asked of libsndfile at a time: each block's channels are put
// in place while the next is read.
constexpr uint64_t block_frames = 1 << 16;

// Where the count is the header's word alone, the buffer starts at no more
// than this, and grows with what decodes.
constexpr uint64_t first_guess_frames = 1 << 22;

void play_read_wave_file(const char* path, wave_samples& read, read_progress& progress) {
  progress.last_ns.store(steadyNanoseconds(), std::memory_order_release);
  std::string why;
  const int fd = openRegularFile(path, why);
  progress.last_ns.store(steadyNanoseconds(), std::memory_order_release);
  if (fd < 0) {
    refuse(read, path, why);
    return;
  }
  const descriptor_closer descriptor{fd};
  file_access access{fd, progress};
  SF_VIRTUAL_IO calls{fileLength, fileSeek, fileRead, fileWrite, fileTell};
  SF_INFO info;
  std::memset(&info, 0, sizeof info);  // a read needs format 0
  const std::unique_ptr<SNDFILE, sound_file_closer> sound(
      sf_open_virtual(&calls, SFM_READ, &info, &access));
  if (!sound) {
    refuse(read, path, access.error != 0 ? std::strerror(access.error) : sf_strerror(nullptr));
    return;
  }
  access.error = 0;  // whatever libsndfile let pass as it opened the file

  // The cursor counts samples in 32 bits: a longer file is refused whole
  // rather than played cut short. Where the count comes from the file's
  // length that is known at once; a compressed file's header may claim
  // anything, so only what it decodes to counts.
  const auto channels = static_cast<uint32_t>(info.channels);
  const uint64_t most = UINT32_MAX / channels;
  const bool counted = info.frames >= 0 && info.frames < SF_COUNT_MAX;
  const uint64_t claimed = counted ? static_cast<uint64_t>(info.frames) : UINT64_MAX;
  const auto length = static_cast<uint64_t>(std::max<sf_count_t>(fileLength(&access), 0));
  const unsigned width = bytesPerSample(info.format);
  uint64_t capacity;
  if (width != 0) {
    capacity = std::min(claimed, length / width / channels);
    if (capacity > most) {
      fail(read, play_too_long, playLine(play_line::too_long, capacity, channels));
      return;
    }
  } else {
    capacity = std::min(
        {claimed, std::max<uint64_t>(length / channels, block_frames), first_guess_frames, most});
  }
  read.samples.reset(resized(nullptr, capacity, channels));
  if (!read.samples) {
    fail(read, play_no_memory, playLine(play_line::no_memory, capacity * channels));
    return;
  }

  read.positions = play_file_positions(sound.get(), info.format, channels);

  const auto tooLong = [&] {
    fail(read, play_too_long,
         counted ? playLine(play_line::too_long, claimed, channels)
                 : playLine(play_line::too_long_uncounted, most, channels));
  };
  uint64_t frames = 0;
  std::vector<float> next(channels);  // the frame after a full buffer, if any
  for (;;) {
    if (frames == capacity) {
      const sf_count_t more = sf_readf_float(sound.get(), next.data(), 1);
      access.answered();
      if (more <= 0) break;
      if (capacity == most) {
        tooLong();
        return;
      }
      const uint64_t wanted = std::min(most, std::max(capacity * 2, capacity + block_frames));
      const uint64_t least = std::min(most, capacity + block_frames);
      uint64_t grown_to = wanted;
      float* grown = resized(read.samples.get(), wanted, channels);
      if (grown == nullptr) grown = resized(read.samples.get(), grown_to = least, channels);
      if (grown == nullptr) {
        fail(read, play_no_memory, playLine(play_line::no_memory, least * channels));
        return;
      }
      capacity = grown_to;
      read.samples.release();
      read.samples.reset(grown);
      float* into = read.samples.get() + frames * channels;
      std::copy(next.begin(), next.end(), into);
      ++frames;
    }
    const uint64_t wanted = std::min(block_frames, capacity - frames);
    float* into = read.samples.get() + frames * channels;
    const sf_count_t got = sf_readf_float(sound.get(), into, static_cast<sf_count_t>(wanted));
    access.answered();
    if (got > 0) frames += static_cast<uint64_t>(got);
    if (got <= 0 || sf_error(sound.get()) != SF_ERR_NO_ERROR || access.error != 0) break;
  }

  // A read that stopped at an error (a damaged file, a failing disk) gives
  // what decoded before it; one that gave nothing, nothing.
  if (access.error != 0 || sf_error(sound.get()) != SF_ERR_NO_ERROR) {
    why = access.error != 0 ? std::strerror(access.error) : sf_strerror(sound.get());
    if (frames == 0) {
      fail(read, play_no_read, playLine(play_line::no_read, why.c_str()));
      return;
    }
    read.report = playLine(play_line::unreadable_after, frames, why.c_str());
  }
  if (frames < capacity) {
    if (float* fitted = resized(read.samples.get(), frames, channels)) {
      read.samples.release();
      read.samples.reset(fitted);
      capacity = frames;
    }
  }
  read.capacity = capacity;
  read.frames = static_cast<uint32_t>(frames);
  read.channels = channels;
  read.rate = info.samplerate;
}
