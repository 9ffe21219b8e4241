// Preloaded into zelo-halden by bench_malloc on both sides of its comparison, so that both load the
// same library: with ZELO_BENCH_MALLOPT=ignore the program's mallopt calls change nothing (glibc keeps
// its own mmap threshold, which rises to the largest block freed); otherwise they reach glibc.
#include <dlfcn.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

extern "C" int mallopt(int param, int value) {
  const char* how = getenv("ZELO_BENCH_MALLOPT");
  if (how && std::strcmp(how, "ignore") == 0) return 1;
  static const auto real = reinterpret_cast<int (*)(int, int)>(dlsym(RTLD_NEXT, "mallopt"));
  return real ? real(param, value) : 0;
}
