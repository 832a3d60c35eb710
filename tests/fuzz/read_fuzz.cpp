// SPDX-License-Identifier: MIT
// PLAY's reading of the noise file, on whatever bytes a fuzzer gives it:
// each input is read as PLAY reads the file under the noise file's name
// (libsndfile, the channel map, the buffer that grows with what decodes),
// with no device. Built with AFL++'s compiler, it runs in AFL's persistent
// mode; built with any other, it reads the files named on its command line
// once each, to replay what the fuzzer found.
//
//   read_fuzz FILE...           reads each FILE as PLAY would
//   read_fuzz --seeds DIR       writes a small file of each format to DIR
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "wave_file.h"

// Reads the file at `path` as PLAY does; a sanitizer reports anything wrong.
static void readAsPlayDoes(const char* path) {
  wave_samples read;
  read_progress progress;
  play_read_wave_file(path, read, progress);
  // Every frame said to be read is there to be played.
  if (read.code == 0 && read.frames > 0) {
    volatile float last = read.samples.get()[uint64_t{read.frames} * read.channels - 1];
    (void)last;
  }
}

// A few hundred frames in `format`, `channels` of them, their positions
// named where the format keeps them.
static void writeSeed(const std::string& path, int format, int channels, int rate = 44100) {
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  info.channels = channels;
  info.samplerate = rate;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    std::fprintf(stderr, "read_fuzz: cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
    return;
  }
  if (channels == 6) {
    int map[6] = {SF_CHANNEL_MAP_FRONT_LEFT,   SF_CHANNEL_MAP_FRONT_RIGHT,
                  SF_CHANNEL_MAP_FRONT_CENTER, SF_CHANNEL_MAP_LFE,
                  SF_CHANNEL_MAP_REAR_LEFT,    SF_CHANNEL_MAP_REAR_RIGHT};
    sf_command(file, SFC_SET_CHANNEL_MAP_INFO, map, sizeof map);
  }
  std::vector<float> samples(static_cast<size_t>(300 * channels));
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>((i * 7919) % 2000) / 4000.0f - 0.25f;
  sf_writef_float(file, samples.data(), 300);
  sf_close(file);
}

static int writeSeeds(const std::string& dir) {
  mkdir(dir.c_str(), 0755);
  const struct {
    const char* name;
    int format, channels, rate;
  } seeds[] = {
      {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 44100},
      {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000},
      {"mask.wav", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 6, 44100},
      {"mask.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_24, 6, 44100},
      {"float.w64", SF_FORMAT_W64 | SF_FORMAT_FLOAT, 2, 44100},
      {"layout.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, 6, 44100},
      {"layout.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 6, 44100},
      {"ulaw.au", SF_FORMAT_AU | SF_FORMAT_ULAW, 1, 8000},
      {"adpcm.wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 1, 22050},
      {"pcm16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100},
      {"vorbis.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1, 44100},
      {"opus.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 2, 48000},
      {"mp3.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1, 44100},
  };
  for (const auto& seed : seeds)
    writeSeed(dir + "/" + seed.name, seed.format, seed.channels, seed.rate);
  return 0;
}

#ifdef __AFL_FUZZ_TESTCASE_LEN
__AFL_FUZZ_INIT();
#endif

int main(int argc, char* argv[]) {
  if (argc == 3 && std::strcmp(argv[1], "--seeds") == 0) return writeSeeds(argv[2]);
#ifdef __AFL_FUZZ_TESTCASE_LEN
  // Each input goes into one file in memory, which PLAY opens by its name.
  const int fd = memfd_create("read-fuzz", 0);
  if (fd < 0) return 1;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  __AFL_INIT();
  const unsigned char* input = __AFL_FUZZ_TESTCASE_BUF;
  while (__AFL_LOOP(10000)) {
    const auto length = static_cast<size_t>(__AFL_FUZZ_TESTCASE_LEN);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, input, length, 0) != static_cast<ssize_t>(length))
      return 1;
    readAsPlayDoes(path.c_str());
  }
  return 0;
#else
  for (int i = 1; i < argc; ++i) readAsPlayDoes(argv[i]);
  return 0;
#endif
}
