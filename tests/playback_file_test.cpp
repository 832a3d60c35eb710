// SPDX-License-Identifier: MIT
// What PLAY makes of whatever a user leaves under the noise file's name: a
// file cut short, damaged, streamed or crafted, one on a filesystem that is
// slow or hangs, or none at all. Each plays what decodes, or is refused with
// the reason why.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <numeric>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "harness.h"
#include "mounts.h"
#include "playing.h"
#include "sound.h"
#include "velmora.h"

// What libsndfile itself decodes of `path`, a block at a time until it
// gives nothing more, and what it said if it stopped at an error.
struct Decoded {
  std::vector<float> samples;
  int channels = 0;
  std::string error;  // empty: it read to the end
};

static Decoded decodedOf(const std::string& path) {
  Decoded decoded;
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return decoded;
  decoded.channels = info.channels;
  std::vector<float> block(4096 * static_cast<size_t>(info.channels));
  sf_count_t got;
  while ((got = sf_readf_float(file, block.data(), 4096)) > 0)
    decoded.samples.insert(decoded.samples.end(), block.begin(),
                           block.begin() + got * info.channels);
  if (sf_error(file) != SF_ERR_NO_ERROR) decoded.error = sf_strerror(file);
  sf_close(file);
  return decoded;
}

// The process's peak of address space so far, in bytes.
static uint64_t addressSpacePeak() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmPeak:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// 100,000 frames of the test signal, within 16 bits' range, at `rate`, in
// libsndfile's `format`.
static void writeCompressed(const std::string& path, int format, int rate = 44100) {
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  info.channels = 1;
  info.samplerate = rate;
  info.format = format;
  std::vector<float> signal = testSignal(100000);
  for (float& sample : signal) sample /= 8;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  sf_write_float(file, signal.data(), static_cast<sf_count_t>(signal.size()));
  sf_close(file);
}

static void cutTo(const std::string& path, off_t length) {
  ASSERT_EQ(truncate(path.c_str(), length), 0);
}

static off_t sizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A FLAC file's STREAMINFO (right after "fLaC" and its block header) ends
// its fixed fields with the total of samples, 36 bits from its 13th byte's
// low nibble on: 0 where the encoder could not go back to write it (a pipe).
static void claimFlacFrames(const std::string& path, uint64_t frames) {
  std::string bytes = readFile(path);
  ASSERT_EQ(bytes.compare(0, 4, "fLaC"), 0);
  const size_t at = 8 + 13;
  bytes[at] = static_cast<char>((bytes[at] & 0xf0) | ((frames >> 32) & 0x0f));
  for (int i = 0; i < 4; ++i) bytes[at + 1 + i] = static_cast<char>(frames >> (24 - 8 * i));
  writeFile(path, bytes);
}

static void flipABit(const std::string& path, double where) {
  std::string bytes = readFile(path);
  bytes[static_cast<size_t>(static_cast<double>(bytes.size()) * where)] ^= 0x10;
  writeFile(path, bytes);
}

// Whatever decodes plays, and PLAY's count says how much: where the read
// stopped at an error it first says so, in libsndfile's words. The buffer
// holds what decodes, never what a header claims.
struct DecodeCase {
  const char* name;
  void (*make)(const std::string& path);
  bool damaged;  // libsndfile stops at an error
};

class PlaybackOfWhatDecodes : public Playback, public testing::WithParamInterface<DecodeCase> {};

TEST_P(PlaybackOfWhatDecodes, PlaysItAndSaysHowMuch) {
  captureTo("raw");
  GetParam().make(noise_file_name);
  const Decoded decoded = decodedOf(noise_file_name);
  ASSERT_EQ(decoded.channels, 1);
  ASSERT_FALSE(decoded.samples.empty());
  ASSERT_EQ(decoded.error.empty(), !GetParam().damaged) << decoded.error;

  const uint64_t peak = addressSpacePeak();
  std::string output;
  EXPECT_EQ(play(&output), 0);
  const std::string unreadable =
      decoded.error.empty()
          ? ""
          : playLine(play_line::unreadable_after, static_cast<uint64_t>(decoded.samples.size()),
                     decoded.error.c_str());
  EXPECT_EQ(output, unreadable + finishedReport(decoded.samples.size()));
  // A decoded frame may be exactly 0: compare from the first that is not.
  size_t first = 0;
  while (first < decoded.samples.size() && decoded.samples[first] == 0.0f) ++first;
  expectPlayed(readFile(capture_), decoded.samples.data() + first, decoded.samples.size() - first);
  // Far less than the gigabytes the claims below would take.
  EXPECT_LT(addressSpacePeak() - peak, uint64_t{1} << 30);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlaybackOfWhatDecodes,
                         testing::Values(
                             // A stream whose end is missing: libsndfile cannot count it.
                             DecodeCase{"VorbisMissingItsLastByte",
                                        [](const std::string& path) {
                                          writeCompressed(path, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
                                          cutTo(path, sizeOf(path) - 1);
                                        },
                                        false},
                             DecodeCase{"VorbisCutMidPage",
                                        [](const std::string& path) {
                                          writeCompressed(path, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
                                          cutTo(path, sizeOf(path) * 3 / 5);
                                        },
                                        false},
                             DecodeCase{"OpusMissingItsLastByte",
                                        [](const std::string& path) {
                                          writeCompressed(path, SF_FORMAT_OGG | SF_FORMAT_OPUS,
                                                          48000);
                                          cutTo(path, sizeOf(path) - 1);
                                        },
                                        false},
                             DecodeCase{"FlacEncodedIntoAPipe",
                                        [](const std::string& path) {
                                          writeCompressed(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
                                          claimFlacFrames(path, 0);
                                        },
                                        false},
                             // Damaged: what decodes before the damage plays.
                             DecodeCase{"FlacCutAtAQuarter",
                                        [](const std::string& path) {
                                          writeCompressed(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
                                          cutTo(path, sizeOf(path) / 4);
                                        },
                                        true},
                             DecodeCase{"FlacCutAt90Percent",
                                        [](const std::string& path) {
                                          writeCompressed(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
                                          cutTo(path, sizeOf(path) * 9 / 10);
                                        },
                                        true},
                             DecodeCase{"FlacMissingItsLastByte",
                                        [](const std::string& path) {
                                          writeCompressed(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
                                          cutTo(path, sizeOf(path) - 1);
                                        },
                                        true},
                             DecodeCase{"FlacWithABitFlippedMidway",
                                        [](const std::string& path) {
                                          writeCompressed(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
                                          flipABit(path, 0.5);
                                        },
                                        true},
                             // Claims: a buffer sized by them would take 16 GiB, or 4.
                             DecodeCase{"FlacClaimingAlmost2To32Frames",
                                        [](const std::string& path) {
                                          writeCompressed(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
                                          claimFlacFrames(path, UINT32_MAX);
                                        },
                                        false},
                             DecodeCase{"FlacClaimingMoreFramesThanTheCursorCounts",
                                        [](const std::string& path) {
                                          writeCompressed(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
                                          claimFlacFrames(path, uint64_t{1} << 34);
                                        },
                                        false}),
                         [](const testing::TestParamInfo<DecodeCase>& info) {
                           return info.param.name;
                         });

// libsndfile counts the frames a file really holds, whatever its header
// promised; those are what play, and what the message reports.
TEST_F(Playback, FileShorterThanItsHeaderPlaysWhatItHolds) {
  captureTo("raw");
  const std::vector<float> signal = testSignal(30000);
  writeSoundFile(noise_file_name, signal, 1, 44100);
  cutTo(noise_file_name, sizeOf(noise_file_name) - 10000 * static_cast<off_t>(sizeof(float)));

  std::string output;
  EXPECT_EQ(play(&output), 0);
  EXPECT_EQ(output, finishedReport(20000));
  expectPlayed(readFile(capture_), signal.data(), 20000);
}

// An MP3 file cut short reads short without an error (its header counted
// the frames it had before): it plays what it holds, and says how much.
TEST_F(Playback, CompressedFileCutShortPlaysWhatItHolds) {
  captureTo("raw");
  writeCompressed(noise_file_name, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
  cutTo(noise_file_name, sizeOf(noise_file_name) * 9 / 10);
  const Decoded decoded = decodedOf(noise_file_name);
  EXPECT_EQ(decoded.error, "");
  ASSERT_LT(decoded.samples.size(), 95000u);
  ASSERT_GT(decoded.samples.size(), 85000u);

  std::string output;
  EXPECT_EQ(play(&output), 0);
  EXPECT_EQ(output, finishedReport(decoded.samples.size()));
  size_t first = 0;
  while (first < decoded.samples.size() && decoded.samples[first] == 0.0f) ++first;
  expectPlayed(readFile(capture_), decoded.samples.data() + first, decoded.samples.size() - first);
}

// An AU file of unknown data size holds whatever follows its header: here
// 2^32 + 16 bytes of 8-bit samples, as a sparse file that takes no disk. In
// mono that is more frames than 32 bits count; in stereo the frames fit,
// but not the samples. Either is refused at once, from the file's length.
template <unsigned char channels>
void writeHugeSparseFile() {
  const unsigned char header[24] = {'.',  's',  'n',  'd',  0, 0, 0, 24,
                                    0xff, 0xff, 0xff, 0xff, 0, 0, 0, 2,
                                    0,    0,    0xac, 0x44, 0, 0, 0, channels};
  const int fd = open(noise_file_name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, header, sizeof header), static_cast<ssize_t>(sizeof header));
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(sizeof header + (uint64_t{1} << 32) + 16)), 0);
  close(fd);
}

// A FIFO in the file's place with a writer that holds it open and has
// written a whole WAVE header into it: a read of it would wait for the
// samples for ever. The writer is this process, until the test ends.
static int fifo_writer = -1;
static void makeFifoWithAWriter() {
  ASSERT_EQ(mkfifo(noise_file_name, 0600), 0);
  fifo_writer = open(noise_file_name, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo_writer, 0);
  writeSoundFile("header.wav", testSignal(100000), 1, 44100);
  const std::string header = readFile("header.wav").substr(0, 4096);
  ASSERT_EQ(::write(fifo_writer, header.data(), header.size()),
            static_cast<ssize_t>(header.size()));
}

// A listening socket in the file's place, which nobody can open.
static int listener = -1;
static void makeSocket() {
  listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, noise_file_name);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
}

// A WAVE file of float samples whose format chunk says `channels`, and
// `tag` for its format.
static std::string waveWith(uint16_t channels, uint16_t tag = 3) {
  const uint16_t block = static_cast<uint16_t>(channels * 4);
  std::string fmt(16, '\0');
  const uint32_t rate = 44100, bytes_per_second = rate * block;
  std::memcpy(&fmt[0], &tag, 2);
  std::memcpy(&fmt[2], &channels, 2);
  std::memcpy(&fmt[4], &rate, 4);
  std::memcpy(&fmt[8], &bytes_per_second, 4);
  std::memcpy(&fmt[12], &block, 2);
  fmt[14] = 32;
  const std::string data(std::max<size_t>(block, 4) * 10, '\0');
  const auto size = [](size_t n) {
    const auto value = static_cast<uint32_t>(n);
    return std::string(reinterpret_cast<const char*>(&value), 4);
  };
  const std::string body = "WAVEfmt " + size(fmt.size()) + fmt + "data" + size(data.size()) + data;
  return "RIFF" + size(body.size()) + body;
}

// A FLAC file whose first audio frame is damaged: nothing decodes.
static void writeFlacDamagedFromItsStart() {
  writeCompressed(noise_file_name, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  std::string bytes = readFile(noise_file_name);
  // After "fLaC", the metadata blocks; the last has the top bit of its
  // type byte set. The first frame follows it.
  size_t at = 4;
  for (;;) {
    const bool last = (static_cast<unsigned char>(bytes[at]) & 0x80) != 0;
    at += 4 + ((static_cast<unsigned char>(bytes[at + 1]) << 16) |
               (static_cast<unsigned char>(bytes[at + 2]) << 8) |
               static_cast<unsigned char>(bytes[at + 3]));
    if (last) break;
  }
  std::fill(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at) + 64,
            '\x55');
  writeFile(noise_file_name, bytes);
}

// Refused before anything plays: the line for the refusal, then why, in
// the system's or libsndfile's words.
struct RefusalCase {
  const char* name;
  void (*make)();
  int code;
  std::string message;
};

class PlaybackRefusal : public Playback, public testing::WithParamInterface<RefusalCase> {
 protected:
  void TearDown() override {
    for (int* fd : {&fifo_writer, &listener}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    Playback::TearDown();
  }
};

TEST_P(PlaybackRefusal, SaysWhy) {
  const RefusalCase& c = GetParam();
  captureTo("raw");
  c.make();

  std::string output;
  EXPECT_EQ(play(&output), c.code);
  EXPECT_EQ(output, c.message);
  EXPECT_TRUE(readFile(capture_).empty()) << "nothing may have played";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaybackRefusal,
    testing::Values(
        RefusalCase{"NoFile", [] {}, play_no_file, noFileReport("No such file or directory")},
        RefusalCase{"DirectoryInItsPlace", [] { ASSERT_EQ(mkdir(noise_file_name, 0700), 0); },
                    play_no_file, noFileReport("Is a directory")},
        // Neither may block the read, or never end it.
        RefusalCase{"FifoInItsPlace", makeFifoWithAWriter, play_no_file,
                    noFileReport("Is a FIFO, not a regular file")},
        RefusalCase{"LinkToADevice", [] { ASSERT_EQ(symlink("/dev/zero", noise_file_name), 0); },
                    play_no_file, noFileReport("Is a character device, not a regular file")},
        RefusalCase{"SocketInItsPlace", makeSocket, play_no_file,
                    noFileReport("Is a socket, not a regular file")},
        RefusalCase{"NotAudio", [] { writeFile(noise_file_name, "just some text\n"); },
                    play_no_file, noFileReport("Format not recognised.")},
        RefusalCase{"Empty", [] { writeFile(noise_file_name, ""); }, play_no_file,
                    noFileReport("Format not recognised.")},
        RefusalCase{"NoChannels", [] { writeFile(noise_file_name, waveWith(0)); }, play_no_file,
                    noFileReport("Channel count is zero.")},
        RefusalCase{"TooManyChannels", [] { writeFile(noise_file_name, waveWith(2000)); },
                    play_no_file, noFileReport("Too many channels specified.")},
        RefusalCase{"UnknownFormatTag", [] { writeFile(noise_file_name, waveWith(2, 0x1234)); },
                    play_no_file,
                    noFileReport("Error in WAV/W64/RF64 file. Malformed 'fmt ' chunk.")},
        RefusalCase{"MoreFramesThanTheCursorCounts", writeHugeSparseFile<1>, play_too_long,
                    playLine(play_line::too_long, uint64_t{4294967312}, 1u)},
        RefusalCase{"MoreStereoSamplesThanTheCursorCounts", writeHugeSparseFile<2>, play_too_long,
                    playLine(play_line::too_long, uint64_t{2147483656}, 2u)},
        RefusalCase{"FlacDamagedFromItsFirstFrame", writeFlacDamagedFromItsStart, play_no_read,
                    playLine(play_line::no_read, "Error : flac decoder lost sync.")}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// A file the user may not read: as an ordinary user (a child of a test
// run as root drops to one), the system's own words.
TEST_F(Playback, RefusesAFileTheUserMayNotReadAndSaysWhy) {
  constexpr uid_t ordinary = 65534;
  writeSoundFile(noise_file_name, testSignal(100), 1, 44100);
  ASSERT_EQ(chmod(noise_file_name, 0), 0);
  ASSERT_EQ(chmod(dir_.path.c_str(), 0755), 0);
  const bool root = geteuid() == 0;
  const ChildEnd end = inChild([&] {
    if (root && (setgroups(0, nullptr) != 0 || setresgid(ordinary, ordinary, ordinary) != 0 ||
                 setresuid(ordinary, ordinary, ordinary) != 0))
      return 3;
    std::string output;
    const int code = play(&output);
    std::fputs(output.c_str(), stdout);
    std::fflush(stdout);
    return code == play_no_file ? 0 : 1;
  });
  EXPECT_TRUE(exitedWith(end, 0)) << "status " << end.status;
  EXPECT_EQ(end.output, noFileReport("Permission denied"));
}

// libsndfile keeps a file's channel positions in a map that, for some
// crafted files, holds fewer entries than the file has channels: PLAY asks
// for the map only where the file's chunks show it whole, and otherwise
// plays the channels in the order they are stored. A 5.1 file's channels
// (L R C LFE BL BR) go where ALSA's usual 6 channels are (FL FR RL RR FC
// LFE), on a device that reports no layout of its own.
static const std::vector<uint32_t> stored = {0, 1, 2, 3, 4, 5};
static const std::vector<uint32_t> placed = {0, 1, 4, 5, 2, 3};

// 300 frames of six channels, with the 5.1 map above, in `format`.
static void writeFiveOne(int format) {
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  info.channels = 6;
  info.samplerate = 44100;
  info.format = format;
  SNDFILE* file = sf_open(noise_file_name, SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  int map[6] = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT,     SF_CHANNEL_MAP_CENTER,
                SF_CHANNEL_MAP_LFE,  SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};
  ASSERT_EQ(sf_command(file, SFC_SET_CHANNEL_MAP_INFO, map, sizeof map), SF_TRUE);
  const std::vector<float> signal = testSignal(6 * 300);
  sf_writef_float(file, signal.data(), 300);
  sf_close(file);
}

static uint32_t bigEndian(const std::string& bytes, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
         static_cast<unsigned char>(bytes[at + 3]);
}

// Gives the layout chunk (`id`, its size field `size_bytes` long) the tag
// of stereo: two channels named, of the file's six.
static void tagStereo(const char* id, size_t size_bytes) {
  std::string bytes = readFile(noise_file_name);
  const size_t at = bytes.find(id);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(bigEndian(bytes, at + 4 + size_bytes), (121u << 16) | 6);
  const char stereo[4] = {0, 101, 0, 2};
  bytes.replace(at + 4 + size_bytes, 4, stereo, 4);
  writeFile(noise_file_name, bytes);
}

// Moves an AIFF file's CHAN chunk before its COMM chunk, which libsndfile
// then reads with no channel count yet.
static void layoutBeforeFormat() {
  std::string bytes = readFile(noise_file_name);
  std::vector<std::string> chunks;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const size_t length = 8 + ((bigEndian(bytes, at + 4) + 1) & ~1u);
    chunks.push_back(bytes.substr(at, length));
    at += length;
  }
  const auto named = [&](const char* id) {
    return std::find_if(chunks.begin(), chunks.end(),
                        [&](const std::string& chunk) { return chunk.compare(0, 4, id) == 0; });
  };
  const auto layout = named("CHAN");
  ASSERT_NE(layout, chunks.end());
  const std::string moved = *layout;
  chunks.erase(layout);
  chunks.insert(named("COMM"), moved);
  writeFile(noise_file_name,
            bytes.substr(0, 12) + std::accumulate(chunks.begin(), chunks.end(), std::string()));
}

// Puts a second format chunk, of six float channels and no mask, after an
// RF64 file's first, whose mask names two.
static void secondFormatChunk() {
  std::string bytes = readFile(noise_file_name);
  const size_t at = bytes.find("fmt ");
  ASSERT_NE(at, std::string::npos);
  uint32_t length;
  std::memcpy(&length, &bytes[at + 4], 4);
  std::string second = waveWith(6).substr(12, 8 + 16);
  bytes.insert(at + 8 + length, second);
  writeFile(noise_file_name, bytes);
}

struct LayoutCase {
  const char* name;
  void (*make)();
  uint32_t channels;
  const std::vector<uint32_t>* order;  // device channel i plays file channel order[i]
};

class PlaybackOfALayout : public Playback, public testing::WithParamInterface<LayoutCase> {};

TEST_P(PlaybackOfALayout, PutsEachChannelWhereItsWholeMapSays) {
  const LayoutCase& c = GetParam();
  captureTo("raw");
  c.make();
  const Decoded decoded = decodedOf(noise_file_name);
  ASSERT_EQ(decoded.channels, static_cast<int>(c.channels));
  const size_t frames = decoded.samples.size() / c.channels;
  std::vector<float> expected(decoded.samples.size());
  for (size_t frame = 0; frame < frames; ++frame)
    for (uint32_t device = 0; device < c.channels; ++device)
      expected[frame * c.channels + device] =
          decoded.samples[frame * c.channels + (*c.order)[device]];

  std::string output;
  EXPECT_EQ(play(&output), 0);
  EXPECT_EQ(output, finishedReport(frames));
  expectPlayed(readFile(capture_), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaybackOfALayout,
    testing::Values(
        LayoutCase{"WaveMask", [] { writeFiveOne(SF_FORMAT_WAVEX | SF_FORMAT_FLOAT); }, 6, &placed},
        LayoutCase{"Rf64Mask", [] { writeFiveOne(SF_FORMAT_RF64 | SF_FORMAT_FLOAT); }, 6, &placed},
        LayoutCase{"CafLayout", [] { writeFiveOne(SF_FORMAT_CAF | SF_FORMAT_FLOAT); }, 6, &placed},
        LayoutCase{"AiffLayout", [] { writeFiveOne(SF_FORMAT_AIFF | SF_FORMAT_FLOAT); }, 6,
                   &placed},
        LayoutCase{"CafTaggedStereo",
                   [] {
                     writeFiveOne(SF_FORMAT_CAF | SF_FORMAT_FLOAT);
                     tagStereo("chan", 8);
                   },
                   6, &stored},
        LayoutCase{"AiffTaggedStereo",
                   [] {
                     writeFiveOne(SF_FORMAT_AIFF | SF_FORMAT_FLOAT);
                     tagStereo("CHAN", 4);
                   },
                   6, &stored},
        LayoutCase{"AiffLayoutBeforeItsChannelCount",
                   [] {
                     writeFiveOne(SF_FORMAT_AIFF | SF_FORMAT_FLOAT);
                     layoutBeforeFormat();
                   },
                   6, &stored},
        LayoutCase{"Rf64SecondFormatChunk",
                   [] {
                     SF_INFO info;
                     std::memset(&info, 0, sizeof info);
                     info.channels = 2;
                     info.samplerate = 44100;
                     info.format = SF_FORMAT_RF64 | SF_FORMAT_FLOAT;
                     SNDFILE* file = sf_open(noise_file_name, SFM_WRITE, &info);
                     ASSERT_NE(file, nullptr);
                     int map[2] = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT};
                     ASSERT_EQ(sf_command(file, SFC_SET_CHANNEL_MAP_INFO, map, sizeof map),
                               SF_TRUE);
                     const std::vector<float> signal = testSignal(2 * 900);
                     sf_writef_float(file, signal.data(), 900);
                     sf_close(file);
                     secondFormatChunk();
                   },
                   6, &stored}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

// The noise file on a FUSE filesystem of the test's own (support/
// slow_file.py), which serves it slowly, fails or never answers, as a
// network mount may. PLAY runs in a child with a mount namespace of its
// own, where the filesystem is mounted; the child prints its result.
struct Served {
  bool mounted = false;
  std::string why;  // where it was not
  int code = -1;
  std::string output;
  double seconds = 0;  // from the click until PLAY returned
};

class PlaybackOfAServedFile : public Playback {
 protected:
  Served playServed(const std::vector<float>& signal, const std::vector<std::string>& options) {
    writeSoundFile("source.wav", signal, 1, 44100);
    const std::string mount = dir_.path + "/mount" + std::to_string(++mounts_);
    // The filesystem ends once this test closes its end of the pipe, as it
    // does below whatever became of the child: a read of it that never
    // returns would keep both the child and the filesystem from ending.
    int lifeline[2];
    if (pipe2(lifeline, O_CLOEXEC) != 0) return Served{};
    Child child = startInChild([&]() -> int {
      close(lifeline[1]);
      const int watched = fcntl(lifeline[0], F_DUPFD, 3);
      if (mkdir(mount.c_str(), 0755) != 0 || !privateMounts(mount, true)) return no_private_mounts;
      std::vector<std::string> argv = {SLOW_FILE_TOOL, mount, dir_.path + "/source.wav",
                                       "--until-closed", std::to_string(watched)};
      argv.insert(argv.end(), options.begin(), options.end());
      Child server = spawn(argv, SpawnOptions().stdoutInherited().stderrDropped());
      const std::string served = mount + "/noise.wav";
      struct stat st;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (stat(served.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (!running(server) || std::chrono::steady_clock::now() > until) return no_private_mounts;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      unlink(noise_file_name);
      if (symlink(served.c_str(), noise_file_name) != 0) return 2;
      std::string output;
      const int code = play(&output);
      std::printf("%d %f\n%s", code, std::chrono::duration<double>(play_took_).count(),
                  output.c_str());
      std::fflush(stdout);
      _exit(0);  // past a read that may never return
    });
    readUntil(child, "the end of its output", std::chrono::seconds(30));
    close(lifeline[0]);
    close(lifeline[1]);
    ChildEnd end;
    end.status = waitFor(child, std::chrono::seconds(10));
    killChild(child);
    end.output = child.output;
    Served served;
    if (exitedWith(end, no_private_mounts)) {
      served.why =
          "no FUSE filesystem can be mounted here (needs python3-pyfuse3, /dev/fuse and "
          "a mount namespace)";
      return served;
    }
    EXPECT_TRUE(exitedWith(end, 0)) << "status " << end.status << ": " << end.output;
    served.mounted = true;
    const size_t newline = end.output.find('\n');
    if (newline == std::string::npos) return served;
    std::sscanf(end.output.c_str(), "%d %lf", &served.code, &served.seconds);
    served.output = end.output.substr(newline + 1);
    return served;
  }

 private:
  int mounts_ = 0;
};

// A read that never returns (a hung network mount) is given up once it
// has given no data for 5 seconds: the window is back, and PLAY says why.
TEST_F(PlaybackOfAServedFile, ReadThatNeverReturnsIsGivenUp) {
  captureTo("raw");
  limits_.read_stall = 2;  // past the notice, which comes after a second
  const Served served = playServed(testSignal(100000), {"--hang-at", "200000"});
  if (!served.mounted) GTEST_SKIP() << served.why;
  EXPECT_EQ(served.code, play_read_stalled);
  EXPECT_EQ(served.output, playLine(play_line::still_reading) +
                               playLine(play_line::read_stalled, limits_.read_stall));
  EXPECT_GE(served.seconds, limits_.read_stall - 0.5);
  EXPECT_LT(served.seconds, limits_.read_stall + 5);
  EXPECT_TRUE(readFile(capture_).empty());
}

// A slow one says so once it has taken a second, then plays the whole file.
TEST_F(PlaybackOfAServedFile, SlowReadSaysItIsReadingThenPlaysTheWholeFile) {
  captureTo("raw");
  const std::vector<float> signal = testSignal(100000);
  limits_.read_notice = 0.5;  // the click's, shortened below the read's second
  const Served served = playServed(signal, {"--rate", "400000"});
  if (!served.mounted) GTEST_SKIP() << served.why;
  EXPECT_EQ(served.code, 0);
  EXPECT_EQ(served.output, playLine(play_line::still_reading) + finishedReport(100000));
  expectPlayed(readFile(capture_), signal);
}

// A read that keeps giving data is never given up, however long it takes
// in all: the bound is on a wait with no data (here shortened below the
// read's second).
TEST_F(PlaybackOfAServedFile, SlowReadThatKeepsGivingDataIsNotGivenUp) {
  captureTo("raw");
  const std::vector<float> signal = testSignal(100000);
  limits_.read_stall = 0.8;
  limits_.read_notice = 0.25;
  const Served served = playServed(signal, {"--rate", "400000"});
  if (!served.mounted) GTEST_SKIP() << served.why;
  EXPECT_EQ(served.code, 0);
  EXPECT_EQ(served.output, playLine(play_line::still_reading) + finishedReport(100000));
  EXPECT_GT(served.seconds, limits_.read_stall) << "the read did not outlast the bound";
  expectPlayed(readFile(capture_), signal);
}

// A read that fails (a failing disk, a mount that went away) says so in the
// system's words: in the header, the file is refused; past it, what was
// read before plays.
TEST_F(PlaybackOfAServedFile, ReadThatFailsSaysWhy) {
  captureTo("raw");
  const std::vector<float> signal = testSignal(100000);
  Served served = playServed(signal, {"--fail-at", "8"});
  if (!served.mounted) GTEST_SKIP() << served.why;
  EXPECT_EQ(served.code, play_no_file);
  EXPECT_EQ(served.output, noFileReport("Input/output error"));

  served = playServed(signal, {"--fail-at", std::to_string(44 + 50000 * 4)});
  EXPECT_EQ(served.code, 0);
  std::smatch said;
  ASSERT_TRUE(std::regex_search(served.output, said, std::regex("unreadable after ([0-9]+) ")))
      << served.output;
  const size_t frames = std::stoul(said[1]);
  EXPECT_GT(frames, 0u);
  EXPECT_LE(frames, 50000u);
  EXPECT_EQ(served.output,
            playLine(play_line::unreadable_after, uint64_t{frames}, "Input/output error") +
                finishedReport(frames));
  expectPlayed(readFile(capture_), signal.data(), frames);
}
