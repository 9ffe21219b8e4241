#pragma once
// Photographs for the printing tests: a PNG in folder whose every pixel differs from its neighbours,
// and one of a single colour with alpha.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "emulators/PngFile.h"
#include "platform/base/Url.h"

inline zelo::Url writePhoto(const std::filesystem::path& folder, const std::string& name, uint32_t w, uint32_t h,
                            uint8_t seed = 0) {
  zelo::Data rgb(size_t{w} * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = rgb.data() + (size_t{y} * w + x) * 3;
      p[0] = static_cast<uint8_t>(x * 7 + seed);
      p[1] = static_cast<uint8_t>(y * 5 + x);
      p[2] = static_cast<uint8_t>(255 - y * 3 - seed);
    }
  const std::string path = (folder / name).string();
  std::string error;
  EXPECT_TRUE(emu::writeRgbPng(path, w, h, rgb, &error)) << error;
  return zelo::Url::fileURLWithPath(path);
}

// A PNG of one colour with straight alpha (0 clear, 255 opaque), as pictures with a transparent
// background come.
inline zelo::Url writeClearPhoto(const std::filesystem::path& folder, const std::string& name, uint32_t w, uint32_t h,
                                 uint8_t r, uint8_t g, uint8_t b, uint8_t alpha) {
  zelo::Data rgba(size_t{w} * h * 4);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = r;
    rgba[i + 1] = g;
    rgba[i + 2] = b;
    rgba[i + 3] = alpha;
  }
  const std::string path = (folder / name).string();
  std::string error;
  EXPECT_TRUE(emu::writeRgbaPng(path, w, h, rgba, &error)) << error;
  return zelo::Url::fileURLWithPath(path);
}
