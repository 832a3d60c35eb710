// SPDX-License-Identifier: MIT
// What the libraries under PortAudio do to the whole process, and what PLAY
// does about it.
#pragma once

typedef struct _snd_config snd_config_t;  // ALSA's, from <alsa/conf.h>

// While PortAudio starts and stops, ALSA and JACK write a notice to stderr
// about every device they look at and do not find: scores of lines that
// would bury PLAY's own messages. They are held back meanwhile, and shown
// only when PLAY fails, since then they may say why. A crash meanwhile
// still reaches the terminal, with what was held: the program's fatal
// signals and a sanitizer's report (where it is built with one) put
// stderr back first.
struct held_notices {
  held_notices() { hold(); }
  ~held_notices() { release(true); }

  void hold();
  // `show`: copy what was held to the real stderr.
  void release(bool show);

  int held = -1;   // where stderr goes meanwhile
  int saved = -1;  // the real stderr
};

// PortAudio looks at every device it is shown, and ALSA loads a module for
// each kind, some with large libraries behind them, and unloads them all
// again when PortAudio terminates. Called once PortAudio is initialised, this
// keeps those loaded for the rest of the process, so that a PLAY after the
// first loads none of them again.
void keepAlsaModules();

// Loads, on a thread of its own, the ALSA module of every kind of device
// that ALSA's configuration defines, and keeps them, so that the first PLAY
// starts as quickly as later ones (loading only those of the devices
// PortAudio is shown left it a few milliseconds slower, measured). It reads
// a copy of the configuration and opens no device: nothing it does can
// wait on a sound server.
void preloadAlsaModules();

// PortAudio opens every PCM that ALSA's configuration defines to see what it
// offers: a connection to a sound server for some, a JACK client or a card
// for others, tens of milliseconds on a desktop. PLAY plays on the default
// device alone. This leaves out of `top` each PCM definition that nothing
// else in it names: not the default, not one any string outside its own
// definition mentions (a slave, an alias, a referred name), and not those
// PortAudio passes over anyway. Returns how many it left out.
int dropUnnamedPcms(snd_config_t* top);

// The same on ALSA's own configuration, loaded now as PortAudio will find
// it; PortAudio's termination frees it, and the next load is whole again.
// Whether any definition was left out.
bool dropUnnamedAlsaPcms();

// Whether ALSA's default device is PipeWire's own plugin, by the type its
// definition in ALSA's configuration (as PortAudio loaded it) gives it.
bool alsaDefaultIsPipeWire();

// Whether the PulseAudio server that libpulse reaches (PULSE_SERVER's first
// local socket, or the user's runtime directory's) is PipeWire's, by the
// name of the process listening there. A server elsewhere, or one whose
// process cannot be seen, is not known to be PipeWire's.
bool play_server_is_pipewire();
