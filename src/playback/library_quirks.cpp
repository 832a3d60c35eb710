// SPDX-License-Identifier: MIT
#include "library_quirks.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

void held_notices::hold() {
  std::fflush(stderr);
  held = memfd_create("velmora-notices", MFD_CLOEXEC);
  if (held < 0) return;
  saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (saved < 0 || dup2(held, STDERR_FILENO) < 0) {
    if (saved >= 0) close(saved);
    close(held);
    held = saved = -1;
  }
}

void held_notices::release(bool show) {
  if (held < 0) return;
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  char text[4096];
  ssize_t n;
  if (show && lseek(held, 0, SEEK_SET) == 0)
    while ((n = read(held, text, sizeof text)) > 0)
      if (write(STDERR_FILENO, text, static_cast<size_t>(n)) != n) break;
  close(held);
  held = saved = -1;
}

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

bool alsaDefaultIsPipeWire() {
  snd_config_t* definition = nullptr;
  if (snd_config_update() < 0 || snd_config == nullptr ||
      snd_config_search_definition(snd_config, "pcm", "default", &definition) < 0)
    return false;
  snd_config_t* type = nullptr;
  const char* name = nullptr;
  const bool pipewire = snd_config_search(definition, "type", &type) >= 0 &&
                        snd_config_get_string(type, &name) >= 0 &&
                        std::strcmp(name, "pipewire") == 0;
  snd_config_delete(definition);
  return pipewire;
}
