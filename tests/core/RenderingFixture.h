#pragma once
// Pictures for the rendering tests, written with libvips into a temporary folder, and profiles of the
// kinds a page may be given.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "core/WENDRO_Rendering.h"
#include "platform/base/Url.h"
#include "tests/platform/ImageTestSupport.h"

namespace rendertest {

using imagetest::RGB;

// A picture of one colour, in the format its extension names.
inline std::string writeSolid(const imagetest::TempDir& dir, const std::string& name, int w, int h, RGB c) {
  std::string path = dir.file(name);
  vips::VImage img = vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3))
                         .linear({1.0, 1.0, 1.0}, {double(c[0]), double(c[1]), double(c[2])})
                         .cast(VIPS_FORMAT_UCHAR)
                         .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  img.write_to_file(path.c_str());
  return path;
}

inline std::string writeFile(const imagetest::TempDir& dir, const std::string& name, const zelo::Data& bytes) {
  std::string path = dir.file(name);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return path;
}

inline zelo::Url fileURL(const std::string& path) { return zelo::Url::fileURLWithPath(path); }

// A page of the DNP 6 × 4 print: 1844 × 1240 pixels at 300 dpi.
inline WENDRO_LayoutPage printPage(const std::string& image, const char* gravity = kCAGravityResizeAspectFill) {
  WENDRO_LayoutPage p;
  p.firstInputImage = fileURL(image);
  p.gravity = gravity;
  p.outputSize = {1844, 1240};
  p.outputResolution = {300, 300};
  return p;
}

// Profiles a page must refuse: CMYK (model 2), Lab (model 3), and an RGB device link, which cannot be
// rendered into.
inline zelo::Data cmykProfile() { return imagetest::profileData(cmsCreateInkLimitingDeviceLink(cmsSigCmykData, 300)); }
inline zelo::Data labProfile() { return imagetest::profileData(cmsCreateLab4Profile(nullptr)); }
inline zelo::Data rgbDeviceLink() {
  cmsToneCurve* g = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* curves[3] = {g, g, g};
  cmsHPROFILE p = cmsCreateLinearizationDeviceLink(cmsSigRgbData, curves);
  cmsFreeToneCurve(g);
  return imagetest::profileData(p);
}

}  // namespace rendertest
