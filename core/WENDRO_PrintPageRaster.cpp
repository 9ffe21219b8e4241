// The print page's raster output: its bitmap handed to a block, and the eight packed layouts.
#include "core/WENDRO_PrintPage.h"

using zelo::Value;

// The block is tested before imageRaster, which lays out and renders the whole page on the calling
// thread; WENDRO_rasterData tests it too, but only after that work. Without a layout the block is
// not called.
void WENDRO_PrintPage::rasterData(const WENDRO_RasterDataBlock& block) {
  if (!block) return;
  WENDRO_rasterData(imageRaster(), block);
}

// Null options give the print layout from the page's own settings, not a preview. Without a layout
// it returns before outputColorSpace, which may wait for the main queue and reset the page's
// profile.
Value WENDRO_PrintPage::imageRasterWithProperties(WENDRO_RasterProperties* properties) {
  auto layout = imagePreProcessWithOptions(nullptr);
  if (!layout) return Value();
  return WENDRO_imageRasterWithProperties(layout, outputColorSpace(), properties);
}

namespace {

// The page can be captured by reference because the function is called before
// WENDRO_rasterInLayout returns; p is a working copy, not the caller's dictionary.
Value inLayout(WENDRO_PrintPage& page, WENDRO_RasterLayout layout, WENDRO_RasterProperties* properties) {
  return WENDRO_rasterInLayout(
      layout, [&page](WENDRO_RasterProperties* p) { return page.imageRasterWithProperties(p); }, properties);
}

}  // namespace

Value WENDRO_PrintPage::rgb_8_chunky(WENDRO_RasterProperties* p) {
  return inLayout(*this, WENDRO_RasterLayout::rgb_8_chunky, p);
}
Value WENDRO_PrintPage::rgb_8_planar(WENDRO_RasterProperties* p) {
  return inLayout(*this, WENDRO_RasterLayout::rgb_8_planar, p);
}
Value WENDRO_PrintPage::cmy_8_chunky(WENDRO_RasterProperties* p) {
  return inLayout(*this, WENDRO_RasterLayout::cmy_8_chunky, p);
}
Value WENDRO_PrintPage::cmy_8_planar(WENDRO_RasterProperties* p) {
  return inLayout(*this, WENDRO_RasterLayout::cmy_8_planar, p);
}
Value WENDRO_PrintPage::rgb_16_chunky(WENDRO_RasterProperties* p) {
  return inLayout(*this, WENDRO_RasterLayout::rgb_16_chunky, p);
}
Value WENDRO_PrintPage::cmy_16_chunky(WENDRO_RasterProperties* p) {
  return inLayout(*this, WENDRO_RasterLayout::cmy_16_chunky, p);
}
// A 100 by 50 pixel raster gives three planes of 10000 bytes each.
Value WENDRO_PrintPage::rgb_16_planar(WENDRO_RasterProperties* p) {
  return inLayout(*this, WENDRO_RasterLayout::rgb_16_planar, p);
}
Value WENDRO_PrintPage::cmy_16_planar(WENDRO_RasterProperties* p) {
  return inLayout(*this, WENDRO_RasterLayout::cmy_16_planar, p);
}
