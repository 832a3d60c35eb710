// SPDX-License-Identifier: MIT
#include "noise_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "console.h"
#include "replacement.h"
#include "synthesis.h"
#include "velmora.h"

// The result of the last close of a complete noise file, for the console.
static int ret;

// Writes the samples in lfa_pink_noise to disk as a float WAV file, going through a replacement:
// the header first, then the samples, both into the replacement's stream. Only when both are
// written does finishReplacement() run; a failure before that abandons the replacement. Failures
// print a message and return gen_failed.
static constexpr uint16_t format_ieee_float = 3;

static bool writeId(FILE* file, const char (&id)[5]) { return std::fwrite(id, 1, 4, file) == 4; }

// Shifting takes the lowest byte first whatever the host's order: 44100 (0xAC44) at width 4 gives
// 44 AC 00 00. The width must not exceed 4, the size of the buffer.
static bool writeLittleEndian(FILE* file, uint32_t value, size_t width) {
  unsigned char bytes[4];
  for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  return std::fwrite(bytes, 1, width, file) == width;
}

// One write per header field, in file order.
static bool writeHeader(FILE* file) {
  // Both size fields are 32-bit: computed modulo 2^32.
  const auto data_size = static_cast<uint32_t>(lfa_eleNum * bytes_per_sample);
  // The 9 extra words are the 36 header bytes after this field: 4 for WAVE, 24 for the fmt chunk,
  // 8 for the data chunk's id and size. So 17640000 + 36 = 17640036.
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
      // The last chunk is short: 4410000 samples make 269 full chunks and one of 2704.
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

// A failed write may leave errno at 0; EIO then keeps the message from reading as success.
static int lastError() { return errno != 0 ? errno : EIO; }

static int writeFailed(int error) {
  say("\ngenPinkNoise():  Error writing WAV file: %s\n", std::strerror(error));
  return gen_failed;
}

int writeNoiseFile() {
  replacement next;
  if (!beginReplacement(next, noise_file_name)) {
    say("\ngenPinkNoise():  File system or Privilege Error opening file\n");
    return gen_failed;
  }

  // Cleared so that lastError() cannot report a code left by an earlier call.
  errno = 0;
  if (!writeHeader(next.file)) {
    // Read before abandonReplacement(), whose own calls may change errno.
    const int error = lastError();
    abandonReplacement(next);
    return writeFailed(error);
  }
  say("\ngenPinkNoise():  Done writing WAV Header! \n");

  errno = 0;
  if (!writeSamples(next.file)) {
    const int error = lastError();
    abandonReplacement(next);
    return writeFailed(error);
  }
  if (const int error = finishReplacement(next); error != 0) return writeFailed(error);
  ret = next.closed;
  say("\ngenPinkNoise():  Done writing WAV file! \n");
  say("\nReturn code %d \n", ret);
  return 0;
}
