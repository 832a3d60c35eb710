// SPDX-License-Identifier: MIT
// PLAY's start-up and memory on ALSA's file plugin over the null device,
// beside the same device opened bare; and PLAY through a private PulseAudio
// server, as on a desktop, beside the server's own player.
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "harness.h"
#include "measure.h"
#include "noise_file.h"
#include "periods.h"
#include "playback.h"
#include "sound.h"
#include "synthesis.h"
#include "wave_file.h"

// The link wraps Pa_OpenStream, so that the first call of whatever callback
// PLAY passes is timed; the library and the callback stay the real ones.
extern "C" PaError __real_Pa_OpenStream(PaStream** stream, const PaStreamParameters* input,
                                        const PaStreamParameters* output, double rate,
                                        unsigned long frames, PaStreamFlags flags,
                                        PaStreamCallback* callback, void* user_data);

static std::atomic<double> first_callback{0.0};
static PaStreamCallback* real_callback;

static double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static int timedCallback(const void* input, void* output, unsigned long frames,
                         const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags,
                         void* user_data) {
  double unset = 0.0;
  first_callback.compare_exchange_strong(unset, now());
  return real_callback(input, output, frames, time, flags, user_data);
}

extern "C" PaError __wrap_Pa_OpenStream(PaStream** stream, const PaStreamParameters* input,
                                        const PaStreamParameters* output, double rate,
                                        unsigned long frames, PaStreamFlags flags,
                                        PaStreamCallback* callback, void* user_data) {
  real_callback = callback;
  return __real_Pa_OpenStream(stream, input, output, rate, frames, flags, timedCallback, user_data);
}

static int silence(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                   PaStreamCallbackFlags, void*) {
  std::memset(output, 0, frames * sizeof(float));
  return paComplete;
}

// The device's own share: initialise, open the default output as PLAY does,
// start, and the first callback; no file.
static double deviceOpenSeconds() {
  first_callback = 0.0;
  const double start = now();
  if (Pa_Initialize() != paNoError) std::abort();
  PaStreamParameters parameters{};
  parameters.device = Pa_GetDefaultOutputDevice();
  parameters.channelCount = 1;
  parameters.sampleFormat = paFloat32;
  parameters.suggestedLatency = Pa_GetDeviceInfo(parameters.device)->defaultLowOutputLatency;
  PaStream* stream;
  if (Pa_OpenStream(&stream, nullptr, &parameters, 44100.0,
                    std::lround(44100.0 * play_period_seconds), paDitherOff, silence,
                    nullptr) != paNoError ||
      Pa_StartStream(stream) != paNoError)
    std::abort();
  while (first_callback == 0.0) Pa_Sleep(1);
  const double seconds = first_callback - start;
  Pa_StopStream(stream);
  Pa_CloseStream(stream);
  Pa_Terminate();
  return seconds;
}

static void play() {
  int result = -1;
  silently([&] { result = play_noise_file(); });
  if (result != 0) std::abort();
}

static void PlayStartup(benchmark::State& state) {
  Pair times;
  for (auto _ : state) {
    const double device = deviceOpenSeconds();
    first_callback = 0.0;
    const double start = now();
    play();
    const double startup = first_callback - start;
    state.SetIterationTime(startup);
    times.add(startup, device);
  }
  times.report(state, "device_open_ms");
  state.counters["beyond_device_ms"] = (times.subject - times.reference) * 1e3;
  state.counters["goal_beyond_ms"] = 50;
}
BENCHMARK(PlayStartup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

static long statusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  std::abort();
}

// How much a first PLAY raises the peak resident memory of a process that
// has not played before, measured in a fresh copy of this program: the heap
// keeps what a PLAY has freed, so a second PLAY in the same process would
// seem to cost nothing.
static const char* measure_memory_flag = "--measure-one-play";

struct play_memory {
  long peak;       // bytes the peak resident memory rose by
  long peak_anon;  // of which private (anonymous) memory, at its highest
};

static play_memory measureOnePlay() {
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const long before = statusKilobytes("VmRSS:");
  const long anon_before = statusKilobytes("RssAnon:");

  // The sample buffer lives only while PLAY runs, so its private memory is
  // watched meanwhile; the rest of the peak is pages of the audio libraries'
  // own files, shared with every other process that maps them.
  std::atomic<bool> playing{true};
  long anon_peak = anon_before;
  std::thread watcher([&] {
    while (playing) {
      anon_peak = std::max(anon_peak, statusKilobytes("RssAnon:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  play();
  playing = false;
  watcher.join();
  return {1024 * (statusKilobytes("VmHWM:") - before), 1024 * (anon_peak - anon_before)};
}

static void PlayMemory(benchmark::State& state) {
  play_memory worst{0, 0};
  for (auto _ : state) {
    const std::string command = std::string("/proc/") + std::to_string(getpid()) + "/exe " +
                                measure_memory_flag + " 2>/dev/null";
    FILE* child = popen(command.c_str(), "r");
    play_memory one;
    if (child == nullptr || std::fscanf(child, "%ld %ld", &one.peak, &one.peak_anon) != 2 ||
        pclose(child) != 0)
      std::abort();
    worst.peak = std::max(worst.peak, one.peak);
    worst.peak_anon = std::max(worst.peak_anon, one.peak_anon);
  }
  const double allowed = static_cast<double>(lfa_eleNum * bytes_per_sample) + 2e6;
  state.counters["added_MB"] = static_cast<double>(worst.peak) / 1e6;
  state.counters["added_private_MB"] = static_cast<double>(worst.peak_anon) / 1e6;
  state.counters["buffer_plus_2MB"] = allowed / 1e6;
  state.counters["ratio"] = static_cast<double>(worst.peak) / allowed;
  state.counters["ratio_private"] = static_cast<double>(worst.peak_anon) / allowed;
  state.counters["goal"] = 1.0;
}
BENCHMARK(PlayMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

// How much private memory, and how much address space, reading a file as
// PLAY does adds, against what the file decodes to, in a fresh copy of this
// program: the memory comes from what decodes, never from what a header
// claims.
static const char* measure_read_flag = "--measure-read";

struct read_memory {
  long peak_anon;  // bytes
  long address_space;
};

static read_memory measureRead(const char* path) {
  const long before = statusKilobytes("RssAnon:");
  const long space_before = statusKilobytes("VmPeak:");
  std::atomic<bool> reading{true};
  long peak = before;
  std::thread watcher([&] {
    while (reading) {
      peak = std::max(peak, statusKilobytes("RssAnon:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  wave_samples read;
  read_progress progress;
  play_read_wave_file(path, read, progress);
  reading = false;
  watcher.join();
  if (read.code != 0) std::abort();
  return {1024 * (std::max(peak, statusKilobytes("RssAnon:")) - before),
          1024 * (statusKilobytes("VmPeak:") - space_before)};
}

// A float WAVE file of `frames` frames of silence, the noise file's header
// made to count them, sparse: it takes no disk.
static void writeSparseWave(const std::string& path, uint64_t frames) {
  const auto data = static_cast<uint32_t>(frames * 4), riff = data + 36;
  unsigned char header[44] = {'R', 'I', 'F',  'F',  0,   0,   0,    0,    'W', 'A', 'V',
                              'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,   3,   0,
                              1,   0,   0x44, 0xac, 0,   0,   0x10, 0xb1, 2,   0,   4,
                              0,   32,  0,    'd',  'a', 't', 'a',  0,    0,   0,   0};
  std::memcpy(header + 4, &riff, 4);
  std::memcpy(header + 40, &data, 4);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, header, sizeof header) != static_cast<ssize_t>(sizeof header) ||
      ftruncate(fd, static_cast<off_t>(sizeof header + frames * 4)) != 0)
    std::abort();
  close(fd);
}

// A FLAC file of `frames` frames of the noise within 16 bits, its header
// claiming `claimed` (0: what it holds).
static void writeFlac(const std::string& path, uint64_t frames, uint64_t claimed) {
  SF_INFO info{};
  info.channels = 1;
  info.samplerate = 44100;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) std::abort();
  std::vector<float> samples(lfa_pink_noise, lfa_pink_noise + frames);
  for (float& sample : samples) sample /= 8;
  sf_write_float(file, samples.data(), static_cast<sf_count_t>(frames));
  sf_close(file);
  if (claimed == 0) return;
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const size_t at = 8 + 13;  // STREAMINFO's total of samples, 36 bits
  bytes[at] = static_cast<char>((bytes[at] & 0xf0) | ((claimed >> 32) & 0x0f));
  for (int i = 0; i < 4; ++i) bytes[at + 1 + i] = static_cast<char>(claimed >> (24 - 8 * i));
  std::ofstream(path, std::ios::binary) << bytes;
}

static void ReadMemory(benchmark::State& state) {
  const std::string path = "read-memory";
  uint64_t decoded = 0;  // frames
  switch (state.range(0)) {
    case 0:  // 1 GiB of float samples
      decoded = uint64_t{1} << 28;
      writeSparseWave(path, decoded);
      state.SetLabel("a 1 GiB float WAVE file");
      break;
    case 1:
      decoded = lfa_eleNum;
      writeFlac(path, decoded, 0);
      state.SetLabel("a 100 s FLAC file");
      break;
    default:
      decoded = 4410;
      writeFlac(path, decoded, UINT32_MAX);
      state.SetLabel("a FLAC file of 0.1 s claiming 2^32 - 1 frames");
      break;
  }
  read_memory worst{0, 0};
  for (auto _ : state) {
    const std::string command = std::string("/proc/") + std::to_string(getpid()) + "/exe " +
                                measure_read_flag + " " + path + " 2>/dev/null";
    FILE* child = popen(command.c_str(), "r");
    read_memory one;
    if (child == nullptr ||
        std::fscanf(child, "%ld %ld", &one.peak_anon, &one.address_space) != 2 ||
        pclose(child) != 0)
      std::abort();
    worst.peak_anon = std::max(worst.peak_anon, one.peak_anon);
    worst.address_space = std::max(worst.address_space, one.address_space);
  }
  unlink(path.c_str());
  const double buffer = static_cast<double>(decoded * sizeof(float)) + 2e6;
  state.counters["added_private_MB"] = static_cast<double>(worst.peak_anon) / 1e6;
  state.counters["added_address_space_MB"] = static_cast<double>(worst.address_space) / 1e6;
  state.counters["decoded_plus_2MB"] = buffer / 1e6;
  state.counters["ratio"] = static_cast<double>(worst.peak_anon) / buffer;
  state.counters["goal"] = 1.0;
}
BENCHMARK(ReadMemory)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(2);

// A sound world of the benchmark's own, so that nothing installed on the
// machine changes the figures; by default its device is a file plugin over
// the null device.
static SoundWorld* world;
static const std::string file_device = captureConfig("/dev/null", "raw");

static double secondsBetween(SoundServer::Clock::time_point from,
                             SoundServer::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The first `frames` of the noise as a file of its own, in a directory of
// its own, where PLAY finds it under its usual name.
static std::string noiseSlice(size_t frames) {
  const std::string directory = "slice-" + std::to_string(frames);
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) std::abort();
  writeSoundFile(directory + "/" + noise_file_name,
                 std::vector<float>(lfa_pink_noise, lfa_pink_noise + frames), 1, 44100);
  return directory;
}

// From paplay's start to the first sample of the noise file at the sink.
static double paplayFirstSample(SoundServer& server) {
  server.forgetSound();
  const auto start = SoundServer::Clock::now();
  int status = -1;
  runCommand({"paplay", noise_file_name}, &status);
  if (status != 0 || !server.settle(std::chrono::milliseconds(200))) std::abort();
  return secondsBetween(start, server.firstSound());
}

// From PLAY's call to the first sample of the noise file at the sink;
// `returned` gets the moment PLAY returned.
static double playFirstSample(SoundServer& server, SoundServer::Clock::time_point* returned) {
  server.forgetSound();
  const auto start = SoundServer::Clock::now();
  play();
  *returned = SoundServer::Clock::now();
  if (!server.settle(std::chrono::milliseconds(200))) std::abort();
  return secondsBetween(start, server.firstSound());
}

// Through the server: from the call to the first sample at the sink, beside
// paplay's, and from the last sample at the sink to PLAY's return. The
// return waits for the once-a-second question after the end, so it depends
// on where in its second the file ends: the lengths step through one.
static void PlayThroughServer(benchmark::State& state) {
  const auto frames = static_cast<size_t>(state.range(0));
  SoundServer server;
  const std::string no_server = world->pulse_server;
  world->pulse_server = server.address();
  world->setAsoundrc(pulse_config);
  world->enter();
  const std::string directory = noiseSlice(frames);
  if (chdir(directory.c_str()) != 0) std::abort();

  Pair first_sample;
  double last_to_return = 0;
  for (auto _ : state) {
    const double paplay = paplayFirstSample(server);

    SoundServer::Clock::time_point returned;
    const double first = playFirstSample(server, &returned);
    state.SetIterationTime(first);
    first_sample.add(first, paplay);
    last_to_return = std::max(last_to_return, secondsBetween(server.lastSound(), returned));
  }
  if (chdir("..") != 0) std::abort();
  world->setAsoundrc(file_device);
  world->pulse_server = no_server;
  world->enter();

  first_sample.report(state, "paplay_ms");
  state.counters["beyond_paplay_ms"] = (first_sample.subject - first_sample.reference) * 1e3;
  state.counters["goal_beyond_ms"] = 50;
  state.counters["last_to_return_ms"] = last_to_return * 1e3;
  state.counters["goal_return_ms"] = 1100;
}
BENCHMARK(PlayThroughServer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Arg(3 * 44100)
    ->Arg(3 * 44100 + 11025)
    ->Arg(3 * 44100 + 22050)
    ->Arg(3 * 44100 + 33075);

// PLAY's start through the server beside paplay's, on the tests' minimal
// ALSA configuration (the null device and the pulse plugin alone) and on
// the machine's own, as a desktop has it: every plugin that
// /usr/share/alsa/alsa.conf.d defines, which PortAudio opens one by one to
// see what it offers, the pulse plugin the default. Medians over the run.
static double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

static void PlayStartThroughServer(benchmark::State& state) {
  const bool desktop = state.range(0) == 1;
  SoundServer server;
  const std::string no_server = world->pulse_server;
  world->pulse_server = server.address();
  if (desktop) {
    world->setAsoundrc("");
  } else {
    world->setAsoundrc(pulse_config);
  }
  world->enter();
  if (desktop) unsetenv("ALSA_CONFIG_PATH");
  const std::string directory = noiseSlice(44100 / 2);
  if (chdir(directory.c_str()) != 0) std::abort();

  std::vector<double> plays, paplays;
  for (auto _ : state) {
    paplays.push_back(paplayFirstSample(server));

    SoundServer::Clock::time_point returned;
    plays.push_back(playFirstSample(server, &returned));
    state.SetIterationTime(plays.back());
  }
  if (chdir("..") != 0) std::abort();
  world->setAsoundrc(file_device);
  world->pulse_server = no_server;
  world->enter();

  state.SetLabel(desktop ? "the machine's ALSA configuration" : "the tests' ALSA configuration");
  state.counters["ms"] = median(plays) * 1e3;
  state.counters["paplay_ms"] = median(paplays) * 1e3;
  state.counters["beyond_paplay_ms"] = (median(plays) - median(paplays)) * 1e3;
  state.counters["goal_beyond_ms"] = desktop ? 10 : 50;
}
BENCHMARK(PlayStartThroughServer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7)
    ->Arg(0)
    ->Arg(1);

// The first PLAY in a process, on the machine's own ALSA configuration
// through the server: from the click to PLAY's first callback, in a fresh
// copy of this program each time, as a user's first click after starting
// Velmora, with and without the program's start-up preparation, beside a
// later PLAY in the same process (whose libraries are loaded).
static const char* first_start_flag = "--measure-first-start";

static void measureFirstStart(const char* server, const char* directory, bool prepared) {
  world->setAsoundrc("");
  world->pulse_server = server;
  world->enter();
  unsetenv("ALSA_CONFIG_PATH");
  if (chdir(directory) != 0) std::abort();
  if (prepared) {
    preparePlayback();
    // A user's click comes no sooner after the window appears.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  double seconds[2];
  for (double& one : seconds) {
    first_callback = 0.0;
    const double start = now();
    play();
    one = first_callback - start;
  }
  std::printf("%f %f\n", seconds[0], seconds[1]);
}

static void FirstPlayStart(benchmark::State& state) {
  SoundServer server;
  const std::string directory = noiseSlice(44100 / 2);
  char here[PATH_MAX];
  if (getcwd(here, sizeof here) == nullptr) std::abort();
  std::vector<double> cold, prepared, later;
  for (auto _ : state) {
    for (const bool prepare : {false, true}) {
      const std::string command = std::string("/proc/") + std::to_string(getpid()) + "/exe " +
                                  first_start_flag + " " + server.address() + " " + here + "/" +
                                  directory + (prepare ? " prepared" : "") + " 2>/dev/null";
      FILE* child = popen(command.c_str(), "r");
      double first = 0, second = 0;
      if (child == nullptr || std::fscanf(child, "%lf %lf", &first, &second) != 2 ||
          pclose(child) != 0)
        std::abort();
      (prepare ? prepared : cold).push_back(first);
      later.push_back(second);
    }
    state.SetIterationTime(prepared.back());
  }
  state.counters["first_ms"] = median(cold) * 1e3;
  state.counters["first_prepared_ms"] = median(prepared) * 1e3;
  state.counters["later_ms"] = median(later) * 1e3;
  state.counters["prepared_beyond_later_ms"] = (median(prepared) - median(later)) * 1e3;
}
BENCHMARK(FirstPlayStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

// PLAY's start through PipeWire's own ALSA plugin, as Debian 13's desktops
// have it, beside pw-play's on the same server. Medians over the run.
static void PlayStartThroughPipeWireAlsa(benchmark::State& state) {
  if (*PIPEWIRE_ALSA_PLUGIN == '\0') {
    state.SkipWithError("PipeWire's ALSA plugin is missing: scripts/pipewire-alsa unpacks it");
    return;
  }
  SoundServer server(SoundServer::pipewire);
  world->setAsoundrc(pipeWireAlsaConfig(PIPEWIRE_ALSA_PLUGIN, server.pipeWireSocket()));
  const std::string directory = noiseSlice(44100 / 2);
  if (chdir(directory.c_str()) != 0) std::abort();

  std::vector<double> plays, pw_plays;
  for (auto _ : state) {
    server.forgetSound();
    const auto start = SoundServer::Clock::now();
    int status = -1;
    runCommand({"pw-play", noise_file_name}, &status,
               SpawnOptions().with({{"PIPEWIRE_REMOTE", server.pipeWireSocket()}}).stderrDropped());
    if (status != 0 || !server.settle(std::chrono::milliseconds(200))) std::abort();
    pw_plays.push_back(secondsBetween(start, server.firstSound()));

    SoundServer::Clock::time_point returned;
    plays.push_back(playFirstSample(server, &returned));
    state.SetIterationTime(plays.back());
  }
  if (chdir("..") != 0) std::abort();
  world->setAsoundrc(file_device);

  state.counters["ms"] = median(plays) * 1e3;
  state.counters["pw_play_ms"] = median(pw_plays) * 1e3;
  state.counters["beyond_pw_play_ms"] = (median(plays) - median(pw_plays)) * 1e3;
  state.counters["goal_beyond_ms"] = 20;
}
BENCHMARK(PlayStartThroughPipeWireAlsa)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7);

int main(int argc, char** argv) {
  SoundWorld sound;
  world = &sound;
  sound.setAsoundrc(file_device);
  sound.enter();
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], first_start_flag) == 0) {
    measureFirstStart(argv[2], argv[3], argc == 5);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], measure_read_flag) == 0) {
    const read_memory added = measureRead(argv[2]);
    std::printf("%ld %ld\n", added.peak_anon, added.address_space);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], measure_memory_flag) == 0) {
    const play_memory added = measureOnePlay();
    std::printf("%ld %ld\n", added.peak, added.peak_anon);
    return 0;
  }
  const std::string scratch = enterScratchDirectory();
  synthPinkNoise(1);
  int written = -1;
  silently([&] { written = writeNoiseFile(); });
  if (written != 0) return 1;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return removeScratchDirectory(scratch);
}
