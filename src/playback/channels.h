// SPDX-License-Identifier: MIT
// Where each channel of a file goes on the device.
#pragma once

#include <sndfile.h>

#include <cstdint>

// Where each of a file's channels is to go on the device: device channel i
// takes file channel source[i]. ALSA's devices, and the sound servers'
// ALSA plugins, place up to 8 channels as FL FR RL RR FC LFE SL SR (3 and
// 7 channels end on an auxiliary channel instead). `file_map` holds the
// file's positions (libsndfile's SF_CHANNEL_MAP_*), or is null for a file
// that names none. A channel whose position the device lacks takes a rear
// channel for a side one and the other way round, and failing that one of
// the device's channels left over, in the file's order; a file without
// positions, or with more than 8 channels, plays in the order it is stored.
void play_channel_order(const int* file_map, uint32_t channels, uint32_t* source);

// The same for the file open as `sound`, of libsndfile's `format`, by the
// positions it names where libsndfile's account of them is whole: a WAVE
// file's channel mask; a CAF or AIFF file's layout, or an RF64 file's mask,
// where the file's chunks show that libsndfile keeps an entry for each
// channel. Anything else plays in the order it is stored.
void play_file_channel_order(SNDFILE* sound, int format, uint32_t channels, uint32_t* source);

// Puts each of `frames` frames' channels where the device plays them.
void play_place_channels(const uint32_t* source, float* samples, uint64_t frames,
                         uint32_t channels);
