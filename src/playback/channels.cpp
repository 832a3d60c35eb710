// SPDX-License-Identifier: MIT
#include "channels.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

// The position ALSA gives channel `index` of `channels`; 0 for an
// auxiliary channel.
static int alsaPosition(uint32_t channels, uint32_t index) {
  static const int order[] = {SF_CHANNEL_MAP_FRONT_LEFT,   SF_CHANNEL_MAP_FRONT_RIGHT,
                              SF_CHANNEL_MAP_REAR_LEFT,    SF_CHANNEL_MAP_REAR_RIGHT,
                              SF_CHANNEL_MAP_FRONT_CENTER, SF_CHANNEL_MAP_LFE,
                              SF_CHANNEL_MAP_SIDE_LEFT,    SF_CHANNEL_MAP_SIDE_RIGHT};
  if (channels == 1) return SF_CHANNEL_MAP_MONO;
  if ((channels == 3 || channels == 7) && index == channels - 1) return 0;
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
  const auto take = [&](uint32_t device, int position) {
    for (uint32_t file = 0; file < channels; ++file)
      if (!taken[file] && position != 0 && samePosition(file_map[file]) == position) {
        taken[file] = true;
        source[device] = file;
        return true;
      }
    return false;
  };
  for (uint32_t device = 0; device < channels; ++device)
    take(device, alsaPosition(channels, device));
  for (uint32_t device = 0; device < channels; ++device)
    if (source[device] == none) take(device, neighbourPosition(alsaPosition(channels, device)));
  uint32_t file = 0;
  for (uint32_t device = 0; device < channels; ++device)
    if (source[device] == none) {
      while (taken[file]) ++file;
      taken[file] = true;
      source[device] = file;
    }
}

// libsndfile keeps a file's channel positions in a map it sizes as it reads
// the header, and copies out as many entries as the file has channels. For
// a WAVE file it sizes the map by the channel count of its one format chunk.
// For a CAF or AIFF file (up to libsndfile 1.2.2) it holds as many as the
// layout tag names, which may be fewer; and an AIFF file's tag read before
// its COMM chunk, or an RF64 file's second format chunk, leaves the map
// sized for another count. Asking for more than it holds reads past its
// end, so the map is asked for only where the chunks show it whole.
static bool mapIsWhole(SNDFILE* sound, int format, uint32_t channels) {
  const int major = format & SF_FORMAT_TYPEMASK;
  if (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX) return true;
  if (major != SF_FORMAT_RF64 && major != SF_FORMAT_CAF && major != SF_FORMAT_AIFF) return false;
  // A file of more chunks than any real one is not read through.
  constexpr unsigned most_chunks = 4096;
  unsigned chunks = 0, formats = 0;
  bool whole = true;
  for (SF_CHUNK_ITERATOR* chunk = sf_get_chunk_iterator(sound, nullptr); chunk != nullptr;
       chunk = sf_next_chunk_iterator(chunk)) {
    if (++chunks > most_chunks) whole = false;
    unsigned char head[12] = {};
    SF_CHUNK_INFO info;
    std::memset(&info, 0, sizeof info);
    if (!whole || sf_get_chunk_size(chunk, &info) != SF_ERR_NO_ERROR) {
      whole = false;
      continue;
    }
    // An empty chunk's name cannot be asked for: libsndfile divides by the
    // bytes it reads of it. It may be any chunk, so nothing is known.
    const unsigned length = info.datalen;
    if (length == 0) {
      whole = false;
      continue;
    }
    info.datalen = sizeof head;
    info.data = head;
    if (sf_get_chunk_data(chunk, &info) != SF_ERR_NO_ERROR) {
      whole = false;
      continue;
    }
    const std::string id(info.id, std::min<size_t>(info.id_size, sizeof info.id));
    if (id == "fmt " || id == "COMM") {
      ++formats;
    } else if (id == "chan" || id == "CHAN") {
      // The tag, big-endian, names its channel count in its lowest byte.
      const bool named = length >= sizeof head && head[3] >= channels;
      if (!named || (major == SF_FORMAT_AIFF && formats != 1)) whole = false;
    }
  }
  if (major == SF_FORMAT_CAF) return whole;
  return whole && formats == 1;
}

void play_file_channel_order(SNDFILE* sound, int format, uint32_t channels, uint32_t* source) {
  int file_map[8];
  const bool named = channels >= 2 && channels <= 8 && mapIsWhole(sound, format, channels) &&
                     sf_command(sound, SFC_GET_CHANNEL_MAP_INFO, file_map,
                                static_cast<int>(channels * sizeof(int))) == SF_TRUE;
  play_channel_order(named ? file_map : nullptr, channels, source);
}

void play_place_channels(const uint32_t* source, float* samples, uint64_t frames,
                         uint32_t channels) {
  if (channels < 2 || channels > 8 || std::is_sorted(source, source + channels)) return;
  float frame[8];
  for (float* at = samples; at < samples + frames * channels; at += channels) {
    for (uint32_t i = 0; i < channels; ++i) frame[i] = at[source[i]];
    std::copy_n(frame, channels, at);
  }
}
