#pragma once
// Writes what an emulated printer laid down as a PNG file, so that anyone can look at it.
#include <cstdint>
#include <string>

#include "platform/plist/Value.h"

namespace emu {

// rgb: width x height pixels of 3 bytes, top row first. False, with the reason, when the file
// cannot be written.
bool writeRgbPng(const std::string& path, std::uint32_t width, std::uint32_t height, const zelo::Data& rgb,
                 std::string* error = nullptr);

}  // namespace emu
