#pragma once
// Reads of a bulk-IN pipe in whole packets, so that a device that sends more than a read asked for
// cannot overflow it; what is beyond the read is kept and begins the next one.
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/plist/Value.h"
#include "platform/usb/IOReturn.h"

namespace usb {

class BulkReader {
 public:
  // One bulk transfer of up to len bytes into buf; got: the bytes received (also on an error).
  using Transfer = std::function<IOReturn(uint8_t* buf, uint32_t len, uint32_t& got)>;

  // size: bytes wanted in, bytes read out. Kept bytes are given first, without a transfer.
  IOReturn read(uint8_t* buf, uint32_t& size, uint16_t maxPacketSize, const Transfer& transfer);
  void clear();
  size_t kept() const;

 private:
  mutable std::mutex mutex_;
  zelo::Data kept_;
};

}  // namespace usb
