/*
 * Serves a read from bytes an earlier one left over, and otherwise runs one transfer rounded up to
 * whole packets; mutex_ guards the leftovers and is not held while the transfer runs.
 */
#include "platform/usb/BulkReader.h"

#include <algorithm>
#include <cstring>

namespace usb {

IOReturn BulkReader::read(uint8_t* buf, uint32_t& size, uint16_t maxPacketSize, const Transfer& transfer) {
  const uint32_t wanted = size;
  size = 0;
  {
    std::lock_guard g(mutex_);
    if (!kept_.empty()) {
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(wanted, kept_.size()));
      if (n) std::memcpy(buf, kept_.data(), n);
      kept_.erase(kept_.begin(), kept_.begin() + n);
      size = n;
      return kIOReturnSuccess;
    }
  }
  const uint32_t packet = std::max<uint32_t>(maxPacketSize, 1);
  // Wanting 700 bytes in 512-byte packets asks for 1024, and the 324 beyond the read go to kept_;
  // wanting 0 still asks for one packet. The upper bound is the largest whole number of packets
  // that fits 32 bits.
  const uint64_t rounded = (static_cast<uint64_t>(wanted) + packet - 1) / packet * packet;
  const uint32_t len = static_cast<uint32_t>(std::clamp<uint64_t>(rounded, packet, UINT32_MAX / packet * packet));
  zelo::Data tmp(len);
  uint32_t got = 0;
  IOReturn r = transfer(tmp.data(), len, got);
  got = std::min(got, len);
  if (got == 0) return r == kIOReturnSuccess ? kIOReturnSuccess : r;
  // Bytes that arrived count even when the transfer then timed out: they are the device's answer.
  uint32_t n = std::min(wanted, got);
  if (n) std::memcpy(buf, tmp.data(), n);
  size = n;
  if (got > n) {
    std::lock_guard g(mutex_);
    kept_.insert(kept_.end(), tmp.begin() + n, tmp.begin() + got);
  }
  return kIOReturnSuccess;
}

void BulkReader::clear() {
  std::lock_guard g(mutex_);
  kept_.clear();
}

size_t BulkReader::kept() const {
  std::lock_guard g(mutex_);
  return kept_.size();
}

}  // namespace usb
