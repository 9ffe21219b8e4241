// A printer's archive form: its property record under "self.deviceInfoDict" and nothing else. A
// printer read from an archive is a record holder only; it must never claim or open an interface.
#include <mutex>

#include "core/WENDRO_USBPrinter.h"

using zelo::archive::KeyedArchiver;
using zelo::archive::KeyedUnarchiver;
using zelo::archive::Object;

namespace {
constexpr const char* kKeyDeviceInfoDict = "self.deviceInfoDict";
}

void WENDRO_USBPrinter::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeObject(Object(zelo::Value(deviceInfoDict())).setMutable(true), kKeyDeviceInfoDict);
}

bool WENDRO_USBPrinter::initWithCoder(KeyedUnarchiver& coder) {
  if (!initWithIOKitObject(0)) return false;
  Object o = coder.decodeObjectOfClasses({"NSDictionary", "NSMutableDictionary"}, kKeyDeviceInfoDict);
  if (coder.error()) return false;
  if (o.isNil()) return true;
  auto v = o.toValue();
  const auto* dict = v ? v->asDict() : nullptr;
  if (!dict) return false;
  setDeviceInfoDict(*dict);
  return true;
}

void WENDRO_USBPrinter::registerArchiveClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    zelo::archive::ClassInfo info;
    info.name = "WENDRO_USBPrinter";
    info.supportsSecureCoding = true;
    info.decode = [](KeyedUnarchiver& coder) -> zelo::archive::CodablePtr {
      std::shared_ptr<WENDRO_USBPrinter> p(new WENDRO_USBPrinter());
      if (!p->initWithCoder(coder)) return nullptr;
      return p;
    };
    zelo::archive::ClassRegistry::shared().add(std::move(info));
  });
}
