// SPDX-License-Identifier: MIT
#include "alsa_setup.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

static int keepModule(dl_phdr_info* info, size_t, void*) {
  if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "/libasound_module_") != nullptr)
    dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  return 0;
}

void keepAlsaModules() { dl_iterate_phdr(keepModule, nullptr); }

// The library for PCM type `type`: the one ALSA's configuration names for
// it, or the module of that name beside libasound, as ALSA itself looks.
static std::string moduleOf(snd_config_t* top, const char* type, const std::string& plugins) {
  snd_config_t* lib = nullptr;
  const char* path = nullptr;
  const std::string key = std::string("pcm_type.") + type + ".lib";
  if (snd_config_search(top, key.c_str(), &lib) >= 0 && snd_config_get_string(lib, &path) >= 0)
    return path;
  return plugins + "libasound_module_pcm_" + type + ".so";
}

static void loadModules() {
  Dl_info alsa;
  if (dladdr(reinterpret_cast<void*>(&snd_pcm_open), &alsa) == 0 || alsa.dli_fname == nullptr)
    return;
  std::string plugins = alsa.dli_fname;
  plugins.erase(plugins.rfind('/') + 1);
  plugins += "alsa-lib/";

  snd_config_t* top = nullptr;
  snd_config_update_t* update = nullptr;
  if (snd_config_update_r(&top, &update, nullptr) < 0) return;
  snd_config_t* pcms = nullptr;
  if (top != nullptr && snd_config_search(top, "pcm", &pcms) >= 0) {
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, pcms) {
      snd_config_t* type = nullptr;
      const char* name = nullptr;
      // Types without a module of their own (hw, plug, dmix...) are built
      // into libasound: there is no file to load.
      if (snd_config_search(snd_config_iterator_entry(i), "type", &type) >= 0 &&
          snd_config_get_string(type, &name) >= 0 && std::strchr(name, '/') == nullptr) {
        const std::string module = moduleOf(top, name, plugins);
        if (access(module.c_str(), R_OK) == 0) dlopen(module.c_str(), RTLD_NOW | RTLD_NODELETE);
      }
    }
  }
  if (top != nullptr) snd_config_delete(top);
  snd_config_update_free(update);
}

void preloadAlsaModules() {
  try {
    std::thread(loadModules).detach();
  } catch (const std::system_error&) {
    // Without a thread, the first PLAY loads them itself.
  }
}

// The names a string may give a PCM by: its runs of the characters PCM
// names are made of, so that "plug:'dmix:CARD=0'", "pcm.pulse" and
// "cards.pcm.default" each name the definitions they lead to.
static void addNames(const char* text, std::set<std::string>& names) {
  names.insert(text);
  std::string run;
  for (const char* c = text;; ++c) {
    if (*c != '\0' && (std::isalnum(static_cast<unsigned char>(*c)) || *c == '_' || *c == '-')) {
      run += *c;
    } else {
      if (!run.empty()) names.insert(run);
      run.clear();
      if (*c == '\0') return;
    }
  }
}

// Every name the strings under `node` give, but those of its `type` keys,
// which name a kind of plugin rather than a definition. `skip` is passed
// over with all beneath it.
static void collectNames(snd_config_t* node, const snd_config_t* skip,
                         std::set<std::string>& names) {
  if (node == skip) return;
  const char* id = nullptr;
  const char* text = nullptr;
  switch (snd_config_get_type(node)) {
    case SND_CONFIG_TYPE_STRING:
      if (snd_config_get_id(node, &id) >= 0 && id != nullptr && std::strcmp(id, "type") == 0)
        return;
      if (snd_config_get_string(node, &text) >= 0 && text != nullptr) addNames(text, names);
      return;
    case SND_CONFIG_TYPE_COMPOUND: {
      snd_config_iterator_t i, next;
      snd_config_for_each(i, next, node) {
        collectNames(snd_config_iterator_entry(i), skip, names);
      }
      return;
    }
    default:
      return;
  }
}

int dropUnnamedPcms(snd_config_t* top) {
  snd_config_t* pcms = nullptr;
  if (top == nullptr || snd_config_search(top, "pcm", &pcms) < 0 ||
      snd_config_get_type(pcms) != SND_CONFIG_TYPE_COMPOUND)
    return 0;
  // The ones PortAudio passes over, which it never opens.
  std::set<std::string> kept = {"default", "hw",   "plughw", "plug",  "dsnoop",      "tee",
                                "file",    "null", "shm",    "cards", "rate_convert"};
  std::set<std::string> names;
  collectNames(top, pcms, names);
  const auto named = [&](const char* id) { return kept.count(id) != 0 || names.count(id) != 0; };
  // What a definition that stays names stays too, until nothing more does.
  std::set<std::string> read;
  for (bool more = true; more;) {
    more = false;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, pcms) {
      snd_config_t* pcm = snd_config_iterator_entry(i);
      const char* id = nullptr;
      if (snd_config_get_id(pcm, &id) < 0 || id == nullptr || !named(id) || !read.insert(id).second)
        continue;
      collectNames(pcm, nullptr, names);
      more = true;
    }
  }
  int dropped = 0;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, pcms) {
    snd_config_t* pcm = snd_config_iterator_entry(i);
    const char* id = nullptr;
    if (snd_config_get_id(pcm, &id) >= 0 && id != nullptr && !named(id) &&
        snd_config_delete(pcm) >= 0)
      ++dropped;
  }
  return dropped;
}

bool dropUnnamedAlsaPcms() { return snd_config_update() >= 0 && dropUnnamedPcms(snd_config) > 0; }

// The type that ALSA's configuration (as PortAudio loaded it) gives its
// default device; empty where it gives none.
static std::string defaultType() {
  snd_config_t* definition = nullptr;
  if (snd_config_update() < 0 || snd_config == nullptr ||
      snd_config_search_definition(snd_config, "pcm", "default", &definition) < 0)
    return "";
  snd_config_t* type = nullptr;
  const char* name = nullptr;
  std::string found;
  if (snd_config_search(definition, "type", &type) >= 0 && snd_config_get_string(type, &name) >= 0)
    found = name;
  snd_config_delete(definition);
  return found;
}

bool alsaDefaultIsPipeWire() { return defaultType() == "pipewire"; }

bool alsaDefaultIsPulse() { return defaultType() == "pulse"; }

play_device_layouts alsaDefaultLayouts(uint32_t channels) {
  if (alsaDefaultIsPulse()) return play_pulse_layouts();
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
    return play_unreported_layouts(channels);
  snd_pcm_chmap_query_t** maps = snd_pcm_query_chmaps(pcm);
  snd_pcm_close(pcm);
  if (maps == nullptr) return play_unreported_layouts(channels);
  std::vector<std::vector<unsigned>> reported;
  for (snd_pcm_chmap_query_t** map = maps; *map != nullptr; ++map)
    reported.emplace_back((*map)->map.pos, (*map)->map.pos + (*map)->map.channels);
  snd_pcm_free_chmaps(maps);
  return play_layouts_of(reported);
}
