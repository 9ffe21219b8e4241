// Options of the emulated models from ZELO_USB_EMULATE: a roll that lasts and a print speed, for runs
// of many jobs, a Mitsubishi printer's media and the length of its status; values a model does not
// take are ignored.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "DnpHost.h"
#include "emulators/EmulatedPrinter.h"
#include "emulators/dnp/EmulatedDnpPrinter.h"
#include "emulators/mitsubishi/EmulatedMitsuD90Printer.h"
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

TEST_F(ModelOptions, AMitsubishiPrinterTakesItsMediaPrintsAndStatusLength) {
  usb::EmulatedBackend bus;
  auto attached = emulators::attachModels(
      bus, "CP-D80DW:media=5:prints=12, CP-D90DW:media=2:status-bytes=96, CP-D90DW:media=300:status-bytes=40:prints=x");
  ASSERT_EQ(attached.size(), 3u);
  auto& d80 = std::dynamic_pointer_cast<emulators::EmulatedMitsuPrinter>(attached[0])->mitsu();
  d80.receive(zelo::Data{0x1B, 'V', '2', '1'});
  auto r = d80.takeReply();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[145], 5);
  EXPECT_EQ((*r)[150] << 8 | (*r)[151], 12);
  const zelo::Data query{0x1B, 'G', 'D', '0', 0, 0, 0x0A, 0x1E, 0x0C, 0x0E, 0x13, 0x0D, 0x17, 0x1F, 0x16, 0x2A, 0x29};
  const std::pair<size_t, uint8_t> expected[] = {{96, 2}, {59, 15}};  // the values it cannot take ignored
  for (size_t i : {1, 2}) {
    auto& d90 = std::dynamic_pointer_cast<emulators::EmulatedMitsuD90Printer>(attached[i])->mitsu();
    d90.receive(query);
    auto s = d90.takeReply();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), expected[i - 1].first);
    EXPECT_EQ((*s)[52], expected[i - 1].second);
  }
}

// For runs that need a printer switched on, or a roll loaded, after the program has started.
TEST_F(ModelOptions, APrinterArrivesAndARollIsLoadedWhenTheyAreToldTo) {
  auto bus = std::make_shared<usb::EmulatedBackend>();
  auto attached = emulators::attachModels(*bus, "DS620:arrive-after=3, DS620:media-after=2, DS620:arrive-after=x");
  ASSERT_EQ(attached.size(), 3u);
  auto& rollLater = std::dynamic_pointer_cast<emulators::EmulatedDnpPrinter>(attached[1])->dnp();
  EXPECT_EQ(bus->attachedDevices().size(), 2u);
  EXPECT_EQ(rollLater.mediaTypeAnswer(), "MT990");  // a roll the printer does not know: "missing"
  advance(2.1);
  EXPECT_NE(rollLater.mediaTypeAnswer(), "MT990");
  EXPECT_EQ(bus->attachedDevices().size(), 2u);
  advance(1);
  EXPECT_EQ(bus->attachedDevices().size(), 3u);
}

// A printer whose controller hangs for a while: from its first memory check it answers nothing, that
// check and the status queries included, for the seconds it was given; then it answers again.
TEST_F(ModelOptions, AMitsubishiPrinterFallsSilentAtItsMemoryCheckForItsSeconds) {
  usb::EmulatedBackend bus;
  auto attached = emulators::attachModels(
      bus, "CP-D80DW:silent-at-memory-check=3, CP-D90DW:silent-at-memory-check=3, CP-D80DW:silent-at-memory-check=0");
  ASSERT_EQ(attached.size(), 3u);
  const zelo::Data d80Status{0x1B, 'V', '2', '1'}, d80Check{0x1B, 'V', '3', 0, 0x07, 0x48, 0x04, 0xCC, 0, 0};
  const zelo::Data d90Status{0x1B, 'G', 'D', '0', 0, 0, 0x0A, 0x1E, 0x0C, 0x0E, 0x13, 0x0D, 0x17, 0x1F, 0x16, 0x2A, 0x29};
  zelo::Data d90Check(512, 0);
  d90Check[0] = 0x1B, d90Check[1] = 'G', d90Check[2] = 'D', d90Check[3] = '3', d90Check[5] = 0x33;
  d90Check[6] = 0x07, d90Check[7] = 0x3C, d90Check[8] = 0x04, d90Check[9] = 0xCA, d90Check[13] = 1;  // 1852 x 1226
  struct Engine {
    std::function<void(const zelo::Data&)> receive;
    std::function<std::optional<zelo::Data>()> take;
    zelo::Data status, check;
  };
  auto& d80 = std::dynamic_pointer_cast<emulators::EmulatedMitsuPrinter>(attached[0])->mitsu();
  auto& d90 = std::dynamic_pointer_cast<emulators::EmulatedMitsuD90Printer>(attached[1])->mitsu();
  auto& zero = std::dynamic_pointer_cast<emulators::EmulatedMitsuPrinter>(attached[2])->mitsu();
  const Engine engines[] = {
      {[&](const zelo::Data& d) { d80.receive(d); }, [&] { return d80.takeReply(); }, d80Status, d80Check},
      {[&](const zelo::Data& d) { d90.receive(d); }, [&] { return d90.takeReply(); }, d90Status, d90Check},
  };
  for (const Engine& e : engines) {
    e.receive(e.status);
    EXPECT_TRUE(e.take()) << "it answers before its memory check";
    e.receive(e.check);
    EXPECT_FALSE(e.take()) << "the memory check goes unanswered";
    advance(2.9);
    e.receive(e.status);
    EXPECT_FALSE(e.take()) << "silent for its seconds";
  }
  advance(0.2);
  for (const Engine& e : engines) {
    e.receive(e.status);
    EXPECT_TRUE(e.take()) << "it answers again";
    e.receive(e.check);
    EXPECT_TRUE(e.take()) << "once only";
  }
  zero.receive(d80Check);  // no silence of 0 seconds: the option is ignored
  EXPECT_TRUE(zero.takeReply());
}

// An operator error struck at a command or at a time and cleared a while after it struck, in both
// families' own status numbers; a name or time no model knows is ignored.
TEST_F(ModelOptions, APrinterOfEitherFamilyStopsForTheOperatorWhenToldAndIsClearedLater) {
  usb::EmulatedBackend bus;
  auto attached = emulators::attachModels(
      bus,
      "DS620:error=cover-open@INFO SENSOR#2:clear-after=20, DS620:error=paper-jam@3:clear-after=2,"
      "CP-D80DW:error=cover-open@V3:clear-after=20, CP-D90DW:error=paper-end@5,"
      "DS620:error=lid-up@1, DS620:clear-after=1, DS620:error=cover-open@2:clear-after=-1");
  ASSERT_EQ(attached.size(), 7u);
  auto dnp = [&](size_t i) -> emu::DnpPrinter& {
    return std::dynamic_pointer_cast<emulators::EmulatedDnpPrinter>(attached[i])->dnp();
  };
  auto& d80 = std::dynamic_pointer_cast<emulators::EmulatedMitsuPrinter>(attached[2])->mitsu();
  auto& d90 = std::dynamic_pointer_cast<emulators::EmulatedMitsuD90Printer>(attached[3])->mitsu();
  auto d80Error = [&] {
    d80.receive(zelo::Data{0x1B, 'V', '2', '1'});
    auto r = d80.takeReply();
    return r ? int((*r)[131]) : -1;
  };
  auto d90Error = [&] {
    d90.receive(zelo::Data{0x1B, 'G', 'D', '0', 0, 0, 0x0A, 0x1E, 0x0C, 0x0E, 0x13, 0x0D, 0x17, 0x1F, 0x16, 0x2A, 0x29});
    auto r = d90.takeReply();
    return r ? int((*r)[40]) : -1;
  };
  auto status = [&](size_t i) { return ask(dnp(i), 0); };

  ask(dnp(0), 3);  // the first SENSOR: nothing yet
  EXPECT_EQ(status(0), "00000");
  ask(dnp(0), 3);
  EXPECT_EQ(status(0), "01000") << "the cover opens at the second SENSOR";
  EXPECT_EQ(d80Error(), 0);
  d80.receive(zelo::Data{0x1B, 'V', '3', 0, 0x07, 0x48, 0x04, 0xCC, 0, 0});
  d80.takeReply();
  EXPECT_EQ(d80Error(), 10) << "the cover opens at the memory check";
  EXPECT_EQ(status(1), "00000");
  EXPECT_EQ(d90Error(), 0);
  advance(3.1);
  EXPECT_EQ(status(1), "01300");
  advance(2);
  EXPECT_EQ(status(1), "00000") << "cleared two seconds after it struck";
  EXPECT_EQ(d90Error(), 8);
  advance(10);  // 15 s after the cover opened
  EXPECT_EQ(status(0), "01000");
  EXPECT_EQ(d80Error(), 10);
  advance(60);
  EXPECT_EQ(status(0), "00000");
  EXPECT_EQ(d80Error(), 0);
  EXPECT_EQ(d90Error(), 8) << "no clear-after: it stands";
  for (size_t i : {4, 5}) EXPECT_EQ(status(i), "00000") << i;
  EXPECT_EQ(status(6), "01000") << "a bad clear-after alone is ignored: the error stands";
}

// The operator mends the error that was planned, not one the printer met meanwhile: a jam that comes
// while the cover is open still stands once the cover is closed.
TEST_F(ModelOptions, ClearingAPlannedErrorLeavesAnotherThatCameMeanwhile) {
  usb::EmulatedBackend bus;
  auto attached =
      emulators::attachModels(bus, "DS620:error=cover-open@1:clear-after=2, CP-D80DW:error=cover-open@1:clear-after=2");
  ASSERT_EQ(attached.size(), 2u);
  auto& dnp = std::dynamic_pointer_cast<emulators::EmulatedDnpPrinter>(attached[0])->dnp();
  auto& d80 = std::dynamic_pointer_cast<emulators::EmulatedMitsuPrinter>(attached[1])->mitsu();
  advance(1.5);
  EXPECT_EQ(ask(dnp, 0), "01000");
  EXPECT_EQ(d80.error(), 10);
  dnp.setStatusCode(1300);
  d80.setError(32);
  advance(2);
  EXPECT_EQ(ask(dnp, 0), "01300") << "the jam stands";
  EXPECT_EQ(d80.error(), 32) << "the jam stands";
}
