// The libusb road's tests run under umockdev's preload library, which redirects /sys, /dev and udev
// into a test bed that this process serves; the program re-executes itself under it when started bare.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/usb/UsbDeviceServer.h"

int main(int argc, char** argv) {
  if (!usbtest::relaunchUnderUmockdev(argc, argv)) return 1;
  const std::string bed = usbtest::Testbed::shared().rootDir();  // before anything opens libusb
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // The test bed lives as long as the process; its folder is not left behind in /tmp.
  std::error_code ec;
  if (!bed.empty()) std::filesystem::remove_all(bed, ec);
  return result;
}
