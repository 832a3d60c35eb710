// SPDX-License-Identifier: MIT
#include "library_quirks.h"

#include <alsa/asoundlib.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern "C" {
// The sanitizers' own, where the program is built with one of them.
void __sanitizer_set_report_fd(void* fd) __attribute__((weak));
const char* __sanitizer_get_report_path() __attribute__((weak));
void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));
}

// What is held back now, for a crash to take to the real stderr: a crash
// reports itself on stderr (glibc's words as it aborts, a sanitizer's
// report), and the notices held may say why.
static std::atomic<int> crash_held{-1}, crash_saved{-1};
static bool reports_redirected = false;

// Puts the real stderr back and copies to it what was held. Only calls
// that are safe in a signal handler.
static void showHeldNotices() {
  const int held = crash_held.exchange(-1), saved = crash_saved.exchange(-1);
  if (held < 0 || saved < 0) return;
  dup2(saved, STDERR_FILENO);
  char text[4096];
  ssize_t n;
  off_t at = 0;
  while ((n = pread(held, text, sizeof text, at)) > 0 &&
         write(STDERR_FILENO, text, static_cast<size_t>(n)) == n)
    at += n;
}

static constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
static struct sigaction before_crash[std::size(crash_signals)];

// Shows what was held, then lets the signal do what it did before: a
// sanitizer's handler report it, or the process die of it.
static void onCrash(int signal, siginfo_t* info, void* context) {
  showHeldNotices();
  for (size_t i = 0; i < std::size(crash_signals); ++i) {
    if (crash_signals[i] != signal) continue;
    const struct sigaction& before = before_crash[i];
    if ((before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction != nullptr) {
      before.sa_sigaction(signal, info, context);
      return;
    }
    if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler != SIG_DFL &&
        before.sa_handler != SIG_IGN) {
      before.sa_handler(signal);
      return;
    }
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

static void watchForCrashes() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (size_t i = 0; i < std::size(crash_signals); ++i) {
      struct sigaction handler {};
      handler.sa_sigaction = onCrash;
      handler.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&handler.sa_mask);
      sigaction(crash_signals[i], &handler, &before_crash[i]);
    }
    if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(showHeldNotices);
  });
}

void held_notices::hold() {
  std::fflush(stderr);
  held = memfd_create("velmora-notices", MFD_CLOEXEC);
  if (held < 0) return;
  saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (saved < 0 || dup2(held, STDERR_FILENO) < 0) {
    if (saved >= 0) close(saved);
    close(held);
    held = saved = -1;
    return;
  }
  watchForCrashes();
  crash_saved.store(saved);
  crash_held.store(held);
  // A sanitizer's report, fatal or not, goes straight to the terminal
  // (where it goes to stderr at all).
  if (__sanitizer_set_report_fd != nullptr && __sanitizer_get_report_path != nullptr &&
      *__sanitizer_get_report_path() == '\0') {
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(saved)));
    reports_redirected = true;
  }
}

void held_notices::release(bool show) {
  if (held < 0) return;
  if (reports_redirected) {
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(STDERR_FILENO)));
    reports_redirected = false;
  }
  crash_held.store(-1);
  crash_saved.store(-1);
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

// A path as the kernel's table of local sockets shows it, where it exists.
static std::string canonicalPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// The inode of the socket listening at `path`, from the kernel's table of
// local sockets; 0 if none is.
static unsigned long listeningSocket(const std::string& path) {
  FILE* table = std::fopen("/proc/net/unix", "re");
  if (table == nullptr) return 0;
  const std::string wanted = canonicalPath(path);
  unsigned long found = 0;
  char line[PATH_MAX + 128];
  while (found == 0 && std::fgets(line, sizeof line, table) != nullptr) {
    // Num RefCount Protocol Flags Type St Inode Path; a listening socket's
    // flags have __SO_ACCEPTCON.
    unsigned long flags = 0, inode = 0;
    int at = 0;
    if (std::sscanf(line, "%*s %*s %*s %lx %*s %*s %lu %n", &flags, &inode, &at) < 2 || at == 0 ||
        (flags & 0x10000) == 0)
      continue;
    std::string bound = line + at;
    bound.erase(bound.find_last_not_of("\n") + 1);
    if (!bound.empty() && canonicalPath(bound) == wanted) found = inode;
  }
  std::fclose(table);
  return found;
}

// Whether a process whose name begins with "pipewire" (pipewire-pulse, or
// pipewire itself with its PulseAudio module) holds that socket: it may
// have made it, or been handed it by systemd on the first connection.
static bool heldByPipeWire(unsigned long inode) {
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return false;
  const std::string socket = "socket:[" + std::to_string(inode) + "]";
  bool held = false;
  while (!held) {
    const dirent* process = readdir(processes);
    if (process == nullptr) break;
    if (process->d_name[0] < '1' || process->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + process->d_name;
    char name[32] = "";
    if (FILE* comm = std::fopen((dir + "/comm").c_str(), "re")) {
      if (std::fgets(name, sizeof name, comm) == nullptr) name[0] = '\0';
      std::fclose(comm);
    }
    if (std::strncmp(name, "pipewire", 8) != 0) continue;
    DIR* fds = opendir((dir + "/fd").c_str());
    if (fds == nullptr) continue;
    while (const dirent* fd = readdir(fds)) {
      char target[64];
      const ssize_t length = readlinkat(dirfd(fds), fd->d_name, target, sizeof target - 1);
      if (length > 0 && socket.compare(0, std::string::npos, target, length) == 0) {
        held = true;
        break;
      }
    }
    closedir(fds);
  }
  closedir(processes);
  return held;
}

bool play_server_is_pipewire() {
  // The servers libpulse tries, in its order: PULSE_SERVER's, or the
  // user's own and then the system's.
  std::vector<std::string> servers;
  if (const char* listed = std::getenv("PULSE_SERVER"); listed != nullptr && *listed != '\0') {
    std::string rest = listed;
    size_t at = 0;
    while ((at = rest.find_first_not_of(' ', at)) != std::string::npos) {
      const size_t end = std::min(rest.find(' ', at), rest.size());
      std::string server = rest.substr(at, end - at);
      at = end;
      if (server[0] == '{') server.erase(0, server.find('}') + 1);  // {machine id}
      if (server.rfind("unix:", 0) == 0) server.erase(0, 5);
      servers.push_back(server);
    }
  } else {
    const char* runtime = std::getenv("PULSE_RUNTIME_PATH");
    const char* user = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0')
      servers.push_back(std::string(runtime) + "/native");
    else if (user != nullptr && *user != '\0')
      servers.push_back(std::string(user) + "/pulse/native");
    servers.push_back("/run/pulse/native");
  }
  for (const std::string& server : servers) {
    // One on another machine is not known; a local one nobody listens at
    // is skipped, as libpulse skips it.
    if (server.empty() || server[0] != '/') return false;
    if (const unsigned long inode = listeningSocket(server)) return heldByPipeWire(inode);
  }
  return false;
}
