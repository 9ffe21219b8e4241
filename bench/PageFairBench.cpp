// The page against its fair peers, whole process against whole process, interleaved (A B C A B C ...):
//   A  zelo-bench-page: the project's page (decode, Lanczos fill to 1844 × 1240, centre crop, printer
//      profile), as a printer renders it;
//   B  vips thumbnail IN OUT.v 1844 --height 1240 --crop centre --import-profile srgb
//      --export-profile P --intent perceptual: the same decode, resample and colour transform in one step;
//   C  djpeg of the same file: the full decode alone, the floor.
// Each process is measured by zelo-bench-measure (fork, exec, wait4), so wall, CPU and peak memory are
// taken the same way for all three. Inputs are made here: a 6000 × 4000 noise photo at 4:2:0 (the
// hardest to decode), a smooth photo of the same size and an 1800 × 1200 photo that must be enlarged.
// Also: a page inside a long-running process (each page after the first), and eight pages at once
// against the same eight in turn. Prints median ratios and the machine's load before and after;
// ZELO_BENCH_ROUNDS sets the rounds (default 7), ZELO_BENCH_KEEP keeps the inputs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/Figures.h"
#include "bench/ImageBenchSupport.h"

extern char** environ;
namespace fs = std::filesystem;
using vips::VImage;

namespace {

struct Run {
  double wall = 0, cpu = 0;
  long peakKB = 0;
  std::string out;  // the command's standard output
};

fs::path here;  // the folder of the benchmark programs

// Runs argv under the measuring wrapper; its standard output is kept, the wrapper's line is parsed.
std::optional<Run> measured(const std::vector<std::string>& args) {
  std::vector<std::string> full{(here / "zelo-bench-measure").string()};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) || pipe(errPipe)) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, outPipe[0]);
  posix_spawn_file_actions_addclose(&fa, errPipe[0]);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) return std::nullopt;
  auto drain = [](int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, size_t(n));
    close(fd);
    return s;
  };
  // The outputs are small; reading one then the other cannot block the child for long.
  std::string out = drain(outPipe[0]), err = drain(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  size_t at = err.rfind("measure: ");
  Run r;
  int code = -1;
  double user = 0, sys = 0;
  if (at == std::string::npos ||
      sscanf(err.c_str() + at, "measure: %lf %lf %lf %ld %d", &r.wall, &user, &sys, &r.peakKB, &code) != 5) {
    fprintf(stderr, "could not measure %s:\n%s\n", args[0].c_str(), err.c_str());
    return std::nullopt;
  }
  r.cpu = user + sys;
  r.out = out;
  if (code != 0) {
    fprintf(stderr, "%s failed (%d):\n%s\n", args[0].c_str(), code, err.c_str());
    return std::nullopt;
  }
  return r;
}

using bench::loadAverage;
using bench::median;

struct Input {
  std::string name, path;
};

std::vector<Input> makeInputs(const fs::path& dir) {
  auto save = [](const VImage& rgb, const fs::path& p) {
    // Quality 90 with 4:2:0 chroma, as cameras write.
    rgb.cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .jpegsave(p.c_str(), VImage::option()->set("Q", 90)->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON));
  };
  auto smooth = [](int w, int h) {
    VImage xy = VImage::xyz(w, h);
    VImage sines = VImage::sines(w, h, VImage::option()->set("hfreq", 3.0)->set("vfreq", 2.0));
    VImage r = sines * 80 + 128, g = xy[0] * (200.0 / w) + 20, b = xy[1] * (180.0 / h) + 30;
    return VImage::bandjoin({r, g, b});
  };
  std::vector<Input> in{{"noise 6000x4000", (dir / "noise.jpg").string()},
                        {"smooth 6000x4000", (dir / "smooth.jpg").string()},
                        {"enlarge 1800x1200", (dir / "small.jpg").string()}};
  VImage base = smooth(6000, 4000);
  VImage noise = VImage::gaussnoise(6000, 4000, VImage::option()->set("sigma", 40.0)->set("mean", 0.0));
  save(base + VImage::bandjoin({noise, noise.rot180(), noise.fliphor()}), in[0].path);
  save(base, in[1].path);
  VImage small = smooth(1800, 1200) +
                 VImage::gaussnoise(1800, 1200, VImage::option()->set("sigma", 8.0)->set("mean", 0.0));
  save(small, in[2].path);
  return in;
}

// Largest difference between two 8-bit RGB images of one size, and how many samples differ by more than one.
std::pair<int, long> compare(const std::string& ppm, const std::string& v) {
  VImage a = VImage::new_from_file(ppm.c_str()), b = VImage::new_from_file(v.c_str());
  if (a.width() != b.width() || a.height() != b.height()) return {999, -1};
  VImage d = (a.cast(VIPS_FORMAT_INT) - b.extract_band(0, VImage::option()->set("n", 3)).cast(VIPS_FORMAT_INT)).abs();
  int maxd = int(d.max());
  long over = long(((d > 1) / 255).avg() * d.width() * d.height() * d.bands() + 0.5);
  return {maxd, over};
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0])) return 1;
  here = fs::canonical("/proc/self/exe").parent_path();
  int rounds = getenv("ZELO_BENCH_ROUNDS") ? std::max(1, atoi(getenv("ZELO_BENCH_ROUNDS"))) : 7;
  char tmpl[] = "/tmp/zelo-fair-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  std::string profile = (dir / "printer.icc").string();
  {
    zelo::Data icc = bench::printerProfile();
    std::ofstream(profile, std::ios::binary).write(reinterpret_cast<const char*>(icc.data()), std::streamsize(icc.size()));
  }
  std::vector<Input> inputs = makeInputs(dir);
  std::string page = (here / "zelo-bench-page").string();
  std::string thumb = (dir / "thumb.v").string();

  printf("machine load at the start: %s on %u cores\n", loadAverage().c_str(), std::thread::hardware_concurrency());
  printf("%-18s %9s %9s %9s | %7s %7s %7s %7s | %8s %8s %8s\n", "input", "page_s", "vips_s", "djpeg_s",
         "pg/vips", "cpu", "pg/djpg", "cpu", "page_MB", "vips_MB", "djpeg_MB");
  for (const Input& in : inputs) {
    std::vector<double> pw, vw, dw, rv, rvc, rd, rdc, pm, vm, dm;
    for (int r = 0; r < rounds; ++r) {
      auto a = measured({page, in.path, profile});
      auto b = measured({"vips", "thumbnail", in.path, thumb, "1844", "--height", "1240", "--crop", "centre",
                         "--import-profile", "srgb", "--export-profile", profile, "--intent", "perceptual"});
      auto c = measured({"djpeg", "-outfile", "/dev/null", in.path});
      if (!a || !b || !c) return 1;
      pw.push_back(a->wall), vw.push_back(b->wall), dw.push_back(c->wall);
      rv.push_back(a->wall / b->wall), rvc.push_back(a->cpu / b->cpu);
      rd.push_back(a->wall / c->wall), rdc.push_back(a->cpu / c->cpu);
      pm.push_back(a->peakKB / 1024.0), vm.push_back(b->peakKB / 1024.0), dm.push_back(c->peakKB / 1024.0);
    }
    printf("%-18s %9.3f %9.3f %9.3f | %7.2f %7.2f %7.2f %7.2f | %8.0f %8.0f %8.0f\n", in.name.c_str(), median(pw),
           median(vw), median(dw), median(rv), median(rvc), median(rd), median(rdc), median(pm), median(vm),
           median(dm));
  }
  printf("(medians of %d interleaved rounds; ratios are medians of the per-round ratios; cpu = user + system)\n\n", rounds);

  // Inside a long-running process: each page after the first, against djpeg of the same file.
  printf("%-18s %12s %9s %8s\n", "input", "in-process_s", "djpeg_s", "ratio");
  for (const Input& in : inputs) {
    std::vector<double> ratios, pages;
    for (int r = 0; r < std::max(3, rounds / 2); ++r) {
      auto a = measured({page, in.path, profile, "--repeat", "4"});
      auto c = measured({"djpeg", "-outfile", "/dev/null", in.path});
      if (!a || !c) return 1;
      std::istringstream lines(a->out);
      std::vector<double> each;
      for (std::string word; lines >> word;) {
        double s;
        if (word == "page_s" && lines >> s) each.push_back(s);
      }
      double m = median(each);
      pages.push_back(m);
      ratios.push_back(m / c->wall);
    }
    printf("%-18s %12.3f %9s %8.2f\n", in.name.c_str(), median(pages), "", median(ratios));
  }

  // Eight printers at once against the same eight pages in turn (the noise photo).
  {
    std::vector<double> cpu, wall, peakAt, peakTurn;
    for (int r = 0; r < std::max(2, rounds / 3); ++r) {
      auto atOnce = measured({page, inputs[0].path, profile, "--pages", "8", "--at-once"});
      auto inTurn = measured({page, inputs[0].path, profile, "--pages", "8"});
      if (!atOnce || !inTurn) return 1;
      cpu.push_back(atOnce->cpu / inTurn->cpu);
      wall.push_back(atOnce->wall / inTurn->wall);
      peakAt.push_back(atOnce->peakKB / 1024.0);
      peakTurn.push_back(inTurn->peakKB / 1024.0);
    }
    printf("\neight pages at once / in turn: cpu %.2f, wall %.2f; peak %.0f MB at once, %.0f MB in turn\n",
           median(cpu), median(wall), median(peakAt), median(peakTurn));
  }

  // How far the page's pixels are from the one-step thumbnail's.
  for (const Input& in : inputs) {
    std::string ppm = (dir / "page.ppm").string();
    setenv("ZELO_BENCH_OUT", ppm.c_str(), 1);
    auto a = measured({page, in.path, profile});
    unsetenv("ZELO_BENCH_OUT");
    auto b = measured({"vips", "thumbnail", in.path, thumb, "1844", "--height", "1240", "--crop", "centre",
                       "--import-profile", "srgb", "--export-profile", profile, "--intent", "perceptual"});
    if (!a || !b) return 1;
    auto [maxd, over] = compare(ppm, thumb);
    printf("%-18s page against vips thumbnail: largest difference %d levels, %ld samples differ by more than 1\n",
           in.name.c_str(), maxd, over);
  }
  printf("machine load at the end: %s\n", loadAverage().c_str());
  if (!getenv("ZELO_BENCH_KEEP")) fs::remove_all(dir);
  else printf("inputs kept in %s\n", dir.c_str());
  return 0;
}
