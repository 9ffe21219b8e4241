#include <gmodule.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/image/ImageInternal.h"

namespace zelo {

namespace {

// libvips loads every module it finds at its start, and linking them (the HEIF module above all,
// with its codecs) costs more than the rest of a process's start. All but the HEIF module hold only
// loaders for formats that untrusted input may not use. libvips takes its module folder from
// VIPSHOME, so it starts with a prefix under which no module can ever be placed; the HEIF module is
// loaded from libvips' own module folder when a file is met that no other loader reads.
void startWithoutModules() {
  const char* home = getenv("VIPSHOME");
  std::optional<std::string> saved = home ? std::optional<std::string>(home) : std::nullopt;
  setenv("VIPSHOME", "/proc", 1);
  int failed = VIPS_INIT("zelo-halden");
  // Children started later find their own libvips as before.
  if (saved) setenv("VIPSHOME", saved->c_str(), 1);
  else unsetenv("VIPSHOME");
  if (failed) {
    fprintf(stderr, "libvips cannot start: %s\n", vips_error_buffer());
    std::abort();
  }
}

}  // namespace

bool loadHeifLoader() {
  static const bool loaded = [] {
    std::string path = std::string(ZELO_VIPS_LIBDIR) + "/vips-modules-" + std::to_string(vips_version(0)) + "." +
                       std::to_string(vips_version(1)) + "/vips-heif.so";
    // Without the module (it is optional), HEIF files are not images here.
    return g_file_test(path.c_str(), G_FILE_TEST_EXISTS) && g_module_open(path.c_str(), G_MODULE_BIND_LAZY);
  }();
  return loaded;
}

void ensureVips() {
  static std::once_flag once;
  std::call_once(once, [] {
    startWithoutModules();
    // Job images come from outside: only the loaders that are fuzzed and meant for untrusted input.
    vips_block_untrusted_set(TRUE);
    // Pages render side by side on their own queues; each render needs only a few threads.
    if (!getenv("VIPS_CONCURRENCY")) {
      int n = static_cast<int>(std::thread::hardware_concurrency());
      vips_concurrency_set(std::clamp(n, 1, 8));
    }
    // Every drawing builds its own pipeline from fresh sources, so cached operations would never be
    // used again; they would only hold decoded pixels and open files.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
  });
}

namespace {
// libvips' start sets an environment variable (VIPSHOME). Done lazily on a rendering thread, that
// races with any other thread reading the environment (fontconfig does while a window lays out its
// text) and can crash it; so it happens before main, while the process has one thread.
const bool kVipsStartedBeforeThreads = (ensureVips(), true);
}  // namespace

std::string takeVipsError() {
  std::string s = vips_error_buffer();
  vips_error_clear();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  if (s.empty()) s = "image processing failed";
  return s;
}

}  // namespace zelo
