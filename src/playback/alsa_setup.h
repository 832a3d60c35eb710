// SPDX-License-Identifier: MIT
// ALSA's configuration and modules, as PortAudio finds them: what PLAY
// shows PortAudio, and what it keeps loaded.
#pragma once

#include <cstdint>

#include "channels.h"

typedef struct _snd_config snd_config_t;  // ALSA's, from <alsa/conf.h>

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
// The same for PulseAudio's plugin.
bool alsaDefaultIsPulse();

// The layouts ALSA's default device offers: those it reports for itself;
// PulseAudio's plugin's, which it reports to no one, by the type of the
// default; or, where it reports none or does not open, ALSA's usual order
// of `channels`, the file's count. The device is opened (without waiting
// for it) only to ask, and closed again.
play_device_layouts alsaDefaultLayouts(uint32_t channels);
