/*
 * Sends whole pages to an emulated printer and checks the sheets it keeps, the status it then
 * answers and how printing moves on with time. A page is its settings, then the Y, M and C planes,
 * then START; planes alone make no sheet, and a refused START leaves a protocol error. The plain
 * tests look at a page as it is taken, while the fixture tests move the clock to follow copies,
 * buffers, errors and sleep. Each test builds its own printers, so no printer state passes between
 * tests.
 */
#include <gtest/gtest.h>
#include <unistd.h>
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

// Rows of the sheets these tests print, at 300 dpi.
std::uint32_t rowsOf(int multicut) {
  switch (multicut) {
    case 2: return 1240;  // 6 x 4
    case 4: return 2436;  // 6 x 8, the default of the DS620's roll
    case 7: return 3636;  // 8 x 12, the default of the DS820's roll
    case 8: return 1236;  // 8 x 4
    case 50: return 1386;  // 4.5 x 4.5
    default: ADD_FAILURE() << "no sheet for " << multicut; return 0;
  }
}

// Planes with the test picture, or blank ones where the picture does not matter.
void sendPlanes(DnpPrinter& p, std::uint32_t w, std::uint32_t h, std::uint32_t dpiY = 300, bool picture = true) {
  p.receive(frame(26, plane(w, h, dpiY, picture ? rawY : nullptr)));
  p.receive(frame(27, plane(w, h, dpiY, picture ? rawM : nullptr)));
  p.receive(frame(28, plane(w, h, dpiY, picture ? rawC : nullptr)));
}

// A page as the host sends it to a ready printer: settings, planes, START.
void printPage(DnpPrinter& p, int copies, int overcoat = 0, int multicut = 2, bool picture = false) {
  // Numbers travel as eight digits, so 2 copies are sent as "00000002"; a seven-digit field is
  // refused.
  p.receive(frame(23, zelo::Format("%08d", copies)));
  p.receive(frame(25, zelo::Format("%08d", overcoat)));
  p.receive(frame(24, zelo::Format("%08d", multicut)));
  // The width comes from the model's head and the rows from the layout, because planes that do not
  // match them are refused. A page at 600 dpi has to be sent without this helper.
  sendPlanes(p, p.modelInfo().headWidth, rowsOf(multicut), 300, picture);
  p.receive(frame(32));
}

// Tests on this fixture let time pass through advance(), so long print times cost no waiting and
// checks fall on exact moments.
struct DnpPrinterTimeline : ManualClockTest {};

}  // namespace

TEST(DnpPrinterPage, DecodesThePlanesAndKeepsTheSettings) {
  DnpPrinter p(DnpModel::QW410);
  p.receive(frame(23, "00000002"));
  p.receive(frame(25, "00000001"));
  p.receive(frame(31, "00000030"));
  p.receive(frame(29, "00000120"));
  p.receive(frame(20, "010000000001"));
  p.receive(frame(24, "00000050"));
  sendPlanes(p, 1408, 1386);
  EXPECT_TRUE(p.sheets().empty());
  p.receive(frame(32));

  EXPECT_EQ(p.pendingReplies(), 0u);
  EXPECT_TRUE(p.protocolErrors().empty());
  ASSERT_EQ(p.sheets().size(), 1u);
  const auto& s = *p.sheets()[0];
  EXPECT_EQ(s.width, 1408u);
  EXPECT_EQ(s.height, 1386u);
  EXPECT_EQ(s.dpiX, 300u);
  EXPECT_EQ(s.dpiY, 300u);
  emu::DnpSheetSettings expected;
  expected.copies = 2;
  expected.overcoat = 1;
  expected.printSpeed = 30;
  expected.cutMode = 120;
  expected.decurl = "010000000001";
  expected.multicut = 50;
  EXPECT_EQ(s.settings, expected);

  // Ink is what the component leaves out; the picture's top row comes first.
  const zelo::Data rgb = s.rgb();
  // Mismatches are counted, not asserted one by one: with nearly two million pixels a wrong
  // decoder would otherwise flood the log.
  int wrong = 0;
  for (std::uint32_t y = 0; y < s.height; ++y)
    for (std::uint32_t x = 0; x < s.width; ++x) {
      std::size_t i = std::size_t{y} * s.width + x;
      // A component of 16, as rawY gives at x = 10, y = 2, must come out as 239 of yellow ink.
      wrong += s.yellow[i] != 255 - rawY(x, y);
      wrong += s.magenta[i] != 255 - rawM(x, y);
      wrong += s.cyan[i] != 255 - rawC(x, y);
      // In the composed picture cyan ink governs red, magenta green and yellow blue, so each
      // channel equals the raw component of its plane again.
      wrong += rgb[3 * i] != rawC(x, y) || rgb[3 * i + 1] != rawM(x, y) || rgb[3 * i + 2] != rawY(x, y);
    }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(s.settingsText(),
            "size: 1408 x 1386\nresolution: 300 x 300 dpi\ncopies: 2\nmulticut: 50\novercoat: 1\n"
            "print speed: 30\ncut mode: 120\ndecurl: 010000000001\nprint retry: off\n");

  // At 600 dpi the sheet has twice the rows.
  DnpPrinter ds620(DnpModel::DS620);
  ds620.receive(frame(24, "00000002"));
  sendPlanes(ds620, 1920, 2480, 600, false);
  ds620.receive(frame(32));
  ASSERT_EQ(ds620.sheets().size(), 1u);
  EXPECT_EQ(ds620.sheets()[0]->dpiY, 600u);
  EXPECT_EQ(ds620.sheets()[0]->height, 2480u);
}

TEST(DnpPrinterPage, TheNextPageStartsFromThePrintersOwnSettings) {
  DnpPrinter p(DnpModel::DS820);
  printPage(p, 3, 21, 8);
  // Without a layout frame START measures the planes against the roll's default, so this page
  // needs 3636 rows and not the 1236 of the page before.
  sendPlanes(p, 2560, rowsOf(7), 300, false);  // the roll's own layout
  p.receive(frame(32));
  ASSERT_EQ(p.sheets().size(), 2u);
  EXPECT_EQ(p.sheets()[0]->settings.overcoat, 21);
  EXPECT_EQ(p.sheets()[1]->settings, emu::DnpSheetSettings{});
}

TEST(DnpPrinterPage, PlanesWithoutStartPrintNothing) {
  DnpPrinter p(DnpModel::DS620);
  sendPlanes(p, 1920, rowsOf(2), 300, false);
  sendPlanes(p, 1920, rowsOf(4), 300, false);  // the next page replaces the one never started
  EXPECT_TRUE(p.sheets().empty());
  // Planes that were not started hold no print buffer, so both are still free.
  EXPECT_EQ(p.freeBuffers(), 2);
  p.receive(frame(32));
  ASSERT_EQ(p.sheets().size(), 1u);
  EXPECT_EQ(p.sheets()[0]->height, rowsOf(4));
  p.receive(frame(32));  // nothing left to start
  EXPECT_EQ(p.sheets().size(), 1u);
  EXPECT_EQ(p.protocolErrors().size(), 1u);
}

// In each case only the M plane is unfit; Y and C are good, so the refusal comes from the plane
// under test.
TEST(DnpPrinterPage, PlanesThePrinterCannotTakeAreBadData) {
  auto good = [] { return plane(1920, 2436, 300, nullptr); };
  struct Case {
    const char* what;
    std::function<zelo::Data()> make;
  };
  // The patched bytes are fields of the BMP header: 2 starts the file size, 10 and 11 hold the low
  // half of the offset to the pixels (here 0x0450, which is 1104), 28 starts the bits per pixel
  // and 30 the compression.
  const Case cases[] = {
      {"narrower than the head", [] { return plane(1408, 2436, 300, nullptr); }},
      {"cut short", [&] { auto d = good(); d.resize(d.size() - 1); return d; }},
      {"24 bits", [&] { auto d = good(); d[28] = 24; return d; }},
      {"compressed", [&] { auto d = good(); d[30] = 1; return d; }},
      {"a file size that lies", [&] { auto d = good(); d[2] ^= 1; return d; }},
      {"pixel data past the end", [&] { auto d = good(); d[10] = 0x50; d[11] = 0x04; return d; }},
      {"no bitmap at all", [] { return bytes("not a bitmap, just text of some length ......................"); }},
      {"another size than the Y plane", [] { return plane(1920, 2437, 300, nullptr); }},
      {"another resolution than the Y plane", [] { return plane(1920, 2436, 600, nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DnpPrinter p(DnpModel::DS620);
    p.receive(frame(26, good()));
    p.receive(frame(27, c.make()));
    p.receive(frame(28, good()));
    p.receive(frame(32));
    // The status is still Bad Data after the good C plane and START, so neither of them clears it.
    EXPECT_EQ(ask(p, 0), "01600");
    EXPECT_TRUE(p.sheets().empty());
    EXPECT_GE(p.protocolErrors().size(), 1u);
    p.clearStatusCode();
    EXPECT_EQ(ask(p, 0), "00000");
  }
}

// START weighs the page against the model and the roll: what the printer cannot print is answered
// with its error status, and no sheet is kept.
TEST(DnpPrinterPage, StartRefusesWhatTheModelOrTheRollCannotPrint) {
  struct Case {
    const char* what;
    DnpModel model;
    std::vector<std::pair<std::uint64_t, std::string>> settings;  // frames before the planes
    std::uint32_t rows, dpiY;
    std::string status;  // after START; "00001" when the sheet prints
    std::function<void(DnpPrinter&)> prepare = nullptr;
  };
  // 01500 means that the model knows the layout but the loaded roll cannot give it, while 01600
  // covers the other refusals in this table.
  const std::string printing = "00001", badData = "01600", wrongPaper = "01500";
  // Several cases come in pairs around a limit and differ in one value: four copies print with
  // four prints left and five do not, and an older firmware version turns a page that prints into
  // Bad Data. When a rule changes, look at both sides of its pair.
  const Case cases[] = {
      {"a 6 x 4 sheet", DnpModel::DS620, {{24, "00000002"}}, 1240, 300, printing},
      {"planes a row too high", DnpModel::DS620, {{24, "00000002"}}, 1241, 300, badData},
      {"planes of another layout", DnpModel::DS620, {{24, "00000002"}}, 2436, 300, badData},
      {"the roll's own layout", DnpModel::DS620, {}, 2436, 300, printing},
      {"at 600 dpi", DnpModel::DS620, {{24, "00000002"}}, 2480, 600, printing},
      {"600 dpi on a QW410", DnpModel::QW410, {{24, "00000050"}}, 2772, 600, badData},
      {"a layout the roll cannot give", DnpModel::DS620, {{24, "00000004"}}, 2436, 300, wrongPaper,
       [](DnpPrinter& p) { p.setMedia(30); }},
      {"a layout of another model", DnpModel::DS620, {{24, "00000008"}}, 1236, 300, badData},
      {"a composite the host cuts itself", DnpModel::DS620, {{24, "00000066"}}, 1240, 300, badData},
      {"a layout for later firmware", DnpModel::DS40, {{24, "00000027"}}, 1836, 300, badData,
       [](DnpPrinter& p) { p.setFirmwareVersion("DS40 1.60"); }},
      {"overcoat 22", DnpModel::DS620, {{24, "00000002"}, {25, "00000022"}}, 1240, 300, printing},
      {"overcoat 22 before firmware 1.3", DnpModel::DS620, {{24, "00000002"}, {25, "00000022"}}, 1240, 300, badData,
       [](DnpPrinter& p) { p.setFirmwareVersion("DS620 1.20"); }},
      {"overcoat 31", DnpModel::DS620, {{24, "00000002"}, {25, "00000031"}}, 1240, 300, badData},
      {"print speed 20 on a DS820", DnpModel::DS820, {{24, "00000008"}, {31, "00000020"}}, 1236, 300, printing},
      {"print speed on a DS620", DnpModel::DS620, {{24, "00000002"}, {31, "00000030"}}, 1240, 300, badData},
      {"print speed 10 on a QW410", DnpModel::QW410, {{24, "00000050"}, {31, "00000010"}}, 1386, 300, badData},
      {"the 2-inch cut", DnpModel::DS40, {{24, "00000002"}, {29, "00000120"}}, 1240, 300, printing},
      {"the 2-inch cut before firmware 1.4", DnpModel::DS40, {{24, "00000002"}, {29, "00000120"}}, 1240, 300, badData,
       [](DnpPrinter& p) { p.setFirmwareVersion("DS40 1.30"); }},
      {"an unknown cut mode", DnpModel::DS620, {{24, "00000002"}, {29, "00000007"}}, 1240, 300, badData},
      {"decurl on a DS620", DnpModel::DS620, {{24, "00000002"}, {20, "010000000001"}}, 1240, 300, badData},
      {"as many copies as prints left", DnpModel::DS620, {{24, "00000002"}, {23, "00000004"}}, 1240, 300, printing,
       [](DnpPrinter& p) { p.setRemainingPrints(4); }},
      {"more copies than prints left", DnpModel::DS620, {{24, "00000002"}, {23, "00000005"}}, 1240, 300, badData,
       [](DnpPrinter& p) { p.setRemainingPrints(4); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DnpPrinter p(c.model);
    if (c.prepare) c.prepare(p);
    for (const auto& [code, payload] : c.settings) p.receive(frame(code, payload));
    sendPlanes(p, p.modelInfo().headWidth, c.rows, c.dpiY, false);
    p.receive(frame(32));
    EXPECT_EQ(ask(p, 0), c.status);
    EXPECT_EQ(p.sheets().size(), c.status == printing ? 1u : 0u);
    EXPECT_EQ(p.sheetsWaiting(), c.status == printing ? 1u : 0u);
    EXPECT_EQ(p.protocolErrors().size(), c.status == printing ? 0u : 1u);
  }
}

TEST(DnpPrinterPage, APrinterInTroubleRefusesStartWithItsTrouble) {
  struct Case {
    std::optional<std::int32_t> status;  // nothing: firmware-update mode
    bool taken;
  };
  std::vector<Case> cases = {{std::nullopt, false}, {500, true}, {510, true}, {1234, false}};
  for (int code : {1000, 1010, 1100, 1200, 1300, 1400, 1500, 1600, 2000, 2010, 2100, 2200, 2300, 2400, 2500, 2600,
                   2610, 2700, 2800, 3000})
    cases.push_back({code, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status ? std::to_string(*c.status) : std::string("FU00001"));
    DnpPrinter p(DnpModel::DS620);
    p.receive(frame(24, "00000002"));
    sendPlanes(p, 1920, 1240, 300, false);
    // The trouble starts after the planes are in, so START is the frame that gets refused, not the
    // page data.
    if (c.status) p.setStatusCode(*c.status);
    else p.setFirmwareUpdateMode(true);
    p.receive(frame(32));
    EXPECT_EQ(ask(p, 0), c.status ? zelo::Format("%05d", *c.status) : std::string("FU00001"));
    EXPECT_EQ(p.sheets().size(), c.taken ? 1u : 0u);
    EXPECT_EQ(p.protocolErrors().size(), c.taken ? 0u : 1u);
    // Cleared, the printer prints what it took and nothing else.
    p.clearStatusCode();
    p.setFirmwareUpdateMode(false);
    EXPECT_EQ(p.sheetsWaiting(), c.taken ? 1u : 0u);
  }
  // Asleep it takes the page, and prints it once awake.
  DnpPrinter p(DnpModel::DS620);
  p.setSleeping(true);
  p.receive(frame(24, "00000002"));
  sendPlanes(p, 1920, 1240, 300, false);
  p.receive(frame(32));
  EXPECT_EQ(p.sheets().size(), 1u);
}

// Two copies at 8 seconds each end at second 16. One second earlier the first is counted, 200
// prints having become 199, and the second still runs. Then follow 5 seconds of cool-down, so the
// printer is idle at second 21.
TEST_F(DnpPrinterTimeline, PrintsCopiesInTimeAndCountsThem) {
  DnpPrinter p(DnpModel::DS620);
  p.setSecondsPerPrint(8);
  p.setCoolDownSeconds(5);
  printPage(p, 2, 1);
  EXPECT_EQ(ask(p, 0), "00001");
  // Both copies share the page's one buffer, which comes free when the last copy is done.
  EXPECT_EQ(ask(p, 8), "FPB1");
  advance(15);
  EXPECT_EQ(ask(p, 0), "00001");
  EXPECT_EQ(p.remainingPrints(), 199);
  advance(1);
  EXPECT_EQ(ask(p, 0), "00500");  // head cool-down after the run
  EXPECT_EQ(ask(p, 8), "FPB2");
  EXPECT_EQ(ask(p, 9), "MQTY00198");
  // The fields are in the order in which queries 47, 53, 48, 49, 51 and 54 report them. The second
  // and the last do not rise for a glossy print, so they stay at 2 further down.
  EXPECT_EQ(p.counters(), (DnpPrinter::Counters{2, 2, 2, 2, 2, 2}));
  advance(5);
  EXPECT_EQ(ask(p, 0), "00000");

  printPage(p, 1, 0);
  advance(8);
  EXPECT_EQ(p.counters(), (DnpPrinter::Counters{3, 2, 3, 3, 3, 2}));  // glossy adds no matte print
}

// Three copies are asked of a roll with two prints. The first copy needs 10 seconds, 5 before the
// error and 5 after it is cleared, while the 100 seconds in between count for nothing. The second
// copy empties the roll, and the third waits until prints are added.
TEST_F(DnpPrinterTimeline, ErrorsHoldThePrintAndPaperRunsOut) {
  DnpPrinter p(DnpModel::DS620);
  p.setSecondsPerPrint(10);
  p.setRemainingPrints(2);
  printPage(p, 1);
  printPage(p, 2);  // taken: the roll still holds two prints when it comes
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
  // Giving the printer prints again ends Paper End by itself and the waiting copy starts; no
  // clearStatusCode() is needed, unlike for the cover error.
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
  printPage(p, 1);  // no room: refused as data it cannot take, never dropped without a word
  EXPECT_EQ(p.sheets().size(), 2u);
  EXPECT_EQ(p.protocolErrors().size(), 1u);
  EXPECT_EQ(ask(p, 0), "01600");
  p.clearStatusCode();
  advance(p.modelInfo().secondsPerPrint);
  EXPECT_EQ(ask(p, 8), "FPB1");
  p.setMemoryFull(true);
  EXPECT_EQ(ask(p, 8), "FPB0");
}

// With one buffer free, a page the buffer rule says needs two is refused: Bad Data.
TEST_F(DnpPrinterTimeline, OneFreeBufferTakesOnlyAPageThatFitsIt) {
  // Whether one buffer is enough depends on resolution, head width, overcoat and rows. At 600 dpi
  // the 2480 rows on a DS620 exceed its limit of 2139 and are refused, as are 7272 rows on a DS820
  // with its limit of 3402, while 2472 rows fit there.
  struct Case {
    DnpModel model;
    int multicut, overcoat;
    std::uint32_t rows, dpiY;
    bool taken;
  } cases[] = {
      {DnpModel::DS620, 4, 0, 2436, 300, true},    // 300 dpi: always
      {DnpModel::DS620, 2, 1, 1240, 300, true},
      {DnpModel::DS620, 2, 0, 2480, 600, false},   // 1920 head: under 2139 rows without overcoat
      {DnpModel::DS820, 8, 0, 2472, 600, true},    // 2560 head: any without overcoat
      {DnpModel::DS820, 8, 1, 2472, 600, true},    // at most 3402 with it
      {DnpModel::DS820, 7, 1, 7272, 600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.multicut << " " << c.overcoat << " " << c.rows << " " << c.dpiY);
    DnpPrinter p(c.model);
    // Long enough that the first page is still printing, and so holding its buffer, when the
    // second one is sent.
    p.setSecondsPerPrint(100);
    printPage(p, 1, 0, c.multicut == 7 ? 7 : c.model == DnpModel::DS820 ? 8 : 2);  // one buffer taken
    ASSERT_EQ(ask(p, 8), "FPB1");
    p.receive(frame(25, zelo::Format("%08d", c.overcoat)));
    p.receive(frame(24, zelo::Format("%08d", c.multicut)));
    sendPlanes(p, p.modelInfo().headWidth, c.rows, c.dpiY, false);
    p.receive(frame(32));
    EXPECT_EQ(p.sheets().size(), c.taken ? 2u : 1u);
    EXPECT_EQ(p.protocolErrors().size(), c.taken ? 0u : 1u);
    EXPECT_EQ(ask(p, 0), c.taken ? "00001" : "01600");
  }
}

TEST_F(DnpPrinterTimeline, StandbyAndWakingUp) {
  DnpPrinter p(DnpModel::DS620);
  p.setWakeUpSeconds(2);
  p.setSleeping(true);
  // The status poll's questions leave it asleep.
  for (std::uint64_t code : {0, 4, 9, 1}) ask(p, code);
  advance(60);
  // Sixty seconds are far more than the wake-up time, so a query that had woken the printer would
  // show as idle here.
  EXPECT_EQ(ask(p, 0), "00900");
  ask(p, 3);  // the sensors wake it
  advance(1.5);
  EXPECT_EQ(ask(p, 0), "00900");
  advance(0.5);
  EXPECT_EQ(ask(p, 0), "00000");

  p.setStandbyAfterIdleSeconds(600);
  advance(599);
  // This query at second 599 does not restart the idle count, since sleep still comes one second
  // later.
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

// Two copies of 7 seconds finish after 14. Ten pass before the error, which holds the second copy
// 3 seconds in; its remaining 4 pass after clearing. The folder may appear only then, as the files
// come with the last copy and not with START.
TEST_F(DnpPrinterTimeline, WritesEachSheetToTheOutputFolderOnceItIsPrinted) {
  namespace fs = std::filesystem;
  // Of this process alone: the temporary folder is shared with every other test run on the machine.
  fs::path dir = fs::path(testing::TempDir()) / ("dnp-emulate-out-" + std::to_string(getpid()));
  fs::remove_all(dir);
  setenv("ZELO_USB_EMULATE_OUT", dir.c_str(), 1);
  // A slash in a file name would lead into a subfolder, so the files are named with "Q_1" while
  // the text inside keeps "Q/1".
  DnpPrinter p(DnpModel::QW410, "Q/1");
  p.setSecondsPerPrint(7);
  const std::uint32_t kRows = rowsOf(50);
  p.receive(frame(23, "00000002"));
  p.receive(frame(24, "00000050"));
  sendPlanes(p, 1408, kRows);
  p.receive(frame(32));
  // Taken, not printed: nothing to look at yet, nor while an error holds the second copy.
  EXPECT_FALSE(fs::exists(dir));
  advance(10);
  p.setStatusCode(1300);
  advance(60);
  EXPECT_TRUE(p.printedSheets().empty());
  EXPECT_FALSE(fs::exists(dir));
  p.clearStatusCode();
  advance(4);
  EXPECT_EQ(p.printedSheets().size(), 1u);
  unsetenv("ZELO_USB_EMULATE_OUT");

  std::ifstream text(dir / "QW410-Q_1-0001.txt");
  std::string settings((std::istreambuf_iterator<char>(text)), {});
  EXPECT_EQ(settings.rfind("printer: QW410 Q/1\nsheet: 1\nsize: 1408 x 1386\n", 0), 0u) << settings;
  EXPECT_NE(settings.find("copies: 2\n"), std::string::npos);

  std::ifstream in(dir / "QW410-Q_1-0001.png", std::ios::binary);
  std::string png((std::istreambuf_iterator<char>(in)), {});
  // Signature and IHDR chunk take 8 + 25 bytes and a further chunk at least 12, so the header
  // reads below stay inside the string.
  ASSERT_GT(png.size(), 33u + 12u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // PNG numbers have their highest byte first: 00 00 05 80 is 1408. The casts to an unsigned byte
  // keep a byte over 127 from spreading its sign into the higher bits.
  auto be32 = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(png[at])) << 24 | std::uint32_t(std::uint8_t(png[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(png[at + 2])) << 8 | std::uint8_t(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 1408u);
  EXPECT_EQ(be32(20), kRows);
  ASSERT_EQ(png.substr(37, 4), "IDAT");
  // The chunk after IHDR starts at byte 33 with its length, the type follows at 37 and the data at
  // 41. The picture has to be complete in this one chunk, since no later one is read.
  std::uint32_t packed = be32(33);
  // A row is one filter byte and three bytes a pixel, 1 + 4224 = 4225; 1386 rows make 5,855,850
  // bytes.
  zelo::Data raw(kRows * (1 + 1408 * 3));
  uLongf rawSize = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &rawSize, reinterpret_cast<const Bytef*>(png.data() + 41), packed), Z_OK);
  ASSERT_EQ(rawSize, raw.size());
  zelo::Data expected;
  const zelo::Data rgb = p.sheets()[0]->rgb();
  for (std::size_t y = 0; y < kRows; ++y) {
    expected.push_back(0);
    expected.insert(expected.end(), rgb.begin() + y * 1408 * 3, rgb.begin() + (y + 1) * 1408 * 3);
  }
  EXPECT_EQ(raw, expected);
  // Ties the file to the picture that was sent, as the comparison above uses the emulator's own
  // rgb(). Byte 0 is the filter type, byte 1 the first pixel's red.
  EXPECT_EQ(std::uint8_t(raw[1]), rawC(0, 0));
  fs::remove_all(dir);
}
