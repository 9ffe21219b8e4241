#pragma once
// An image filter as a page keeps it: the platform's filter name and its parameters by key.
#include <string>

#include "platform/plist/Value.h"

namespace zelo {

struct ImageFilter {
  std::string name;
  zelo::Value parameters;
};

}  // namespace zelo
