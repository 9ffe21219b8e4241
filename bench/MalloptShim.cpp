// Preloaded into zelo-halden by bench_malloc on both sides of its comparison, so that both load the
// same library. ZELO_BENCH_MALLOPT tells it what to do with the program's mallopt calls: "ignore"
// (glibc keeps its own mmap threshold, which rises to the largest block freed), a number (the mmap
// threshold set is that many bytes instead), or anything else (they reach glibc as made).
#include <dlfcn.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

extern "C" int mallopt(int param, int value) {
  static const auto real = reinterpret_cast<int (*)(int, int)>(dlsym(RTLD_NEXT, "mallopt"));
  const char* how = getenv("ZELO_BENCH_MALLOPT");
  if (how && std::strcmp(how, "ignore") == 0) return 1;
  if (how && param == M_MMAP_THRESHOLD && std::atoi(how) > 0) value = std::atoi(how);
  return real ? real(param, value) : 0;
}
