// SPDX-License-Identifier: MIT
// What the libraries under PortAudio do to the whole process, and what PLAY
// does about it: their notices held back, the devices PortAudio is shown,
// and which sound server is PipeWire's.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "alsa_setup.h"
#include "capture.h"
#include "notices.h"
#include "playing.h"
#include "sound.h"
#include "sound_server.h"
#include "velmora.h"

// While PortAudio starts, JACK's client library says on stderr that it
// finds no server: while PLAY plays, no word of it; when PLAY fails, all
// of it, and PortAudio's own note of what it refused.
TEST_F(Playback, LibraryNoticesReachTheTerminalOnlyWhenPlayFails) {
  captureTo("raw");
  std::string output, errors;
  writeSoundFile(noise_file_name, testSignal(1000), 1, 44100);
  EXPECT_EQ(play(&output, child_file_size_limit, &errors), 0);
  EXPECT_EQ(errors, "");

  writeSoundFile(noise_file_name, testSignal(300 * 10), 300, 44100);
  EXPECT_EQ(play(&output, child_file_size_limit, &errors), play_no_open);
  EXPECT_NE(errors.find("jack"), std::string::npos) << errors;
  EXPECT_NE(errors.find("channelCount"), std::string::npos) << errors;
}

// A crash while the notices are held back still reaches the terminal, and
// what was held with it: under AddressSanitizer its report of a heap
// overflow, in any build the words written just before an abort.
static void crashWhileNoticesAreHeld() {
  held_notices notices;
  std::fputs("a notice held back\n", stderr);
#ifdef __SANITIZE_ADDRESS__
  volatile size_t past_the_end = 8;
  char* block = new char[8];
  block[past_the_end] = 1;
  delete[] block;
#endif
  std::abort();
}

TEST(HeldNotices, ACrashStillReachesTheTerminal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#ifdef __SANITIZE_ADDRESS__
  EXPECT_DEATH(crashWhileNoticesAreHeld(), "heap-buffer-overflow.*a notice held back");
#else
  EXPECT_DEATH(crashWhileNoticesAreHeld(), "a notice held back");
#endif
}

// PLAY reads no gaps from the timing of PipeWire's PulseAudio server: it
// knows that server by the process that holds the socket libpulse reaches,
// whether the server made it or systemd handed it over, and knows no other
// as PipeWire's.
TEST(Server, IsKnownAsPipeWiresByTheProcessThatServesIt) {
  const struct {
    const char* name;
    const char* listener;   // the process that makes the socket
    const char* handed_to;  // the one it hands it to, or none
    const char* server;     // PULSE_SERVER, "@" for the socket; none: the runtime directory's
    bool pipewire;
  } cases[] = {
      {"PipeWirePulse", "pipewire-pulse", nullptr, "unix:@", true},
      {"PipeWireItself", "pipewire", nullptr, "@", true},
      {"PulseAudio", "pulseaudio", nullptr, "unix:@", false},
      {"HandedOverBySystemd", "systemd", "pipewire-pulse", "unix:@", true},
      {"PulseAudioHandedOverBySystemd", "systemd", "pulseaudio", "unix:@", false},
      {"InTheRuntimeDirectory", "pipewire-pulse", nullptr, nullptr, true},
      {"AfterASocketNobodyServes", "pipewire-pulse", nullptr, "unix:/nonexistent/native @", true},
      {"WithAMachineId", "pipewire-pulse", nullptr, "{0123abcd}unix:@", true},
      {"AnotherMachineFirst", "pipewire-pulse", nullptr, "tcp:localhost:4713 unix:@", false},
      {"NobodyListening", nullptr, nullptr, "unix:@", false},
  };
  for (const auto& c : cases) {
    TempDir runtime;
    ASSERT_EQ(mkdir((runtime.path + "/pulse").c_str(), 0700), 0);
    const std::string socket = runtime.path + "/pulse/native";
    std::unique_ptr<NamedListener> server;
    if (c.listener != nullptr)
      server = std::make_unique<NamedListener>(socket, c.listener, c.handed_to);
    setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    unsetenv("PULSE_RUNTIME_PATH");
    if (c.server != nullptr) {
      std::string listed = c.server;
      listed.replace(listed.find('@'), 1, socket);
      setenv("PULSE_SERVER", listed.c_str(), 1);
    } else {
      unsetenv("PULSE_SERVER");
    }
    EXPECT_EQ(play_server_is_pipewire(), c.pipewire) << c.name;
  }
  unsetenv("PULSE_SERVER");
}

// PortAudio is shown only the PCM definitions that the default device may
// lead to: each that a string anywhere outside its own definition names
// (as a slave, an alias, a referred name, with arguments or without) stays
// with all that it names in turn; one that only its own definition or a
// `type` names goes, and so do those that only a dropped one names.
TEST(AlsaConfiguration, KeepsWhatTheDefaultMayLeadToAndDropsTheRest) {
  const struct {
    const char* name;
    const char* config;
    std::vector<std::string> kept;  // besides the default
  } cases[] = {
      {"ATypeNamesNoDefinition",
       "pcm.!default { type pulse }\n"
       "pcm.pulse { type pulse hint.description \"pulse\" }\n"
       "pcm.jack { type jack playback_ports { 0 system:playback_1 } }\n",
       {}},
      {"ASlaveAndWhatItNames",
       "pcm.!default { type plug slave.pcm \"middle\" }\n"
       "pcm.middle { type softvol slave.pcm \"inner\" control.name \"Volume\" }\n"
       "pcm.inner { type file slave.pcm \"null\" file \"/tmp/out.raw\" }\n"
       "pcm.unnamed { type file slave.pcm \"inner\" file \"/tmp/other.raw\" }\n",
       {"middle", "inner"}},
      {"AnAlias",
       "pcm.!default spare\npcm.spare { type null }\npcm.other { type null }\n",
       {"spare"}},
      {"AReferredName",
       "pcm.!default { @func refer name \"pcm.spare\" }\npcm.spare { type null }\n"
       "pcm.other { type null }\n",
       {"spare"}},
      {"WithArguments",
       "pcm.!default { type plug slave.pcm \"dmix:CARD=0,RATE=44100\" }\n"
       "pcm.dmix { @args [ CARD RATE ] @args.CARD { type string } @args.RATE { type integer } "
       "type null }\n"
       "pcm.dsnoop2 { type null }\n",
       {"dmix"}},
      {"NamedOutsideThePcms",
       "pcm.!default { type null }\npcm.spare { type null }\npcm.other { type null }\n"
       "defaults.namehint.device \"spare\"\n",
       {"spare"}},
      {"NamedOnlyByOneThatGoes",
       "pcm.!default { type null }\npcm.first { type plug slave.pcm \"second\" }\n"
       "pcm.second { type null }\n",
       {}},
      {"OnesPortAudioNeverOpensStay",
       "pcm.!default { type null }\npcm.hw { type hw }\npcm.null { type null }\n"
       "pcm.plug { @args [ SLAVE ] @args.SLAVE { type string } type plug slave.pcm $SLAVE }\n",
       {"hw", "null", "plug"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    snd_input_t* input = nullptr;
    ASSERT_EQ(snd_input_buffer_open(&input, c.config, static_cast<ssize_t>(std::strlen(c.config))),
              0);
    snd_config_t* top = nullptr;
    ASSERT_EQ(snd_config_top(&top), 0);
    ASSERT_EQ(snd_config_load(top, input), 0);
    snd_input_close(input);
    snd_config_t* pcms = nullptr;
    ASSERT_EQ(snd_config_search(top, "pcm", &pcms), 0);
    const auto names = [&] {
      std::vector<std::string> ids;
      snd_config_iterator_t i, next;
      snd_config_for_each(i, next, pcms) {
        const char* id = nullptr;
        snd_config_get_id(snd_config_iterator_entry(i), &id);
        ids.emplace_back(id);
      }
      std::sort(ids.begin(), ids.end());
      return ids;
    };
    const size_t before = names().size();
    std::vector<std::string> kept = c.kept;
    kept.emplace_back("default");
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(dropUnnamedPcms(top), static_cast<int>(before - kept.size()));
    EXPECT_EQ(names(), kept);
    snd_config_delete(top);
  }
}
