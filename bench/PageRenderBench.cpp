// One page through its rendering pipeline: a 6000 × 4000 JPEG laid out for a DNP 6 × 4 print
// (1844 × 1240 at 300 dpi, fill) and rendered into the page's bitmap in a printer profile, against
// the libvips command-line tools doing the same decode, resize and colour transform in the same run.
// Prints both times, their ratio, and the peak memory of each.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/ImageBenchSupport.h"
#include "core/WENDRO_PrintPage.h"

namespace {

bench::Result ours, tools;

// A page of the print, with the printer profile chosen for it; its bitmap is what a DNP page's ink
// planes are made from.
std::shared_ptr<WENDRO_PrintPage> makePage(const bench::Fixture& f) {
  auto page = WENDRO_PrintPage::make();
  page->setInputImages(std::vector<zelo::Url>{zelo::Url::fileURLWithPath(f.photo)});
  page->setOutputSize({bench::kPageWidth, bench::kPageHeight});
  page->setOutputResolution({300, 300});
  page->setColorManagement(2);
  page->setPrinterProfileICC(zelo::Url::fileURLWithPath(f.profile));
  return page;
}

void BM_Page(benchmark::State& state) {
  auto page = makePage(bench::fixture());
  auto first = page->imageRaster();  // the transform for the profile is made once per process
  if (!first || first->width != size_t(bench::kPageWidth) || first->height != size_t(bench::kPageHeight) ||
      first->colorSpace.isBuiltInSRGB()) {
    state.SkipWithError("the page did not render at its print size in the printer profile");
    return;
  }
  ours = bench::measure(state, [&] {
    auto b = page->imageRaster();
    benchmark::DoNotOptimize(b->bytes.data());
  });
}

void BM_VipsTools(benchmark::State& state) { tools = bench::vipsToolsPage(state); }

BENCHMARK(BM_Page)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_VipsTools)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::runAndCompare(argc, argv, "page", ours, tools); }
