// SPDX-License-Identifier: MIT
#include "channels.h"

#include <algorithm>
#include <cstdint>

// The position ALSA gives channel `index` of `channels`; 0 for an
// auxiliary channel.
static int alsaPosition(uint32_t channels, uint32_t index) {
  static const int order[] = {SF_CHANNEL_MAP_FRONT_LEFT,   SF_CHANNEL_MAP_FRONT_RIGHT,
                              SF_CHANNEL_MAP_REAR_LEFT,    SF_CHANNEL_MAP_REAR_RIGHT,
                              SF_CHANNEL_MAP_FRONT_CENTER, SF_CHANNEL_MAP_LFE,
                              SF_CHANNEL_MAP_SIDE_LEFT,    SF_CHANNEL_MAP_SIDE_RIGHT};
  if (channels == 1) return SF_CHANNEL_MAP_MONO;
  // The table would give these last channels rear left (3) or side left (7).
  if ((channels == 3 || channels == 7) && index == channels - 1) return 0;
  // Needs index below 8; play_channel_order returns early for larger counts.
  return order[index];
}

// One name for each position libsndfile has two for.
static int samePosition(int position) {
  switch (position) {
    case SF_CHANNEL_MAP_LEFT:
      return SF_CHANNEL_MAP_FRONT_LEFT;
    case SF_CHANNEL_MAP_RIGHT:
      return SF_CHANNEL_MAP_FRONT_RIGHT;
    case SF_CHANNEL_MAP_CENTER:
      return SF_CHANNEL_MAP_FRONT_CENTER;
    default:
      return position;
  }
}

// A 5.1 file's surround pair may be named side or rear: the one the device
// lacks stands for the other.
static int neighbourPosition(int position) {
  switch (position) {
    case SF_CHANNEL_MAP_REAR_LEFT:
      return SF_CHANNEL_MAP_SIDE_LEFT;
    case SF_CHANNEL_MAP_REAR_RIGHT:
      return SF_CHANNEL_MAP_SIDE_RIGHT;
    case SF_CHANNEL_MAP_SIDE_LEFT:
      return SF_CHANNEL_MAP_REAR_LEFT;
    case SF_CHANNEL_MAP_SIDE_RIGHT:
      return SF_CHANNEL_MAP_REAR_RIGHT;
    default:
      return 0;
  }
}

void play_channel_order(const int* file_map, uint32_t channels, uint32_t* source) {
  constexpr uint32_t none = UINT32_MAX;
  for (uint32_t i = 0; i < channels; ++i)
    source[i] = file_map == nullptr || channels > 8 ? i : none;
  if (file_map == nullptr || channels > 8) return;
  bool taken[8] = {};
  // Claims the first untaken file channel at the position, so of duplicates the earlier wins.
  // Position 0 matches nothing, which leaves auxiliary channels to the last pass.
  const auto take = [&](uint32_t device, int position) {
    for (uint32_t file = 0; file < channels; ++file)
      if (!taken[file] && position != 0 && samePosition(file_map[file]) == position) {
        taken[file] = true;
        source[device] = file;
        return true;
      }
    return false;
  };
  // Exact matches go first for the whole device, so that no neighbour takes a channel that has its
  // own place. A file of FL FR FC LFE SL SR gets 0 1 - - 2 3 here, and the next pass fills the
  // gaps with 4 and 5.
  for (uint32_t device = 0; device < channels; ++device)
    take(device, alsaPosition(channels, device));
  for (uint32_t device = 0; device < channels; ++device)
    if (source[device] == none) take(device, neighbourPosition(alsaPosition(channels, device)));
  // Each filled device channel took exactly one file channel, so as many are untaken as are still
  // needed and the search stays below channels.
  uint32_t file = 0;
  for (uint32_t device = 0; device < channels; ++device)
    if (source[device] == none) {
      while (taken[file]) ++file;
      taken[file] = true;
      source[device] = file;
    }
}

void placeChannels(SNDFILE* sound, float* samples, uint32_t frames, uint32_t channels) {
  // Mono has nothing to reorder, and the arrays below hold 8 entries.
  if (channels < 2 || channels > 8) return;
  int file_map[8];
  const bool named = sf_command(sound, SFC_GET_CHANNEL_MAP_INFO, file_map,
                                static_cast<int>(channels * sizeof(int))) == SF_TRUE;
  uint32_t source[8];
  play_channel_order(named ? file_map : nullptr, channels, source);
  // source holds each index once, so sorted means the order is already right.
  if (std::is_sorted(source, source + channels)) return;
  float frame[8];
  // Widened first, since frames * channels could wrap in 32 bits.
  for (float* at = samples; at < samples + uint64_t{frames} * channels; at += channels) {
    // Gathered in a copy, because writing in place would overwrite channels still to be read.
    for (uint32_t i = 0; i < channels; ++i) frame[i] = at[source[i]];
    std::copy_n(frame, channels, at);
  }
}
