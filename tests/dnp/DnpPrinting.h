#pragma once
// Lets failing expectations show sizes and frames as numbers.
#include <ostream>

#include "dnp/dnp-photo.h"

namespace dnp {
inline void PrintTo(const Size& s, std::ostream* os) { *os << s.description(); }
inline void PrintTo(const Rect& r, std::ostream* os) { *os << r.description(); }
}  // namespace dnp
