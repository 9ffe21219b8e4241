// One page through the rendering pipeline: a 6000 × 4000 JPEG laid out for a DNP 6 × 4 print
// (1844 × 1240 at 300 dpi, fill) and rendered into the page's bitmap in a printer profile, against
// the libvips command-line tools doing the same decode, resize and colour transform in the same run.
// Prints both times, their ratio, and the peak memory of each.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/ImageBenchSupport.h"
#include "core/WENDRO_Rendering.h"

namespace {

bench::Result ours, tools;

std::optional<zelo::Bitmap> renderPage(const bench::Fixture& f) {
  WENDRO_LayoutPage page;
  page.firstInputImage = zelo::Url::fileURLWithPath(f.photo);
  page.outputSize = {bench::kPageWidth, bench::kPageHeight};
  page.outputResolution = {300, 300};
  // The page's profile file, chosen for it.
  WENDRO_ColorSpaceChoice colour = WENDRO_chooseOutputColorSpace(2, std::nullopt, zelo::Url::fileURLWithPath(f.profile));
  auto layout = WENDRO_layoutImage(page, nullptr);
  if (!layout) return std::nullopt;
  return WENDRO_renderBitmap(*layout, colour.colorSpace);
}

void BM_Page(benchmark::State& state) {
  const bench::Fixture& f = bench::fixture();
  auto first = renderPage(f);  // the transform for the profile is made once per process
  if (!first || first->width != size_t(bench::kPageWidth) || first->height != size_t(bench::kPageHeight) ||
      first->colorSpace.isBuiltInSRGB()) {
    state.SkipWithError("the page did not render at its print size in the printer profile");
    return;
  }
  ours = bench::measure(state, [&] {
    auto b = renderPage(f);
    benchmark::DoNotOptimize(b->bytes.data());
  });
}

void BM_VipsTools(benchmark::State& state) { tools = bench::vipsToolsPage(state); }

BENCHMARK(BM_Page)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_VipsTools)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::runAndCompare(argc, argv, "page", ours, tools); }
