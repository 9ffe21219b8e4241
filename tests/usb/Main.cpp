// The libusb road's tests run under umockdev's preload library, which redirects /sys, /dev and udev
// into a test bed that this process serves; the program re-executes itself under it when started bare.
#include <gtest/gtest.h>

#include "tests/usb/UsbDeviceServer.h"

int main(int argc, char** argv) {
  if (!usbtest::relaunchUnderUmockdev(argc, argv)) return 1;
  usbtest::Testbed::shared();  // before anything opens libusb
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
