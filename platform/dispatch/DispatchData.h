#pragma once
// Bytes handed to the dispatch I/O layer without copying: a view that keeps its owner alive.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace dispatch {

struct DispatchData {
  std::shared_ptr<const void> owner;
  const uint8_t* bytes = nullptr;
  size_t size = 0;
};

}  // namespace dispatch
