#pragma once
// A photograph for the printing tests: a PNG in folder whose every pixel differs from its neighbours.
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
