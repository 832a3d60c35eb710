// SPDX-License-Identifier: MIT
// An ALSA plugin for the tests: a device with a stage its reported delay
// leaves out, as a codec's or a USB device's own buffering can be. Every
// sample reaches the slave `milliseconds` late, behind a line of silence,
// while the delay the stream reports is the slave's alone; what the line
// holds when the stream is dropped never reaches the slave. In .asoundrc:
//
//   pcm_type.unreported_stage { lib "/path/to/libvelmora_unreported_stage.so" }
//   pcm.!default { type unreported_stage  milliseconds 50  slave.pcm "..." }
//
// The slave must take mmap access, as every such filter's must: ALSA's file
// device does.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <cstring>
#include <vector>

namespace {

struct stage {
  snd_pcm_extplug_t ext;
  long milliseconds;
  std::vector<float> line;  // interleaved, a frame per slot
  size_t slot = 0;          // the next frame in and out
};

float* sampleAt(const snd_pcm_channel_area_t& area, snd_pcm_uframes_t frame) {
  return reinterpret_cast<float*>(static_cast<char*>(area.addr) +
                                  (area.first + area.step * frame) / 8);
}

// Each frame in takes the place of the one that has waited longest, which
// goes out.
snd_pcm_sframes_t transfer(snd_pcm_extplug_t* ext, const snd_pcm_channel_area_t* dst_areas,
                           snd_pcm_uframes_t dst_offset, const snd_pcm_channel_area_t* src_areas,
                           snd_pcm_uframes_t src_offset, snd_pcm_uframes_t size) {
  auto* s = static_cast<stage*>(ext->private_data);
  const unsigned channels = ext->channels;
  for (snd_pcm_uframes_t i = 0; i < size; ++i) {
    for (unsigned c = 0; c < channels; ++c) {
      float& held = s->line[s->slot * channels + c];
      const float in = *sampleAt(src_areas[c], src_offset + i);
      *sampleAt(dst_areas[c], dst_offset + i) = held;
      held = in;
    }
    if (!s->line.empty() && ++s->slot == s->line.size() / channels) s->slot = 0;
  }
  return static_cast<snd_pcm_sframes_t>(size);
}

// On every prepare, after a drop too: the line holds silence again.
int init(snd_pcm_extplug_t* ext) {
  auto* s = static_cast<stage*>(ext->private_data);
  const size_t frames = static_cast<size_t>(s->milliseconds) * ext->rate / 1000;
  try {
    s->line.assign(frames * ext->channels, 0.0f);
  } catch (...) {
    return -ENOMEM;
  }
  s->slot = 0;
  return 0;
}

int closeStage(snd_pcm_extplug_t* ext) {
  delete static_cast<stage*>(ext->private_data);
  return 0;
}

snd_pcm_extplug_callback_t callbacksOf() {
  snd_pcm_extplug_callback_t callbacks{};
  callbacks.transfer = transfer;
  callbacks.init = init;
  callbacks.close = closeStage;
  return callbacks;
}
const snd_pcm_extplug_callback_t callbacks = callbacksOf();

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(unreported_stage) {
  snd_config_t* slave = nullptr;
  long milliseconds = -1;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* entry = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(entry, &id) < 0) continue;
    if (std::strcmp(id, "comment") == 0 || std::strcmp(id, "type") == 0 ||
        std::strcmp(id, "hint") == 0)
      continue;
    if (std::strcmp(id, "slave") == 0) {
      slave = entry;
      continue;
    }
    if (std::strcmp(id, "milliseconds") == 0 && snd_config_get_integer(entry, &milliseconds) == 0)
      continue;
    SNDERR("unreported_stage: unknown or malformed field %s", id);
    return -EINVAL;
  }
  if (slave == nullptr || milliseconds < 0) {
    SNDERR("unreported_stage: needs a slave and milliseconds");
    return -EINVAL;
  }
  if (stream != SND_PCM_STREAM_PLAYBACK) return -EINVAL;

  auto* s = new stage{};
  s->milliseconds = milliseconds;
  s->ext.version = SND_PCM_EXTPLUG_VERSION;
  s->ext.name = "velmora tests' unreported stage";
  s->ext.callback = &callbacks;
  s->ext.private_data = s;
  const int error = snd_pcm_extplug_create(&s->ext, name, root, slave, stream, mode);
  if (error < 0) {
    delete s;
    return error;
  }
  snd_pcm_extplug_set_param(&s->ext, SND_PCM_EXTPLUG_HW_FORMAT, SND_PCM_FORMAT_FLOAT_LE);
  snd_pcm_extplug_set_slave_param(&s->ext, SND_PCM_EXTPLUG_HW_FORMAT, SND_PCM_FORMAT_FLOAT_LE);
  *pcmp = s->ext.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(unreported_stage)

}  // extern "C"
