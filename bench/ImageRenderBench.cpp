// One page from a large photograph: a 6000 × 4000 JPEG filled into a 6 × 4 print (1844 × 1240) and
// matched into a printer profile, by the image layer and by the libvips command-line tools doing the
// same work (thumbnail with a centre crop, then the ICC transform), side by side. Prints both times,
// their ratio, and the peak memory of each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "bench/ImageBenchSupport.h"
#include "platform/image/Bitmap.h"
#include "platform/image/ColorSpace.h"
#include "platform/image/Image.h"
#include "platform/image/ImageFilters.h"

namespace {

using bench::fixture;
using bench::kPageHeight;
using bench::kPageWidth;

bench::Result ours, tools;

// The page as the layout makes it: fill (scale by the larger ratio), centre crop, into the bitmap.
zelo::Bitmap renderPage(const std::string& photo, const zelo::ColorSpace& printer, bool filters = false) {
  auto source = zelo::ImageSource::open(photo).value();
  zelo::Size size = source.orientedSize();
  double s = std::max(kPageWidth / size.width, kPageHeight / size.height);
  zelo::Image img = source.image().lanczosScaled(s);
  zelo::Rect e = img.extent();
  double dx = (e.size.width - kPageWidth) / 2, dy = (e.size.height - kPageHeight) / 2;
  img = img.cropped(zelo::Rect::make(e.minX() + dx, e.minY() + dy, kPageWidth, kPageHeight)).translated(-dx, -dy);
  if (filters) {
    // An old-format job's colour adjustments, after the reduction.
    auto controls = zelo::makeImageFilter(zelo::kCIColorControls).value();
    controls.setValueForKey("inputBrightness", 0.02);
    controls.setValueForKey("inputContrast", 1.1);
    auto sharpen = zelo::makeImageFilter(zelo::kCISharpenLuminance).value();
    img = zelo::applyImageFilter(sharpen, zelo::applyImageFilter(controls, img).value()).value();
  }
  auto bitmap = zelo::Bitmap::make(kPageWidth, kPageHeight, zelo::BitmapFormat::rgbx8(), printer).value();
  zelo::Error error;
  if (!zelo::drawImage(bitmap, img, &error)) fprintf(stderr, "render failed: %s\n", error.localizedDescription.c_str());
  return bitmap;
}

void BM_ImageLayer(benchmark::State& state) {
  bool filters = state.range(0) != 0;
  bench::Fixture& f = fixture();
  zelo::Error error;
  auto cs = zelo::ColorSpace::fromICCData(f.icc, &error);
  if (!cs || !cs->isRGB() || !cs->supportsOutput()) {
    state.SkipWithError(("the printer profile is not usable: " + error.localizedDescription).c_str());
    return;
  }
  const zelo::ColorSpace& printer = *cs;
  renderPage(f.photo, printer, filters);  // the transform for the profile is made once per process
  bench::Result r = bench::measure(state, [&] {
    zelo::Bitmap b = renderPage(f.photo, printer, filters);
    benchmark::DoNotOptimize(b.bytes.data());
  });
  if (!filters) ours = r;
}

void BM_VipsTools(benchmark::State& state) { tools = bench::vipsToolsPage(state); }

BENCHMARK(BM_ImageLayer)->Arg(0)->Arg(1)->ArgName("filters")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_VipsTools)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::runAndCompare(argc, argv, "image layer", ours, tools); }
