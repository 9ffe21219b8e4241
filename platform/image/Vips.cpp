#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/image/ImageInternal.h"

namespace zelo {

void ensureVips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("zelo-halden") != 0) {
      fprintf(stderr, "libvips cannot start: %s\n", vips_error_buffer());
      std::abort();
    }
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
