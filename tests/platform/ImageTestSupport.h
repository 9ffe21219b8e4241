#pragma once
#include <algorithm>
// Fixtures for the image tests: small pictures written with libvips, profiles made with lcms2, and
// reading pixels back out of bitmaps.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <vips/vips8>

#include <array>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/image/Bitmap.h"
#include "platform/image/ColorSpace.h"
#include "platform/image/Image.h"

namespace imagetest {

using RGB = std::array<int, 3>;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/zelo-image-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

// An 8-bit image with `bands` bands from row-major pixel values (top row first).
inline vips::VImage pixelsImage(int w, int h, int bands, const std::vector<uint8_t>& v) {
  auto* copy = static_cast<uint8_t*>(g_malloc(v.size()));
  std::copy(v.begin(), v.end(), copy);
  vips::VImage img = vips::VImage::new_from_memory_steal(copy, v.size(), w, h, bands, VIPS_FORMAT_UCHAR);
  return img.copy(vips::VImage::option()->set("interpretation", bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W));
}

// A picture of four quadrants, upright: red top left, green top right, blue bottom left, white
// bottom right.
inline RGB quadrantColour(int row, int col, int w, int h) {
  bool top = row < h / 2, left = col < w / 2;
  if (top && left) return {255, 0, 0};
  if (top) return {0, 255, 0};
  if (left) return {0, 0, 255};
  return {255, 255, 255};
}

// Stored pixel (sr, sc) of a file with orientation n whose upright pixel is (r, c), for an upright
// picture of w × h. These are the EXIF definitions: 0th row and 0th column of the stored image.
inline std::pair<int, int> storedPosition(int n, int r, int c, int w, int h) {
  switch (n) {
    case 2: return {r, w - 1 - c};
    case 3: return {h - 1 - r, w - 1 - c};
    case 4: return {h - 1 - r, c};
    case 5: return {c, r};
    case 6: return {w - 1 - c, r};
    case 7: return {w - 1 - c, h - 1 - r};
    case 8: return {c, h - 1 - r};
    default: return {r, c};
  }
}

// Writes the quadrant picture (upright w × h) as a JPEG stored for orientation n.
inline void writeQuadrantJpeg(const std::string& path, int n, int w, int h) {
  bool swap = n >= 5;
  int sw = swap ? h : w, sh = swap ? w : h;
  std::vector<uint8_t> v(size_t(sw) * sh * 3);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      auto [sr, sc] = storedPosition(n, r, c, w, h);
      RGB col = quadrantColour(r, c, w, h);
      for (int k = 0; k < 3; ++k) v[(size_t(sr) * sw + sc) * 3 + k] = uint8_t(col[k]);
    }
  vips::VImage img = pixelsImage(sw, sh, 3, v).copy();
  img.set("orientation", n);
  img.jpegsave(path.c_str(), vips::VImage::option()->set("Q", 100));
}

// Embeds an ICC profile in an image before it is saved.
inline void attachProfile(vips::VImage& img, const zelo::Data& icc) {
  auto release = [](void* data, void*) -> int {
    g_free(data);
    return 0;
  };
  img.set(VIPS_META_ICC_NAME, release, g_memdup2(icc.data(), icc.size()), icc.size());
}

inline zelo::Data profileData(cmsHPROFILE p) {
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(p, nullptr, &n);
  zelo::Data d(n);
  cmsSaveProfileToMem(p, d.data(), &n);
  cmsCloseProfile(p);
  // The header carries the time of saving: clear it, so that one profile made twice is the same data.
  if (d.size() >= 36) std::fill(d.begin() + 24, d.begin() + 36, 0);
  return d;
}

inline cmsHPROFILE rgbProfile(const cmsCIExyYTRIPLE& primaries, double gamma) {
  cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
  cmsToneCurve* g = cmsBuildGamma(nullptr, gamma);
  cmsToneCurve* curves[3] = {g, g, g};
  cmsHPROFILE p = cmsCreateRGBProfile(&d65, &primaries, curves);
  cmsFreeToneCurve(g);
  return p;
}

// Adobe RGB (1998): its primaries and its gamma of 563/256.
inline zelo::Data adobeRGBProfile() {
  return profileData(rgbProfile({{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}}, 563.0 / 256.0));
}
// Linear sRGB, to read the working space's values out of a 16-bit bitmap.
inline zelo::Data linearSRGBProfile() {
  return profileData(rgbProfile({{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}}, 1.0));
}
inline zelo::Data greyProfile() {
  cmsToneCurve* g = cmsBuildGamma(nullptr, 2.2);
  cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), g);
  cmsFreeToneCurve(g);
  return profileData(p);
}

inline zelo::ColorSpace space(const zelo::Data& icc) { return zelo::ColorSpace::fromICCData(icc).value(); }

// Component k of pixel (x, y) counted from the top row.
inline unsigned component(const zelo::Bitmap& b, size_t x, size_t y, size_t k) {
  const uint8_t* p = b.row(y) + x * b.components * b.bitsPerComponent / 8;
  if (b.bitsPerComponent == 16) return reinterpret_cast<const uint16_t*>(p)[k];
  return p[k];
}
inline RGB rgbAt(const zelo::Bitmap& b, size_t x, size_t y) {
  size_t o = b.alphaFirst() ? 1 : 0;
  return {int(component(b, x, y, o)), int(component(b, x, y, o + 1)), int(component(b, x, y, o + 2))};
}

inline zelo::Bitmap render(const zelo::Image& img, const zelo::ColorSpace& cs = zelo::ColorSpace::sRGB(),
                           zelo::BitmapFormat f = zelo::BitmapFormat::rgbx8()) {
  zelo::Error e;
  auto b = zelo::renderImage(img, img.extent(), f, cs, &e);
  EXPECT_TRUE(b) << e.localizedDescription;
  return b ? std::move(*b) : zelo::Bitmap{};
}

inline double srgbToLinear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }
inline double linearToSRGB(double v) { return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055; }

#define EXPECT_RGB_NEAR(actual, expected, tol)                                              \
  do {                                                                                      \
    auto a_ = (actual);                                                                     \
    auto e_ = (expected);                                                                   \
    for (int k_ = 0; k_ < 3; ++k_) EXPECT_NEAR(a_[k_], e_[k_], tol) << "component " << k_;  \
  } while (0)

}  // namespace imagetest
