// Built-in recolouring of an 8-bit RGB band behind CPColorChange: luma and chroma looked up in chained
// two-dimensional tables (modes 0 and 1) or the built-in three-dimensional colour table (mode 2).
// The tables are constant; nothing here keeps state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

using ColorTable2D = std::array<uint8_t, 65536>;  // [first x 256 + second]

// Table 0 to 11: per mode (0: tables 0-5, 1: tables 6-11) chroma-to-intermediate and luma-and-intermediate
// tables for blue, green and red in that order.
const ColorTable2D& ColorTable2DAt(int number);

// A freshly obtained copy of table number, or null for a number outside 0 to 11 or no memory.
std::unique_ptr<uint8_t[]> copyColorTable(int number);
std::unique_ptr<uint8_t[]> copyBuff(const uint8_t* bytes, size_t size);

// Recolours W x H pixels, rows |rowStep| apart from base; mode 1 uses the second table set. 0 or 202.
int16_t DoColConvert(int64_t width, int64_t height, int64_t rowStep, uint8_t* base, int16_t mode);
