// What the emulated printers remember: the newest commands and sheets within their limits, counts of
// all, and every sheet still written out under its own running number.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "DnpHost.h"
#include "emulators/EmulatedPrinter.h"
#include "emulators/History.h"
#include "emulators/mitsubishi/MitsuPrinter.h"

namespace fs = std::filesystem;
using namespace dnptest;

namespace {

// Directory iteration has no defined order, so the names are sorted before they are compared with
// a fixed list.
std::vector<std::string> pngFiles(const fs::path& folder) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".png") names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Points the printers' output at a folder named after the process, so test processes running side
// by side do not mix their sheets. It is cleared beforehand too, since leftover files would break
// the exact file lists.
struct SheetFolder : ::testing::Test {
  fs::path folder = fs::temp_directory_path() / ("zelo-history-" + std::to_string(getpid()));
  void SetUp() override {
    fs::remove_all(folder);
    setenv("ZELO_USB_EMULATE_OUT", folder.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZELO_USB_EMULATE_OUT");
    fs::remove_all(folder);
  }
};

}  // namespace

TEST(History, KeepsTheNewestWithinCountAndBytesAndCountsAll) {
  // With a budget of 5 bytes, "aa" to "dd" add up to 8: dropping "aa" leaves 6, dropping "bb"
  // leaves 4, which fits. In the third case the six-byte entry also pushes out the "aa" before it.
  struct Case {
    std::size_t entries, bytes;
    std::vector<std::string> pushed, kept;
  } cases[] = {
      {3, 100, {"a", "b", "c", "d", "e"}, {"c", "d", "e"}},
      {10, 5, {"aa", "bb", "cc", "dd"}, {"cc", "dd"}},
      {10, 5, {"aa", "bbbbbb"}, {}},  // larger than the whole budget: counted, not kept
      {0, 100, {"a", "b"}, {}},
  };
  for (const Case& c : cases) {
    emu::History<std::string> h(c.entries, c.bytes);
    for (const auto& s : c.pushed) h.push_back(s);
    EXPECT_EQ(h.items(), c.kept) << c.entries << " " << c.bytes;
    EXPECT_EQ(h.total(), c.pushed.size());
  }
  emu::History<std::string> h(10, 100);
  for (const char* s : {"a", "b", "c"}) h.push_back(s);
  // Lower limits trim what is already held, without waiting for another push.
  h.setLimits(1, 100);
  EXPECT_EQ(h.items(), std::vector<std::string>{"c"});
  h.clear();
  h.push_back("d");
  EXPECT_EQ(h.items(), std::vector<std::string>{"d"});
  // Clearing drops the entries but not the count: three pushes before it and one after make 4.
  EXPECT_EQ(h.total(), 4u);
}

TEST_F(SheetFolder, ADnpPrinterKeepsItsLastSheetAndCommandsAndStillWritesEverySheet) {
  emu::DnpPrinter p(emu::DnpModel::DS620, "H1");
  // Up to 4 commands within 1 MiB, and 1 sheet within 64 MiB.
  p.setHistoryLimits({4, 1 << 20, 1, 64 << 20});
  p.setPrintBuffers(3);
  p.setSecondsPerPrint(0);  // each sheet is out by the next command
  for (int i = 0; i < 3; ++i) {
    p.receive(frame(23, zelo::Format("%08d", i + 1)));  // copies tell the sheets apart
    p.receive(frame(24, "00000002"));
    for (int code : {26, 27, 28}) p.receive(frame(code, plane(1920, 1240, 300, nullptr)));
    p.receive(frame(32));
  }
  EXPECT_TRUE(p.protocolErrors().empty());
  ASSERT_EQ(p.sheets().size(), 1u);
  EXPECT_EQ(p.sheets()[0]->settings.copies, 3);
  EXPECT_EQ(p.sheetCount(), 3u);
  // Three planes of 2.4 MB do not fit in 1 MiB: the newest commands that do.
  auto commands = p.receivedCommands();
  // Four commands would be allowed by number, but the plane before START alone has 1920 * 1240 =
  // 2380800 samples, over the 1048576 bytes allowed, so only START stays.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].name, "START");
  EXPECT_EQ(p.printedSheets().size(), 1u);
  EXPECT_EQ(pngFiles(folder),
            (std::vector<std::string>{"DS620-H1-0001.png", "DS620-H1-0002.png", "DS620-H1-0003.png"}));
  // A printer keeps nothing of the jobs it took, nor the room they needed.
  EXPECT_LT(p.heldBytes(), 64u << 10);
}

TEST_F(SheetFolder, AMitsubishiPrinterKeepsNoSheetWhenToldAndStillWritesEachOne) {
  emu::MitsuPrinter p(emu::MitsuModel::CPD80DW, "M00000000001");
  p.setHistoryLimits(emu::HistoryLimits::forRuns());
  const std::uint16_t w = 1864, h = 1228;
  // Each plane holds two bytes per pixel, rounded up to 512: 1864 * 1228 * 2 = 4577984 becomes
  // 4578304. Three planes and the header make 13735424 bytes.
  zelo::Data job(512 + 3 * ((std::size_t{w} * h * 2 + 511) / 512 * 512), 0);
  job[0] = 0x1B, job[1] = 'Z', job[2] = 'T', job[3] = 1;
  job[16] = w >> 8, job[17] = w & 0xFF, job[18] = h >> 8, job[19] = h & 0xFF;
  job[22] = 4, job[32] = 1, job[41] = 2, job[48] = 0x80;
  for (int i = 0; i < 2; ++i) p.receive(job);
  EXPECT_TRUE(p.protocolErrors().empty());
  EXPECT_TRUE(p.sheets().empty());
  EXPECT_EQ(p.sheetCount(), 2u);
  // Header and data came in one transfer, yet they are logged as two messages per job. These
  // limits drop sheets but still keep message names.
  EXPECT_EQ(p.receivedMessages(), (std::vector<std::string>{"ZT", "data", "ZT", "data"}));
  EXPECT_LT(p.heldBytes(), 64u << 10);
  EXPECT_EQ(pngFiles(folder), (std::vector<std::string>{"CP-D80DW-M00000000001-0001.png", "CP-D80DW-M00000000001-0002.png"}));
}

TEST(History, PrintersFromTheEnvironmentKeepOnlyTheLastCommands) {
  setenv("ZELO_USB_EMULATE", "DS620", 1);
  auto bus = emulators::installFromEnvironment();
  // The printer is already attached, so the variable can go now, before an assertion can end the
  // test early and leave it set for others.
  unsetenv("ZELO_USB_EMULATE");
  ASSERT_TRUE(bus);
  auto devices = bus->attachedDevices();
  ASSERT_EQ(devices.size(), 1u);
  auto printer = std::dynamic_pointer_cast<emulators::EmulatedPrinter>(devices[0]);
  ASSERT_TRUE(printer);
  uint32_t handle = 0;
  // Installing from the environment hands back no handle, so the bus is asked about each one until
  // the device turns up. Zero means not found.
  for (uint32_t h = 1; h < 0x10000 && !handle; ++h)
    if (bus->deviceForHandle(h) == devices[0]) handle = h;
  std::shared_ptr<usb::UsbInterface> itf;
  bus->createInterface(handle, itf);
  ASSERT_TRUE(itf);
  itf->open(true);
  const zelo::Data status = frame(0);
  const std::size_t limit = emu::HistoryLimits::forRuns().commands;
  // Twice the limit, so half the commands must fall out of the log while the count still includes
  // them.
  for (std::size_t i = 0; i < 2 * limit; ++i)
    ASSERT_EQ(itf->writePipeTO(1, status.data(), static_cast<std::uint32_t>(status.size()), 100, 100), kIOReturnSuccess);
  EXPECT_EQ(printer->commandLog().size(), limit);
  EXPECT_EQ(printer->commandCount(), 2 * limit);
  // A page of planes of megabytes, each in one transfer: once printed, no buffer keeps their room.
  std::vector<zelo::Data> page{frame(23, "00000001"), frame(24, "00000002")};
  for (int code : {26, 27, 28}) page.push_back(frame(code, plane(1920, 1240, 300, nullptr)));
  page.push_back(frame(32));
  for (const auto& c : page)
    ASSERT_EQ(itf->writePipeTO(1, c.data(), static_cast<std::uint32_t>(c.size()), 100, 100), kIOReturnSuccess);
  EXPECT_EQ(printer->commandCount(), 2 * limit + page.size());
  // 64 KiB is far less than one plane, so a single buffer still holding its room would fail this.
  EXPECT_LT(printer->heldBytes(), 64u << 10);
  usb::setSharedBackend(nullptr);
}
