// Options of the emulated models from ZELO_USB_EMULATE: a roll that lasts and a print speed, for runs
// of many jobs; values a model does not take are ignored.
#include <gtest/gtest.h>

#include "DnpHost.h"
#include "emulators/EmulatedPrinter.h"
#include "emulators/dnp/EmulatedDnpPrinter.h"
#include "tests/support/TestClock.h"

using namespace dnptest;

struct ModelOptions : ManualClockTest {};

TEST_F(ModelOptions, ADnpPrinterTakesItsRollAndSpeedAndIgnoresWhatItCannot) {
  usb::EmulatedBackend bus;
  auto attached = emulators::attachModels(
      bus, "DS620:prints=5000:seconds-per-print=0.5, DS620:prints=abc:seconds-per-print=-1:colour=red, DS620:prints=100000");
  ASSERT_EQ(attached.size(), 3u);
  auto dnp = [&](size_t i) -> emu::DnpPrinter& {
    return std::dynamic_pointer_cast<emulators::EmulatedDnpPrinter>(attached[i])->dnp();
  };
  EXPECT_EQ(dnp(0).remainingPrints(), 5000);
  EXPECT_EQ(dnp(1).remainingPrints(), 200);  // the DS620's own roll
  EXPECT_EQ(dnp(2).remainingPrints(), 200);  // more than the printer can count
  for (size_t i : {0, 1}) {
    emu::DnpPrinter& p = dnp(i);
    p.receive(frame(24, "00000002"));
    for (int code : {26, 27, 28}) p.receive(frame(code, plane(1920, 1240, 300, nullptr)));
    p.receive(frame(32));
    ASSERT_EQ(p.sheetsWaiting(), 1u);
  }
  advance(1);
  EXPECT_EQ(dnp(0).sheetsWaiting(), 0u);
  EXPECT_EQ(dnp(1).sheetsWaiting(), 1u);  // eight seconds a print
}
