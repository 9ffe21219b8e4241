#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace zelo {

// One line, '=' padding.
std::string base64Encode(const std::vector<uint8_t>& d);
// Characters outside the alphabet, '=' included, are skipped.
std::vector<uint8_t> base64Decode(const std::string& s);

}  // namespace zelo
