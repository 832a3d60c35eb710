// SPDX-License-Identifier: MIT
// Where each channel of a file goes on the device: the file's positions, as
// libsndfile has them, on the speakers of a layout the device offers.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <vector>

// The positions (libsndfile's SF_CHANNEL_MAP_*) of the file open as `sound`,
// of libsndfile's `format`, one a channel, where libsndfile's account of
// them is whole: a WAVE file's channel mask; a CAF or AIFF file's layout, or
// an RF64 file's mask, where the file's chunks show that libsndfile keeps
// an entry for each channel. Empty for a file that names none of 2 to 8
// channels, or where libsndfile's account cannot be trusted.
std::vector<int> play_file_positions(SNDFILE* sound, int format, uint32_t channels);

// The layouts a device offers, by channel count: the position of each of
// its channels (0 for one with no position, an auxiliary channel), or none
// for a count it has no layout for. Counts above 8 are not asked about.
struct play_device_layouts {
  std::vector<int> of[9];
};

// ALSA's usual order of `channels` channels, which a device that reports no
// layout of its own is taken to play: for 1, 2, 4, 5, 6 and 8 channels; no
// other count has one, and none is offered for it.
play_device_layouts play_unreported_layouts(uint32_t channels);

// How PulseAudio's ALSA plugin lays out each count, which it reports to no
// one: ALSA's order for 1, 2, 4, 5, 6 and 8 channels, and for 3 and 7 that
// of one fewer with an auxiliary channel last, which a sink plays nowhere.
play_device_layouts play_pulse_layouts();

// The same from ALSA's own report of a device's channel maps
// (snd_pcm_query_chmaps), in ALSA's positions (SND_CHMAP_*).
play_device_layouts play_layouts_of(const std::vector<std::vector<unsigned>>& alsa_maps);

// Where a file's channels go: the device opened with `channels` channels,
// device channel i playing file channel source[i], or silence where that is
// play_silent.
constexpr uint32_t play_silent = UINT32_MAX;
constexpr uint32_t play_most_placed_channels = 8;
struct play_layout {
  uint32_t channels = 1;
  uint32_t source[play_most_placed_channels] = {};
  // Whether device channel i plays file channel i, and no more of them.
  bool plain() const;
};

// Whether a file at `positions` needs to know the device's layouts: not one
// that names none, nor a stereo pair, which every layout of two has.
bool play_needs_device_layouts(const std::vector<int>& positions);

// The layout for a file of `file_channels` at `positions` (empty: none
// named) on a device that offers `device`: of the device's layouts with room
// for the file, the one that puts most of the file's channels on the
// speaker their positions name (a surround pair named side on the rear ones
// where the device has no side ones, and the other way round), then most of
// the rest on some speaker, then has fewest channels. A file channel whose
// speaker the device lacks plays on a speaker the file leaves free, in the
// file's order, and only where none is left on a channel with no position;
// a device channel the file leaves free plays silence. A file that names no
// positions, of more than 8 channels, or on a device that offers no layout
// with room for it, plays its channels in the order they are stored.
play_layout play_choose_layout(const std::vector<int>& positions, uint32_t file_channels,
                               const play_device_layouts& device);
