// A DNP 6 × 4 page (1844 × 1240 at 300 dpi) from a 6000 × 4000 JPEG in a printer profile, on one
// core: its rendering alone, and its rendering with the three ink planes built from it. Prints both
// times and their ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "bench/ImageBenchSupport.h"
#include "dnp/WENDRO_PrintPageDNP.h"

namespace {

bench::Result renderOnly, withPlanes;

std::shared_ptr<WENDRO_PrintPage_DNP> makePage(const bench::Fixture& f) {
  auto page = WENDRO_PrintPage_DNP::make();
  page->setMediaSize(30);
  page->setMulticut(2);
  page->setInputImages(std::vector<zelo::Url>{zelo::Url::fileURLWithPath(f.photo)});
  page->setColorManagement(2);
  page->setPrinterProfileICC(zelo::Url::fileURLWithPath(f.profile));
  return page;
}

void BM_Render(benchmark::State& state) {
  auto page = makePage(bench::fixture());
  auto first = page->imageRaster();  // the profile's transform is made once per process
  if (!first || first->width != size_t(bench::kPageWidth) || first->height != size_t(bench::kPageHeight)) {
    state.SkipWithError("the page did not render at its print size");
    return;
  }
  renderOnly = bench::measure(state, [&] {
    auto b = page->imageRaster();
    benchmark::DoNotOptimize(b->bytes.data());
  });
}

void BM_RenderAndPlanes(benchmark::State& state) {
  auto page = makePage(bench::fixture());
  auto first = page->YMCDataPlanes();
  if (!first || first->size() != 3) {
    state.SkipWithError("the page gave no planes");
    return;
  }
  withPlanes = bench::measure(state, [&] {
    auto planes = page->YMCDataPlanes();
    benchmark::DoNotOptimize(planes->front().data());
  });
}

// The planes alone, from the page's bitmap as raster data gives it.
bench::Result planesOnly;
void BM_PlanesFromBitmap(benchmark::State& state) {
  auto page = makePage(bench::fixture());
  auto b = page->imageRaster();
  if (!b) {
    state.SkipWithError("the page did not render");
    return;
  }
  const YMCDataPlanes::Geometry g{page->headWidth(), uint32_t(bench::kPageHeight), double(bench::kPageWidth),
                                  page->outputResolution()};
  const YMCDataPlanes::Raster r{b->width, b->height, b->bytesPerRow, b->bitsPerComponent, b->components,
                                static_cast<uint32_t>(b->alphaInfo), &b->bytes};
  planesOnly = bench::measure(state, [&] {
    auto planes = YMCDataPlanes::build(g, r, 0);
    benchmark::DoNotOptimize(planes->front().data());
  });
}

BENCHMARK(BM_Render)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_RenderAndPlanes)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PlanesFromBitmap)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  setenv("VIPS_CONCURRENCY", "1", 1);  // one core, as a printer's I/O queue renders
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::removeFixture();
  if (renderOnly.seconds <= 0 || withPlanes.seconds <= 0) return 1;
  std::printf("dnp 6x4: render %.1f ms; render and planes %.1f ms, peak %ld MB; ratio %.2f; planes alone %.2f ms "
              "(%.3f of the render)\n",
              renderOnly.seconds * 1000, withPlanes.seconds * 1000, withPlanes.peakKB / 1024,
              withPlanes.seconds / renderOnly.seconds, planesOnly.seconds * 1000,
              planesOnly.seconds / renderOnly.seconds);
  return 0;
}
