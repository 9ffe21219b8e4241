#pragma once
// The USB product identifiers of the DNP models.
#include <cstdint>

namespace dnp {
inline constexpr std::uint32_t kProductDS40 = 3;
inline constexpr std::uint32_t kProductDS80 = 4;
inline constexpr std::uint32_t kProductRX1 = 5;
inline constexpr std::uint32_t kProductDS80DX = 8;
inline constexpr std::uint32_t kProductDS620 = 0x8B01;
inline constexpr std::uint32_t kProductDS820 = 0x9001;
inline constexpr std::uint32_t kProductQW410 = 0x9201;
}  // namespace dnp
