#pragma once
// The driver classes that discovery looks up by name, known here by their USB identifiers only; each
// family replaces its stub by registering its own class under the same name.
#include <memory>
#include <string>
#include <vector>

#include "core/WENDRO_USBPrinter.h"

class WENDRO_USBPrinterStub : public WENDRO_USBPrinter {
 public:
  WENDRO_SupportedDevices supportedDevicesOfClass() const override { return cls_->supportedDevices; }
  std::string className() const override { return cls_->name; }
  bool isKindOfClass(const std::string& name) const override {
    for (auto& k : kinds_)
      if (k == name) return true;
    return WENDRO_USBPrinter::isKindOfClass(name);
  }

 private:
  friend class WENDRO_USBPrinter;
  WENDRO_USBPrinterStub(std::shared_ptr<const WENDRO_PrinterClass> cls, std::vector<std::string> kinds)
      : cls_(std::move(cls)), kinds_(std::move(kinds)) {}
  std::shared_ptr<const WENDRO_PrinterClass> cls_;
  std::vector<std::string> kinds_;  // its class and superclasses
};

// The stub classes "WENDRO_USBPrinterDNP", "WENDRO_USBPrinterMitsu1" and "WENDRO_USBPrinterMitsu90".
std::vector<std::shared_ptr<const WENDRO_PrinterClass>> WENDRO_stubPrinterClasses();
