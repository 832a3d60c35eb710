// SPDX-License-Identifier: MIT
#include "channels.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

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

// A surround pair may be named side or rear: the one the device lacks
// stands for the other.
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

std::vector<int> play_file_positions(SNDFILE* sound, int format, uint32_t channels) {
  std::vector<int> positions(channels);
  if (channels < 2 || channels > 8 || !mapIsWhole(sound, format, channels) ||
      sf_command(sound, SFC_GET_CHANNEL_MAP_INFO, positions.data(),
                 static_cast<int>(channels * sizeof(int))) != SF_TRUE)
    return {};
  return positions;
}

bool play_needs_device_layouts(const std::vector<int>& positions) {
  return !positions.empty() &&
         !(positions.size() == 2 && samePosition(positions[0]) == SF_CHANNEL_MAP_FRONT_LEFT &&
           samePosition(positions[1]) == SF_CHANNEL_MAP_FRONT_RIGHT);
}

bool play_layout::plain() const {
  for (uint32_t i = 0; i < std::min(channels, play_most_placed_channels); ++i)
    if (source[i] != i) return false;
  return true;
}

static const int usual_order[] = {SF_CHANNEL_MAP_FRONT_LEFT,   SF_CHANNEL_MAP_FRONT_RIGHT,
                                  SF_CHANNEL_MAP_REAR_LEFT,    SF_CHANNEL_MAP_REAR_RIGHT,
                                  SF_CHANNEL_MAP_FRONT_CENTER, SF_CHANNEL_MAP_LFE,
                                  SF_CHANNEL_MAP_SIDE_LEFT,    SF_CHANNEL_MAP_SIDE_RIGHT};

static bool hasUsualOrder(uint32_t channels) {
  return channels >= 1 && channels <= 8 && channels != 3 && channels != 7;
}

static std::vector<int> usualLayout(uint32_t channels) {
  if (channels == 1) return {SF_CHANNEL_MAP_MONO};
  return std::vector<int>(usual_order, usual_order + channels);
}

play_device_layouts play_unreported_layouts(uint32_t channels) {
  play_device_layouts layouts;
  if (hasUsualOrder(channels)) layouts.of[channels] = usualLayout(channels);
  return layouts;
}

play_device_layouts play_pulse_layouts() {
  play_device_layouts layouts;
  for (uint32_t count = 1; count <= 8; ++count) {
    layouts.of[count] = usualLayout(hasUsualOrder(count) ? count : count - 1);
    layouts.of[count].resize(count, 0);
  }
  return layouts;
}

// libsndfile's name for ALSA's position `alsa`; 0 for one it has none for.
static int fromAlsa(unsigned alsa) {
  switch (alsa & SND_CHMAP_POSITION_MASK) {
    case SND_CHMAP_MONO:
      return SF_CHANNEL_MAP_MONO;
    case SND_CHMAP_FL:
      return SF_CHANNEL_MAP_FRONT_LEFT;
    case SND_CHMAP_FR:
      return SF_CHANNEL_MAP_FRONT_RIGHT;
    case SND_CHMAP_RL:
      return SF_CHANNEL_MAP_REAR_LEFT;
    case SND_CHMAP_RR:
      return SF_CHANNEL_MAP_REAR_RIGHT;
    case SND_CHMAP_FC:
      return SF_CHANNEL_MAP_FRONT_CENTER;
    case SND_CHMAP_LFE:
      return SF_CHANNEL_MAP_LFE;
    case SND_CHMAP_SL:
      return SF_CHANNEL_MAP_SIDE_LEFT;
    case SND_CHMAP_SR:
      return SF_CHANNEL_MAP_SIDE_RIGHT;
    case SND_CHMAP_RC:
      return SF_CHANNEL_MAP_REAR_CENTER;
    case SND_CHMAP_FLC:
      return SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER;
    case SND_CHMAP_FRC:
      return SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER;
    case SND_CHMAP_TC:
      return SF_CHANNEL_MAP_TOP_CENTER;
    case SND_CHMAP_TFL:
      return SF_CHANNEL_MAP_TOP_FRONT_LEFT;
    case SND_CHMAP_TFR:
      return SF_CHANNEL_MAP_TOP_FRONT_RIGHT;
    case SND_CHMAP_TFC:
      return SF_CHANNEL_MAP_TOP_FRONT_CENTER;
    case SND_CHMAP_TRL:
      return SF_CHANNEL_MAP_TOP_REAR_LEFT;
    case SND_CHMAP_TRR:
      return SF_CHANNEL_MAP_TOP_REAR_RIGHT;
    case SND_CHMAP_TRC:
      return SF_CHANNEL_MAP_TOP_REAR_CENTER;
    default:
      return 0;
  }
}

play_device_layouts play_layouts_of(const std::vector<std::vector<unsigned>>& alsa_maps) {
  play_device_layouts layouts;
  for (const std::vector<unsigned>& map : alsa_maps) {
    if (map.empty() || map.size() > 8 || !layouts.of[map.size()].empty()) continue;
    for (const unsigned position : map) layouts.of[map.size()].push_back(fromAlsa(position));
  }
  return layouts;
}

// Where each of the file's channels goes on `device` (play_silent:
// nowhere), and how well: above all how many play on the speaker their
// positions name, then how many of the rest still play on a speaker, not on
// a channel with no position, which a server may play nowhere.
static uint32_t place(const std::vector<int>& positions, const std::vector<int>& device,
                      uint32_t* source) {
  const auto channels = static_cast<uint32_t>(device.size());
  bool taken[play_most_placed_channels] = {};
  std::fill(source, source + channels, play_silent);
  uint32_t placed = 0;
  for (const auto pick : {samePosition, neighbourPosition})
    for (uint32_t file = 0; file < positions.size(); ++file) {
      if (taken[file]) continue;
      const int wanted = pick(samePosition(positions[file]));
      for (uint32_t slot = 0; wanted != 0 && slot < channels; ++slot)
        if (source[slot] == play_silent && device[slot] == wanted) {
          source[slot] = file;
          taken[file] = true;
          ++placed;
          break;
        }
    }
  // The rest, in the file's order, on the speakers left over, then on the
  // channels with no position.
  uint32_t heard = 0;
  for (const bool speaker : {true, false})
    for (uint32_t file = 0, slot = 0; file < positions.size(); ++file) {
      if (taken[file]) continue;
      while (slot < channels && (source[slot] != play_silent || (device[slot] != 0) != speaker))
        ++slot;
      if (slot == channels) break;
      source[slot] = file;
      taken[file] = true;
      heard += speaker ? 1 : 0;
    }
  return placed * (play_most_placed_channels + 1) + heard;
}

play_layout play_choose_layout(const std::vector<int>& positions, uint32_t file_channels,
                               const play_device_layouts& device) {
  play_layout layout;
  layout.channels = file_channels;
  for (uint32_t i = 0; i < std::min(file_channels, play_most_placed_channels); ++i)
    layout.source[i] = i;
  if (positions.size() != file_channels || file_channels < 2 ||
      file_channels > play_most_placed_channels)
    return layout;
  bool found = false;
  uint32_t best = 0;
  for (uint32_t count = file_channels; count <= play_most_placed_channels; ++count) {
    if (device.of[count].size() != count) continue;
    uint32_t source[play_most_placed_channels];
    const uint32_t score = place(positions, device.of[count], source);
    if (found && score <= best) continue;
    found = true;
    best = score;
    layout.channels = count;
    std::copy_n(source, count, layout.source);
    if (score == file_channels * (play_most_placed_channels + 1)) break;
  }
  return layout;
}
