#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "DnpHost.h"
#include "platform/base/Format.h"
#include "tests/support/TestClock.h"

using namespace dnptest;
using emu::DnpModel;
using emu::DnpPrinter;

namespace {

// Colour components of a test picture: distinct in every plane, row and column.
std::uint8_t rawY(std::uint32_t x, std::uint32_t y) { return static_cast<std::uint8_t>(x + 3 * y); }
std::uint8_t rawM(std::uint32_t x, std::uint32_t y) { return static_cast<std::uint8_t>(7 * x + y + 1); }
std::uint8_t rawC(std::uint32_t x, std::uint32_t y) { return static_cast<std::uint8_t>(x ^ (5 * y)); }

void sendPlanes(DnpPrinter& p, std::uint32_t w, std::uint32_t h, std::uint32_t dpiY = 300) {
  p.receive(frame(26, plane(w, h, dpiY, rawY)));
  p.receive(frame(27, plane(w, h, dpiY, rawM)));
  p.receive(frame(28, plane(w, h, dpiY, rawC)));
}

// A page as the host sends it to a ready printer: settings, planes, START.
void printPage(DnpPrinter& p, int copies, int overcoat = 0, std::uint32_t h = 24) {
  p.receive(frame(23, zelo::Format("%08d", copies)));
  p.receive(frame(25, zelo::Format("%08d", overcoat)));
  p.receive(frame(24, "00000004"));
  sendPlanes(p, p.modelInfo().headWidth, h);
  p.receive(frame(32));
}

struct DnpPrinterTimeline : ManualClockTest {};

}  // namespace

TEST(DnpPrinterPage, DecodesThePlanesAndKeepsTheSettings) {
  DnpPrinter p(DnpModel::DS620);
  p.receive(frame(23, "00000002"));
  p.receive(frame(25, "00000001"));
  p.receive(frame(31, "00000030"));
  p.receive(frame(29, "00000120"));
  p.receive(frame(20, "010000000001"));
  p.receive(frame(24, "00000002"));
  sendPlanes(p, 1920, 37, 600);
  EXPECT_TRUE(p.sheets().empty());
  p.receive(frame(32));

  EXPECT_EQ(p.pendingReplies(), 0u);
  EXPECT_TRUE(p.protocolErrors().empty());
  ASSERT_EQ(p.sheets().size(), 1u);
  const auto& s = *p.sheets()[0];
  EXPECT_EQ(s.width, 1920u);
  EXPECT_EQ(s.height, 37u);
  EXPECT_EQ(s.dpiX, 300u);
  EXPECT_EQ(s.dpiY, 600u);
  emu::DnpSheetSettings expected;
  expected.copies = 2;
  expected.overcoat = 1;
  expected.printSpeed = 30;
  expected.cutMode = 120;
  expected.decurl = "010000000001";
  expected.multicut = 2;
  EXPECT_EQ(s.settings, expected);

  // Ink is what the component leaves out; the picture's top row comes first.
  const zelo::Data rgb = s.rgb();
  int wrong = 0;
  for (std::uint32_t y = 0; y < s.height; ++y)
    for (std::uint32_t x = 0; x < s.width; ++x) {
      std::size_t i = std::size_t{y} * s.width + x;
      wrong += s.yellow[i] != 255 - rawY(x, y);
      wrong += s.magenta[i] != 255 - rawM(x, y);
      wrong += s.cyan[i] != 255 - rawC(x, y);
      wrong += rgb[3 * i] != rawC(x, y) || rgb[3 * i + 1] != rawM(x, y) || rgb[3 * i + 2] != rawY(x, y);
    }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(s.settingsText(),
            "size: 1920 x 37\nresolution: 300 x 600 dpi\ncopies: 2\nmulticut: 2\novercoat: 1\n"
            "print speed: 30\ncut mode: 120\ndecurl: 010000000001\nprint retry: off\n");
}

TEST(DnpPrinterPage, TheNextPageStartsFromThePrintersOwnSettings) {
  DnpPrinter p(DnpModel::DS820);
  printPage(p, 3, 21);
  sendPlanes(p, 2560, 10);
  p.receive(frame(32));
  ASSERT_EQ(p.sheets().size(), 2u);
  EXPECT_EQ(p.sheets()[0]->settings.overcoat, 21);
  EXPECT_EQ(p.sheets()[1]->settings, emu::DnpSheetSettings{});
}

TEST(DnpPrinterPage, PlanesWithoutStartPrintNothing) {
  DnpPrinter p(DnpModel::DS620);
  sendPlanes(p, 1920, 20);
  sendPlanes(p, 1920, 30);  // the next page replaces the one never started
  EXPECT_TRUE(p.sheets().empty());
  EXPECT_EQ(p.freeBuffers(), 2);
  p.receive(frame(32));
  ASSERT_EQ(p.sheets().size(), 1u);
  EXPECT_EQ(p.sheets()[0]->height, 30u);
  p.receive(frame(32));  // nothing left to start
  EXPECT_EQ(p.sheets().size(), 1u);
  EXPECT_EQ(p.protocolErrors().size(), 1u);
}

TEST(DnpPrinterPage, PlanesThePrinterCannotTakeAreBadData) {
  auto good = [] { return plane(1920, 8, 300, rawY); };
  struct Case {
    const char* what;
    std::function<zelo::Data()> make;
  };
  const Case cases[] = {
      {"narrower than the head", [] { return plane(1408, 8, 300, rawY); }},
      {"cut short", [&] { auto d = good(); d.resize(d.size() - 1); return d; }},
      {"24 bits", [&] { auto d = good(); d[28] = 24; return d; }},
      {"compressed", [&] { auto d = good(); d[30] = 1; return d; }},
      {"a file size that lies", [&] { auto d = good(); d[2] ^= 1; return d; }},
      {"pixel data past the end", [&] { auto d = good(); d[10] = 0x50; d[11] = 0x04; return d; }},
      {"no bitmap at all", [] { return bytes("not a bitmap, just text of some length ......................"); }},
      {"another size than the Y plane", [] { return plane(1920, 9, 300, rawY); }},
      {"another resolution than the Y plane", [] { return plane(1920, 8, 600, rawY); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DnpPrinter p(DnpModel::DS620);
    p.receive(frame(26, good()));
    p.receive(frame(27, c.make()));
    p.receive(frame(28, good()));
    p.receive(frame(32));
    EXPECT_EQ(ask(p, 0), "01600");
    EXPECT_TRUE(p.sheets().empty());
    EXPECT_GE(p.protocolErrors().size(), 1u);
    p.clearStatusCode();
    EXPECT_EQ(ask(p, 0), "00000");
  }
}

TEST_F(DnpPrinterTimeline, PrintsCopiesInTimeAndCountsThem) {
  DnpPrinter p(DnpModel::DS620);
  p.setSecondsPerPrint(8);
  p.setCoolDownSeconds(5);
  printPage(p, 2, 1);
  EXPECT_EQ(ask(p, 0), "00001");
  EXPECT_EQ(ask(p, 8), "FPB1");
  advance(15);
  EXPECT_EQ(ask(p, 0), "00001");
  EXPECT_EQ(p.remainingPrints(), 199);
  advance(1);
  EXPECT_EQ(ask(p, 0), "00500");  // head cool-down after the run
  EXPECT_EQ(ask(p, 8), "FPB2");
  EXPECT_EQ(ask(p, 9), "MQTY00198");
  EXPECT_EQ(p.counters(), (DnpPrinter::Counters{2, 2, 2, 2, 2, 2}));
  advance(5);
  EXPECT_EQ(ask(p, 0), "00000");

  printPage(p, 1, 0);
  advance(8);
  EXPECT_EQ(p.counters(), (DnpPrinter::Counters{3, 2, 3, 3, 3, 2}));  // glossy adds no matte print
}

TEST_F(DnpPrinterTimeline, ErrorsHoldThePrintAndPaperRunsOut) {
  DnpPrinter p(DnpModel::DS620);
  p.setSecondsPerPrint(10);
  p.setRemainingPrints(2);
  printPage(p, 3);
  advance(5);
  p.setStatusCode(1000);  // cover opened halfway through the first copy
  advance(100);
  EXPECT_EQ(ask(p, 0), "01000");
  EXPECT_EQ(p.remainingPrints(), 2);
  p.clearStatusCode();
  advance(5);
  EXPECT_EQ(p.remainingPrints(), 1);
  advance(10);
  EXPECT_EQ(p.remainingPrints(), 0);
  EXPECT_EQ(ask(p, 0), "01100");  // Paper End before the third copy
  EXPECT_EQ(p.sheetsWaiting(), 1u);
  p.setRemainingPrints(10);
  EXPECT_EQ(ask(p, 0), "00001");
  advance(10);
  EXPECT_EQ(ask(p, 0), "00000");
  EXPECT_EQ(p.remainingPrints(), 9);
  EXPECT_EQ(p.counters().lifetime, 3);
}

TEST_F(DnpPrinterTimeline, PrintBuffers) {
  DnpPrinter p(DnpModel::DS620);
  printPage(p, 1);
  printPage(p, 1);
  EXPECT_EQ(ask(p, 8), "FPB0");
  printPage(p, 1);  // no room: dropped
  EXPECT_EQ(p.sheets().size(), 2u);
  EXPECT_EQ(p.protocolErrors().size(), 1u);
  advance(p.modelInfo().secondsPerPrint);
  EXPECT_EQ(ask(p, 8), "FPB1");
  p.setMemoryFull(true);
  EXPECT_EQ(ask(p, 8), "FPB0");
}

TEST_F(DnpPrinterTimeline, StandbyAndWakingUp) {
  DnpPrinter p(DnpModel::DS620);
  p.setWakeUpSeconds(2);
  p.setSleeping(true);
  // The status poll's questions leave it asleep.
  for (std::uint64_t code : {0, 4, 9, 1}) ask(p, code);
  advance(60);
  EXPECT_EQ(ask(p, 0), "00900");
  ask(p, 3);  // the sensors wake it
  advance(1.5);
  EXPECT_EQ(ask(p, 0), "00900");
  advance(0.5);
  EXPECT_EQ(ask(p, 0), "00000");

  p.setStandbyAfterIdleSeconds(600);
  advance(599);
  EXPECT_EQ(ask(p, 0), "00000");
  advance(1);
  EXPECT_EQ(ask(p, 0), "00900");
  printPage(p, 1);  // page data wakes it; the sheet prints once it is awake
  advance(2);
  EXPECT_EQ(ask(p, 0), "00001");
  advance(p.modelInfo().secondsPerPrint);
  EXPECT_EQ(ask(p, 0), "00000");
  EXPECT_EQ(p.counters().lifetime, 1);
}

TEST_F(DnpPrinterTimeline, StatusNumbersSetByTests) {
  DnpPrinter p(DnpModel::DS820);
  for (int code : {500, 510, 1000, 1010, 1200, 1300, 1500, 2300, 3000, 1234}) {
    p.setStatusCode(code);
    EXPECT_EQ(ask(p, 0), zelo::Format("%05d", code));
  }
  p.clearStatusCode();
  p.setFirmwareUpdateMode(true);
  EXPECT_EQ(ask(p, 0), "FU00001");
  p.powerCycle();
  EXPECT_EQ(ask(p, 0), "00000");
  p.receive(frame(55));
  EXPECT_EQ(ask(p, 0), "FU00001");
}

TEST(DnpPrinterPage, WritesEachSheetToTheOutputFolder) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(testing::TempDir()) / "dnp-emulate-out";
  fs::remove_all(dir);
  setenv("ZELO_USB_EMULATE_OUT", dir.c_str(), 1);
  DnpPrinter p(DnpModel::QW410, "Q/1");
  printPage(p, 2, 1, 5);
  unsetenv("ZELO_USB_EMULATE_OUT");

  std::ifstream text(dir / "QW410-Q_1-0001.txt");
  std::string settings((std::istreambuf_iterator<char>(text)), {});
  EXPECT_EQ(settings.rfind("printer: QW410 Q/1\nsheet: 1\nsize: 1408 x 5\n", 0), 0u) << settings;
  EXPECT_NE(settings.find("copies: 2\n"), std::string::npos);

  std::ifstream in(dir / "QW410-Q_1-0001.png", std::ios::binary);
  std::string png((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(png.size(), 33u + 12u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  auto be32 = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(png[at])) << 24 | std::uint32_t(std::uint8_t(png[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(png[at + 2])) << 8 | std::uint8_t(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 1408u);
  EXPECT_EQ(be32(20), 5u);
  ASSERT_EQ(png.substr(37, 4), "IDAT");
  std::uint32_t packed = be32(33);
  zelo::Data raw(5 * (1 + 1408 * 3));
  uLongf rawSize = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &rawSize, reinterpret_cast<const Bytef*>(png.data() + 41), packed), Z_OK);
  ASSERT_EQ(rawSize, raw.size());
  zelo::Data expected;
  const zelo::Data rgb = p.sheets()[0]->rgb();
  for (std::size_t y = 0; y < 5; ++y) {
    expected.push_back(0);
    expected.insert(expected.end(), rgb.begin() + y * 1408 * 3, rgb.begin() + (y + 1) * 1408 * 3);
  }
  EXPECT_EQ(raw, expected);
  EXPECT_EQ(std::uint8_t(raw[1]), rawC(0, 0));
  fs::remove_all(dir);
}
