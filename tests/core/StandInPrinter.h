#pragma once
// A driver class for the core's tests: a plain printer registered under a family driver's name and
// identifiers, so that discovery makes printers of it without the family's code.
#include <memory>
#include <string>
#include <vector>

#include "core/WENDRO_USBPrinter.h"

class StandInPrinter : public WENDRO_USBPrinter {
 public:
  WENDRO_SupportedDevices supportedDevicesOfClass() const override { return devices_; }
  std::string className() const override { return name_; }
  bool isKindOfClass(const std::string& name) const override {
    return name == name_ || WENDRO_USBPrinter::isKindOfClass(name);
  }

  // Registers the class under name, unless a class of that name is registered already.
  static void registerAs(const std::string& name, const WENDRO_SupportedDevices& devices) {
    if (printerClassNamed(name)) return;
    WENDRO_PrinterClass cls;
    cls.name = name;
    cls.supportedDevices = devices;
    cls.initWithIOKitObject = [name, devices](uint32_t iokitObject) -> WENDRO_USBPrinterPtr {
      return makeWithIOKitObject<StandInPrinter>(iokitObject, name, devices);
    };
    registerPrinterClass(std::move(cls));
  }

 private:
  friend class WENDRO_USBPrinter;
  StandInPrinter(std::string name, WENDRO_SupportedDevices devices) : name_(std::move(name)), devices_(std::move(devices)) {}
  std::string name_;
  WENDRO_SupportedDevices devices_;
};
