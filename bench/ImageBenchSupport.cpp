/*
 * Makes the input that the image benchmarks share and times the vips command-line tools as a
 * yardstick for them. fixture() builds a temporary folder on first use, holding a synthetic
 * photograph and a printer profile, and later calls return the same one. vipsToolsPage() runs two
 * child processes on those files through run(), which gives each child's peak memory.
 * runAndCompare() starts libvips, runs the registered benchmarks, prints both results with their
 * ratio and then removes the folder.
 */
#include "bench/ImageBenchSupport.h"

#include <lcms2.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <tuple>

extern char** environ;

namespace bench {

namespace {

// A printer-like output profile: lookup tables both ways (device RGB <-> Lab), with a tone curve
// and some cross-talk, as dye-sublimation profiles have.
struct Tables {
  cmsHTRANSFORM labToRgb, rgbToLab;
};

// Called by lcms2 for each grid node of the Lab to device table. The nonzero return value lets the
// sampling go on; 0 would stop it.
int toDevice(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  auto* t = static_cast<Tables*>(cargo);
  cmsUInt16Number rgb[3];
  cmsDoTransform(t->labToRgb, in, rgb, 1);
  double v[3];
  for (int i = 0; i < 3; ++i) v[i] = std::pow(rgb[i] / 65535.0, 1.12);
  // Each row of weights sums to 1, so equal components stay equal: greys remain neutral and white
  // stays at full value, while saturated colours bleed into their neighbours.
  double m[3] = {0.94 * v[0] + 0.06 * v[1], 0.04 * v[0] + 0.92 * v[1] + 0.04 * v[2], 0.05 * v[1] + 0.95 * v[2]};
  for (int i = 0; i < 3; ++i) out[i] = cmsUInt16Number(std::clamp(m[i], 0.0, 1.0) * 65535 + 0.5);
  return 1;
}

// The opposite direction undoes the tone curve with the exponent 1/1.12 but not the cross-talk, so
// the two tables agree closely on greys and only roughly on strong colours.
int toLab(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  auto* t = static_cast<Tables*>(cargo);
  cmsUInt16Number rgb[3];
  for (int i = 0; i < 3; ++i) rgb[i] = cmsUInt16Number(std::pow(in[i] / 65535.0, 1 / 1.12) * 65535 + 0.5);
  cmsDoTransform(t->rgbToLab, rgb, out, 1);
  return 1;
}

}  // namespace

zelo::Data printerProfile() {
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr), srgb = cmsCreate_sRGBProfile();
  Tables t{cmsCreateTransform(lab, TYPE_Lab_16, srgb, TYPE_RGB_16, INTENT_RELATIVE_COLORIMETRIC, 0),
           cmsCreateTransform(srgb, TYPE_RGB_16, lab, TYPE_Lab_16, INTENT_RELATIVE_COLORIMETRIC, 0)};
  cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(p, 2.1);
  cmsSetDeviceClass(p, cmsSigOutputClass);
  cmsSetColorSpace(p, cmsSigRgbData);
  cmsSetPCS(p, cmsSigLabData);
  cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsMLU* desc = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(desc, "en", "US", "Bench dye-sub RGB");
  cmsWriteTag(p, cmsSigProfileDescriptionTag, desc);
  cmsMLUfree(desc);
  // B is the Lab side and A the device side. The table towards the device has the finer grid, 33³
  // = 35937 nodes against 17³ = 4913. The transforms in t must live until both tables are sampled.
  for (auto [tag, in, out, grid, fn] : {std::tuple{cmsSigBToA0Tag, 3u, 3u, 33u, &toDevice},
                                         std::tuple{cmsSigAToB0Tag, 3u, 3u, 17u, &toLab}}) {
    cmsPipeline* lut = cmsPipelineAlloc(nullptr, in, out);
    cmsStage* clut = cmsStageAllocCLut16bit(nullptr, grid, in, out, nullptr);
    cmsStageSampleCLut16bit(clut, fn, &t, 0);
    // The pipeline now owns the stage, and cmsWriteTag stores its own copy of the pipeline, so
    // freeing the pipeline is the only clean-up needed here.
    cmsPipelineInsertStage(lut, cmsAT_BEGIN, clut);
    cmsWriteTag(p, tag, lut);
    cmsPipelineFree(lut);
  }
  cmsUInt32Number n = 0;
  // With no buffer the call only reports the size in n; the second call fills a buffer of that
  // size.
  cmsSaveProfileToMem(p, nullptr, &n);
  zelo::Data d(n);
  cmsSaveProfileToMem(p, d.data(), &n);
  cmsCloseProfile(p);
  cmsDeleteTransform(t.labToRgb);
  cmsDeleteTransform(t.rgbToLab);
  cmsCloseProfile(lab);
  cmsCloseProfile(srgb);
  return d;
}

namespace {

// A photograph-like picture: smooth colour fields with fine detail and a little noise, as a camera
// JPEG at quality 92 (about 8 MB).
void writePhoto(const std::string& path) {
  using vips::VImage;
  VImage xy = VImage::xyz(6000, 4000);
  VImage x = xy[0], y = xy[1];
  VImage sines = VImage::sines(6000, 4000, VImage::option()->set("hfreq", 7.0)->set("vfreq", 5.0));
  VImage detail = VImage::sines(6000, 4000, VImage::option()->set("hfreq", 900.0)->set("vfreq", 700.0));
  VImage noise = VImage::gaussnoise(6000, 4000, VImage::option()->set("sigma", 6.0)->set("mean", 0.0));
  VImage r = sines * 90 + 128 + detail * 12 + noise;
  // The ramps use nearly the whole 8-bit range: green reaches 5999 × 0.0425 ≈ 255 at the right
  // edge, blue 3999 × 0.06 + 10 ≈ 250 at the bottom, before detail and noise. The cast below clips
  // what falls outside 0..255.
  VImage g = x * 0.0425 + detail * 10 + noise;
  VImage b = y * 0.06 + 10 + sines * 20 + noise;
  VImage rgb = VImage::bandjoin({r, g, b}).cast(VIPS_FORMAT_UCHAR).copy(
      VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  // libvips evaluates lazily: the pixels are computed here, while the file is written.
  rgb.jpegsave(path.c_str(), VImage::option()->set("Q", 92));
}

// Stays null until fixture() has run, so removeFixture() can tell that there is nothing to delete
// without building the fixture first.
Fixture* made = nullptr;

}  // namespace

Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    char tmpl[] = "/tmp/zelo-bench-XXXXXX";
    f.dir = mkdtemp(tmpl);
    f.photo = (f.dir / "photo.jpg").string();
    f.profile = (f.dir / "printer.icc").string();
    writePhoto(f.photo);
    f.icc = printerProfile();
    // The unnamed stream closes at the end of the statement, so the profile is complete on disk
    // before its path is handed out.
    std::ofstream(f.profile, std::ios::binary).write(reinterpret_cast<const char*>(f.icc.data()), std::streamsize(f.icc.size()));
    return f;
  }();
  made = &f;
  return f;
}

void removeFixture() {
  if (made && !getenv("ZELO_BENCH_KEEP")) std::filesystem::remove_all(made->dir);
}

// The key must include the colon, since the number is parsed from right after it: "VmHWM:" on a
// line "VmHWM: 1234 kB" gives 1234. The result is 0 when no line starts with the key.
long vmKB(const char* key) {
  std::ifstream s("/proc/self/status");
  std::string line;
  while (std::getline(s, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return 0;
}

// Writing 5 makes Linux reset the process's peak resident size to its current size, so a later
// VmHWM covers only what follows.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// args is taken by value because argv points into its strings, which must stay alive and writable
// until the spawn. It needs at least the program's name.
long run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    perror("posix_spawnp");
    return 0;
  }
  int status = 0;
  rusage ru{};
  // wait4 reaps this one child and returns its own usage, where getrusage would merge all
  // children. ru_maxrss is in kilobytes on Linux.
  wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fprintf(stderr, "%s failed\n", args[0].c_str());
  return ru.ru_maxrss;
}

Result vipsToolsPage(benchmark::State& state) {
  Fixture& f = fixture();
  std::string thumb = (f.dir / "thumb.v").string(), out = (f.dir / "out.v").string();
  double total = 0;
  long peak = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    long a = run({"vips", "thumbnail", f.photo, thumb, std::to_string(kPageWidth), "--height",
                  std::to_string(kPageHeight), "--crop", "centre"});
    long b = run({"vips", "icc_transform", thumb, out, f.profile, "--intent", "perceptual"});
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The tools run one after the other, so the peak is the larger of the two and not their sum.
    // The time covers both process starts and the intermediate file.
    peak = std::max({peak, a, b});
  }
  state.counters["peak_MB"] = double(peak) / 1024;
  return {total / double(state.iterations()), peak};
}

int runAndCompare(int argc, char** argv, const char* label, const Result& ours, const Result& tools) {
  VIPS_INIT(argv[0]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Both results are references because the benchmarks fill them during the run above; the line is
  // skipped unless both have a time.
  if (ours.seconds > 0 && tools.seconds > 0)
    printf("\n%s: %.0f ms, peak %.0f MB; vips tools: %.0f ms, peak %.0f MB; ratio %.2f\n", label,
           ours.seconds * 1000, ours.peakKB / 1024.0, tools.seconds * 1000, tools.peakKB / 1024.0,
           ours.seconds / tools.seconds);
  removeFixture();
  return 0;
}

}  // namespace bench
