// The conversion service's round trip against the same conversion in-process: one CP-D80 page of
// 1864 x 2730 pixels, converted by `CP80ChangeImage` in the process and through `varnix` by the real
// client (spawn, raster over the socket, result file written, read and deleted). Each run is a whole
// process of its own (this program started again in one of its modes), so that every side starts from
// a cold heap and pays its own start and end. Both sides make the same raster and end with the page's
// print data in memory. The runs alternate within each round, and each figure is the median over the
// rounds of that round's own ratio to the conversion: the in-process run less the run that only makes
// the raster (its process start and the raster are no part of the conversion).
//
// The parts of the round trip come from three more kinds of run, all through the real service: one
// that only starts it (an empty call), one that sends it the whole raster and is refused before the
// framework (start + transfer), and one that only makes the raster (the base every run shares).
// The rest (result file written, read, deleted, and the service's end) is the difference.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Pixavon/Pixavon.h"
#include "Varnix/VarnixProtocol.h"
#include "mitsubishi/VarnixClient.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/service/ServiceMessage.h"

using zelo::Data;
using zelo::Value;

namespace {

constexpr int kWidth = 1864, kHeight = 2730;

Data pageRaster() {
  Data raster(size_t(kWidth) * kHeight * 3);
  uint32_t seed = 1;
  for (auto& b : raster) b = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
  return raster;
}

Data inProcess(Data pixels) {
  tagCPDBandImageParams band{pixels.data(), int64_t(kWidth) * 3, Rect{0, 0, kHeight, kWidth}};
  tagCPAImageEffectParams p{};
  p.ver = 104;
  p.DLLColorTable = -1;
  p.sharpness0 = 4;
  p.gamma = -1;
  p.printMode = 257;
  // Made as the client makes its buffer for the result, so that both sides pay the same for the memory.
  Data out = zelo::service::populatedBuffer(size_t(varnix::resultFileBytes(kWidth, kHeight)));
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
  return std::move(*d);
}

// A call the service answers without converting: an empty raster (only the start), or the whole
// raster with a print size it refuses after reading it (start and transfer). True when it replied.
bool refusedCall(Data raster) {
  auto connection = zelo::service::ServiceConnection::make(VarnixClient::serviceExecutable());
  connection->resume();
  dispatch::Group group;
  group.enter();
  std::atomic<bool> waiting{true};
  auto release = [&] {
    if (waiting.exchange(false)) group.leave();
  };
  connection->setInterruptionHandler(release);
  bool replied = false;
  Value options = Value::dict();
  options.set("width", int64_t(raster.empty() ? 0 : kWidth));
  options.set("height", int64_t(raster.empty() ? 0 : kHeight));
  options.set("widthOutput", int64_t(-1));
  varnix::RemoteProxy(connection).cdp80OptionsReply(std::move(raster), options, [&](auto, auto error) {
    replied = bool(error);
    release();
  });
  group.wait();
  connection->invalidate();
  return replied;
}

// The q-quantile, interpolated between neighbours (0.5: the median).
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double at = q * double(v.size() - 1);
  const size_t below = size_t(at);
  if (below + 1 >= v.size()) return v.back();
  return v[below] + (at - double(below)) * (v[below + 1] - v[below]);
}
double median(const std::vector<double>& v) { return quantile(v, 0.5); }

struct Run {
  double seconds = 0;
  double cpuSeconds = 0;  // user and system time of the process and of the service it reaped
  long maxRssKiB = 0;     // the process's, or its reaped service's when that was larger
};

extern "C" char** environ;

// One run of this program in a mode, timed from its spawn to its reaping.
bool runOnce(const char* mode, Run& run) {
  char self[] = "/proc/self/exe";
  char* argv[] = {self, const_cast<char*>(mode), nullptr};
  auto t = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  run.maxRssKiB = ru.ru_maxrss;
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  run.cpuSeconds = secs(ru.ru_utime) + secs(ru.ru_stime);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string loadAverage() {
  char text[128] = "?";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (!std::fgets(text, sizeof text, f)) text[0] = 0;
    std::fclose(f);
  }
  std::string s(text);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!std::getenv("ZELO_VARNIX")) setenv("ZELO_VARNIX", ZELO_VARNIX_EXECUTABLE, 1);
  if (mode == "--in-process") return inProcess(pageRaster()).empty();
  if (mode == "--service") return throughService(pageRaster()).empty();
  if (mode == "--start") return pageRaster().empty() || !refusedCall({});
  if (mode == "--transfer") return !refusedCall(pageRaster());
  if (mode == "--raster") return pageRaster().empty();
  if (mode == "--check") return inProcess(pageRaster()) != throughService(pageRaster());
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;

  // The result files go where a desktop session keeps them: $XDG_RUNTIME_DIR, a tmpfs. Without one
  // (a bare shell), a private folder in /dev/shm stands in for it.
  std::string ownRuntime;
  if (!std::getenv("XDG_RUNTIME_DIR")) {
    ownRuntime = "/dev/shm/zelo-bench-varnix-" + std::to_string(::getpid());
    ::mkdir(ownRuntime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", ownRuntime.c_str(), 1);
  }
  struct statfs fs {};
  ::statfs(std::getenv("XDG_RUNTIME_DIR"), &fs);
  const bool tmpfs = fs.f_type == 0x01021994;

  Run check;
  if (!runOnce("--check", check)) {
    std::fprintf(stderr, "the service's result differs from the in-process conversion\n");
    return 1;
  }
  const std::string loadBefore = loadAverage();
  const char* modes[] = {"--in-process", "--service", "--transfer", "--start", "--raster"};
  std::vector<double> local, conversions, remote, share, cpuShare, start, transfer, rest, rssLocal, rssRemote;
  for (int i = 0; i < rounds; ++i) {
    Run r[5];
    for (int m = 0; m < 5; ++m)
      if (!runOnce(modes[m], r[m])) {
        std::fprintf(stderr, "run %s failed\n", modes[m]);
        return 1;
      }
    const double a = r[0].seconds;
    const double conversion = a - r[4].seconds;
    local.push_back(a);
    conversions.push_back(conversion);
    remote.push_back(r[1].seconds);
    share.push_back((r[1].seconds - a) / conversion);
    cpuShare.push_back((r[1].cpuSeconds - r[0].cpuSeconds) / r[0].cpuSeconds);
    start.push_back((r[3].seconds - r[4].seconds) / conversion);
    transfer.push_back((r[2].seconds - r[3].seconds) / conversion);
    rest.push_back((r[1].seconds - a - (r[2].seconds - r[4].seconds)) / conversion);
    rssLocal.push_back(double(r[0].maxRssKiB));
    rssRemote.push_back(double(r[1].maxRssKiB));
  }
  if (!ownRuntime.empty()) std::filesystem::remove_all(ownRuntime);

  std::printf("CP-D80 page %dx%d, %d rounds of whole processes (in-process, service, transfer, start, raster)\n",
              kWidth, kHeight, rounds);
  std::printf("result folder on %s; load average before %s, after %s\n", tmpfs ? "tmpfs" : "a disk file system",
              loadBefore.c_str(), loadAverage().c_str());
  std::printf("in-process run:        median %.1f ms, peak RSS %.0f MiB; the conversion in it %.1f ms\n",
              median(local) * 1e3, median(rssLocal) / 1024, median(conversions) * 1e3);
  std::printf("through the service:   median %.1f ms, peak RSS %.0f MiB (the larger of client and service)\n",
              median(remote) * 1e3, median(rssRemote) / 1024);
  std::printf("round trip: %+.2f %% of the conversion (median of the rounds' ratios; quartiles %+.2f, %+.2f)\n",
              median(share) * 100, quantile(share, 0.25) * 100, quantile(share, 0.75) * 100);
  std::printf("  start of the service:          %+.2f %%\n", median(start) * 100);
  std::printf("  raster over the socket:        %+.2f %%\n", median(transfer) * 100);
  std::printf("  result file, service's end:    %+.2f %%\n", median(rest) * 100);
  std::printf("(medians of each part; they need not add up to the median of the whole)\n");
  std::printf("processor time of the service's side (client and service) over the in-process run: %+.2f %%\n",
              median(cpuShare) * 100);
  return 0;
}
