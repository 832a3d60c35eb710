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
