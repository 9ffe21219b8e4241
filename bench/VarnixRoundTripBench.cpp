// The conversion service's round trip against the same conversion in-process: one CP-D80 page of
// 1864 x 2730 pixels, converted by `CP80ChangeImage` in the process and through `varnix` by the real
// client (spawn, raster over the socket, result file written, read and deleted). Each run is a whole
// process of its own (this program started again in one of its two modes), so that both sides start
// from a cold heap; the runs alternate, A B A B ..., and the figure is the median of the pair ratios.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Pixavon/Pixavon.h"
#include "Varnix/VarnixProtocol.h"
#include "mitsubishi/VarnixClient.h"

using zelo::Data;
using zelo::Value;

namespace {

constexpr int kWidth = 1864, kHeight = 2730;

Data inProcess(Data pixels) {
  tagCPDBandImageParams band{pixels.data(), int64_t(kWidth) * 3, Rect{0, 0, kHeight, kWidth}};
  tagCPAImageEffectParams p{};
  p.ver = 104;
  p.DLLColorTable = -1;
  p.sharpness0 = 4;
  p.gamma = -1;
  p.printMode = 257;
  Data out(size_t(varnix::resultFileBytes(kWidth, kHeight)), 0);
  uint8_t speed = 0;
  if (CP80ChangeImage(&band, &p, Point{kHeight, kWidth}, out.data(), &speed) != 0) std::abort();
  return out;
}

Data throughService(Data raster) {
  auto d = VarnixClient::YMCData([&](WENDRO_RasterProperties* props) {
    props->values["width"] = Value(int64_t(kWidth));
    props->values["height"] = Value(int64_t(kHeight));
    return Value(std::move(raster));  // the page's rendering hands its bitmap over
  });
  if (!d) std::abort();
  return *d;
}

template <class F>
double seconds(F&& f) {
  auto t = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

extern char** environ;

// One run of this program in a mode; false when it failed.
bool runOnce(const char* mode) {
  char self[] = "/proc/self/exe";
  char* argv[] = {self, const_cast<char*>(mode), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Data pageRaster() {
  Data raster(size_t(kWidth) * kHeight * 3);
  uint32_t seed = 1;
  for (auto& b : raster) b = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
  return raster;
}

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!std::getenv("ZELO_VARNIX")) setenv("ZELO_VARNIX", ZELO_VARNIX_EXECUTABLE, 1);
  if (mode == "--in-process") return inProcess(pageRaster()).empty();
  if (mode == "--service") return throughService(pageRaster()).empty();
  if (mode == "--check") return inProcess(pageRaster()) != throughService(pageRaster());
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  if (!runOnce("--check")) {
    std::fprintf(stderr, "the service's result differs from the in-process conversion\n");
    return 1;
  }
  std::vector<double> local, remote, ratios;
  for (int i = 0; i < pairs; ++i) {
    bool ok = true;
    double a = seconds([&] { ok &= runOnce("--in-process"); });
    double b = seconds([&] { ok &= runOnce("--service"); });
    if (!ok) return 1;
    local.push_back(a);
    remote.push_back(b);
    ratios.push_back(b / a);
  }
  const double r = median(ratios);
  std::printf("CP-D80 page %dx%d, %d interleaved pairs of whole processes\n", kWidth, kHeight, pairs);
  std::printf("in-process conversion: median %.1f ms\n", median(local) * 1e3);
  std::printf("through the service:   median %.1f ms\n", median(remote) * 1e3);
  std::printf("median ratio service / in-process: %.4f (round trip %+.2f %% of the conversion)\n", r, (r - 1) * 100);
  return 0;
}
