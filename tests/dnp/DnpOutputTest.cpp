// Page output on emulated DNP printers: the command sequence, the setting payloads by model and
// page, the copies rule, the buffer rule, the waits, the test mode and every failure.
#include <gtest/gtest.h>

#include "DnpPageFixture.h"
#include <map>
#include <set>

#include "dnp/DnpPolling.h"
#include "platform/base/Format.h"
#include "tests/support/LoggedBy.h"

using zelo::Format;
using zelo::Value;

namespace {
using Names = std::vector<std::string>;
}  // namespace

using DnpOutput = DnpPageFixture;

TEST_F(DnpOutput, OnePageOnAReadyPrinterSendsTheExactSequenceAndItsPlanes) {
  auto a = ready("DS620", 30);
  ASSERT_TRUE(a.printer);
  auto p = page(a, 2, {photo("one.png", 184, 124)});
  p->setCopies(2);
  p->setOvercoat(1);
  ASSERT_TRUE(output(a, p));

  EXPECT_EQ(commandNames(a.dnp()),
            (Names{"INFO MEDIA", "STATUS", "INFO SENSOR", "STATUS", "INFO FREE_PBUFFER",
                   // what is loaded once the waits are over: the roll, and the firmware its layouts need
                   "INFO MEDIA", "INFO FVER", "INFO MQTY", "CNTRL QTY",
                   "CNTRL OVERCOAT", "IMAGE MULTICUT", "IMAGE YPLANE", "INFO FREE_PBUFFER", "IMAGE MPLANE",
                   "INFO FREE_PBUFFER", "IMAGE CPLANE", "INFO FREE_PBUFFER", "CNTRL START", "STATUS", "INFO MQTY"}));
  EXPECT_EQ(payloadOf(a.dnp(), "QTY"), "00000002");
  EXPECT_EQ(payloadOf(a.dnp(), "OVERCOAT"), "00000001");
  EXPECT_EQ(payloadOf(a.dnp(), "MULTICUT"), "00000002");
  EXPECT_TRUE(a.dnp().protocolErrors().empty());

  // The printer got the page's own planes, whole.
  auto planes = p->YMCDataPlanes();
  ASSERT_TRUE(planes);
  auto cmds = a.dnp().receivedCommands();
  int planeIndex = 0;
  for (const auto& c : cmds)
    if (c.name == "YPLANE" || c.name == "MPLANE" || c.name == "CPLANE") {
      EXPECT_EQ(c.payload, (*planes)[planeIndex++]);
    }
  EXPECT_EQ(planeIndex, 3);
  ASSERT_EQ(a.dnp().sheets().size(), 1u);
  EXPECT_EQ(a.dnp().sheets()[0]->settings.copies, 2);
  EXPECT_EQ(zelo::Settings::standard().valueForKey("SN0001-lastWasGlossy"), Value(false));
  EXPECT_EQ(p->status(), "Printing");
}

TEST_F(DnpOutput, SettingPayloadsFollowModelAndPage) {
  struct Case {
    const char* model;
    int32_t media, multicut;
    int32_t overcoat, quality, cutMode;
    bool decurl;
    const char* firmware;  // empty: the model's own
    std::map<std::string, std::optional<std::string>> payloads;
  };
  const Case cases[] = {
      {"DS620", 31, 95, 21, 0, 0, false, "", {{"OVERCOAT", "00000021"}, {"MULTICUT", "00000004"}}},
      {"DS620", 31, 66, 0, 0, 120, false, "", {{"MULTICUT", "00000002"}, {"CUTTER", "00000120"}, {"PRINTSPEED", std::nullopt}}},
      // A DS40 cuts 2 inches from firmware 1.4; the full cut goes out at any firmware.
      {"DS40", 30, 2, 0, 0, 120, false, "DS40 1.40", {{"CUTTER", "00000120"}}},
      {"DS40", 30, 2, 0, 0, 1000, false, "DS40 1.30", {{"CUTTER", "00001000"}}},
      // Print speed 30 and decurl go to a QW410 only.
      {"QW410", 16, 50, 0, 30, 0, true, "", {{"PRINTSPEED", "00000030"}, {"DECURL", "010000000001"}}},
      // A DS620 makes its High Quality by resolution, with no PRINTSPEED.
      {"DS620", 30, 2, 0, 10, 0, true, "", {{"PRINTSPEED", std::nullopt}, {"DECURL", std::nullopt}, {"BUFFCNTRL", std::nullopt}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model << " case " << n);
    auto a = attachModel(c.model, "SN" + std::to_string(++n));
    ASSERT_TRUE(a.printer);
    a.dnp().setMedia(c.media);
    if (*c.firmware) a.dnp().setFirmwareVersion(c.firmware);
    readIdentity(a.printer);
    a.dnp().clearReceivedCommands();
    auto p = page(a, c.multicut, {photo("p.png", 60, 40)});
    p->setOvercoat(c.overcoat);
    p->setQuality(c.quality);
    p->setCutMode(c.cutMode);
    p->setDecurl(c.decurl);
    EXPECT_TRUE(output(a, p));
    for (const auto& [name, payload] : c.payloads) EXPECT_EQ(payloadOf(a.dnp(), name), payload) << name;
    a.device->unplug();
    settle();
  }
}

// A finish, quality or cut the printer cannot give is never left out: the page is not sent at all,
// and waits for a printer that gives it (scoring sends it there).
TEST_F(DnpOutput, AFinishQualityOrCutThePrinterCannotGiveIsNeverSent) {
  struct Case {
    const char* model;
    int32_t media, multicut, overcoat, quality, cutMode;
    const char* firmware;
    const char* reason;
  } cases[] = {
      {"DS620", 31, 4, 31, 0, 0, "", "This printer cannot give the Light Matte finish"},
      {"DS620", 31, 4, 21, 0, 0, "DS620 1.10", "This printer cannot give the Fine Matte finish"},
      {"DS620", 31, 4, 0, 20, 0, "", "This printer cannot give the Low Speed quality"},
      {"DS40", 30, 2, 0, 0, 120, "DS40 1.30", "This printer cannot make the 2-inch cut"},
      {"DS80", 50, 6, 0, 0, 120, "", "This printer cannot make the 2-inch cut"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto a = attachModel(c.model, "SNF" + std::to_string(++n));
    a.dnp().setMedia(c.media);
    if (*c.firmware) a.dnp().setFirmwareVersion(c.firmware);
    readIdentity(a.printer);
    a.dnp().clearReceivedCommands();
    auto p = page(a, c.multicut, {photo("p.png", 60, 40)});
    p->setOvercoat(c.overcoat);
    p->setQuality(c.quality);
    p->setCutMode(c.cutMode);
    PageResults log;
    log.attach(*p);
    EXPECT_FALSE(output(a, p));
    EXPECT_TRUE(log.all().empty());
    EXPECT_EQ(p->startRefusal(a.printer.get()), c.reason);
    EXPECT_EQ(payloadOf(a.dnp(), "YPLANE"), std::nullopt);
    EXPECT_EQ(payloadOf(a.dnp(), "START"), std::nullopt);
    EXPECT_TRUE(a.dnp().sheets().empty());
    // Nor would the setting command leave it out.
    bool sent = true;
    onIOQueue(a.printer, [&] {
      sent = c.cutMode ? a.printer->inlineSetCutterOption(c.cutMode)
                       : a.printer->inlineSetPrinterOvercoat(c.overcoat == 0 ? 31 : c.overcoat);
    });
    EXPECT_FALSE(sent);
    EXPECT_EQ(payloadOf(a.dnp(), "CUTTER"), std::nullopt);
    a.device->unplug();
    settle();
  }
}

TEST_F(DnpOutput, CopiesAreCheckedAgainstThePrintsLeft) {
  struct Case {
    int64_t copies, left;
    bool printed;
    std::optional<std::string> qty;
    bool lostCount = false;  // the printer's answer to MQTY during output is lost: the count read before stands
  };
  int n = 0;
  for (const Case& c : {Case{3, 3, true, "00000003"}, Case{3, 4, true, "00000003"}, Case{1, 5, true, "00000001"},
                        Case{3, 2, false, std::nullopt}, Case{1, 0, false, std::nullopt},
                        Case{3, 4, true, "00000003", true}}) {
    SCOPED_TRACE(testing::Message() << c.copies << " copies, " << c.left << " left");
    auto a = attachModel("DS620", "SN" + std::to_string(++n));
    ASSERT_TRUE(a.printer);
    a.dnp().setMedia(30);
    a.dnp().setRemainingPrints(c.left);
    readIdentity(a.printer);
    a.dnp().clearReceivedCommands();
    if (c.lostCount) a.dnp().loseAnswersTo("INFO MQTY");
    auto p = page(a, 2, {photo("p.png", 60, 40)});
    p->setCopies(c.copies);
    PageResults log;
    log.attach(*p);
    EXPECT_EQ(output(a, p), c.printed);
    EXPECT_EQ(payloadOf(a.dnp(), "QTY"), c.qty);
    EXPECT_EQ(log.all().size(), 0u);
    if (!c.printed) {
      // Not sent, and not failed: it waits for a printer with the prints, or a new roll.
      EXPECT_EQ(p->startRefusal(a.printer.get()), Format("Not enough media for %ld copies (%d prints left)",
                                                static_cast<long>(c.copies), static_cast<int>(c.left)));
      EXPECT_EQ(payloadOf(a.dnp(), "YPLANE"), std::nullopt);
    } else {
      EXPECT_EQ(p->copies(), c.copies);
    }
    a.device->unplug();
    settle();
  }
}

namespace {
// A DNP page of any height at 600 dpi, where one free buffer is a question of height.
struct TallPage : WENDRO_PrintPage_DNP {
  double rows = 0;
  zelo::Size outputSize() const override { return {2448, rows}; }
  zelo::Size outputResolution() const override { return {300, 600}; }
};
}  // namespace

TEST_F(DnpOutput, BufferRule) {
  struct Case {
    const char* model;
    int32_t media, multicut, quality, overcoat, buffers;
    bool ready;
    double rows = 0;  // a page of this height at 600 dpi in place of the layout's
  };
  const Case cases[] = {
      {"DS620", 30, 2, 0, 0, 2, true},   {"DS620", 30, 2, 0, 1, 1, true},    // 300 dpi: one buffer will do
      {"DS620", 31, 4, 10, 0, 1, false},  // 4872 rows at 600 dpi
      {"DS620", 30, 2, 10, 0, 1, false},  // 2480 rows: 2139 or more
      {"DS620", 30, 2, 10, 1, 0, false},  {"DS820", 50, 6, 10, 0, 1, true},
      {"DS820", 50, 6, 10, 1, 1, false},  {"DS620", 30, 2, 0, 0, 3, true},   // more than two: room
      // One buffer at the head's limits: under 2139 rows without overcoat and at most 1240 with it on
      // a 1920-pixel head; any height without overcoat and at most 3402 with it on a 2560-pixel head.
      {"DS620", 30, 0, 0, 0, 1, true, 2138}, {"DS620", 30, 0, 0, 0, 1, false, 2139},
      {"DS620", 30, 0, 0, 1, 1, true, 1240}, {"DS620", 30, 0, 0, 1, 1, false, 1241},
      {"DS820", 50, 0, 0, 1, 1, true, 3402}, {"DS820", 50, 0, 0, 1, 1, false, 3403},
      {"DS820", 50, 0, 0, 0, 1, true, 7272},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << n);
    auto a = attachModel(c.model, "SN" + std::to_string(++n));
    ASSERT_TRUE(a.printer);
    a.dnp().setMedia(c.media);
    readIdentity(a.printer);
    a.dnp().setPrintBuffers(c.buffers);
    std::shared_ptr<WENDRO_PrintPage_DNP> p = page(a, c.multicut, {});
    if (c.rows > 0) {
      auto tall = WENDRO_PrintPage::make<TallPage>();
      tall->rows = c.rows;
      p = tall;
    }
    p->setQuality(c.quality);
    p->setOvercoat(c.overcoat);
    bool ready = false;
    withInterface(a.printer, [&] { ready = a.printer->inlinePrinterReadyForPage(p); });
    EXPECT_EQ(ready, c.ready);
    a.device->unplug();
    settle();
  }
}

// A printer that needs the operator before anything of the page went out keeps it for no time: the
// page goes back with the printer's status as its reason, to print on any other printer; the printer
// scores no page while the error stands, is told stopped once, and takes pages again once cleared.
TEST_F(DnpOutput, APrinterThatNeedsTheOperatorGivesThePageBackAtOnce) {
  const std::pair<int32_t, const char*> cases[] = {
      {1000, "Cover Open"}, {1010, "Scrap Box Missing"}, {1100, "Paper End"},
      {1200, "Ribbon End"}, {1300, "Paper Jam"},        {500, "Head cool down cycle"},
  };
  int n = 0;
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(text);
    auto a = ready("DS620", 30, "SNO" + std::to_string(++n));
    auto offered = std::make_shared<std::atomic<int>>(0);
    a.printer->setConfigurationUpdated([offered](const WENDRO_USBPrinterPtr&) { ++*offered; });
    a.dnp().setStatusCode(code);
    auto p = page(a, 2, {photo("p.png", 60, 40)});
    p->setPrinterModel(WENDRO_PrinterModelAny);
    PageResults log;
    log.attach(*p);
    std::string said = loggedBy([&] {
      auto ok = std::make_shared<std::atomic<bool>>(true);
      auto e = start(a.printer, [printer = a.printer, p, ok] { *ok = reportTry(*printer, p, printer->outputPage(p)); });
      advance(0.25);
      ASSERT_TRUE(e.finished()) << "the page waited on a printer that needs the operator";
      EXPECT_FALSE(ok->load());
      EXPECT_TRUE(log.all().empty()) << "nothing was sent: no outcome";
      EXPECT_EQ(p->startRefusal(a.printer.get()), std::string(text));
      // Polls while it stands say nothing more.
      for (int i = 0; i < 24; ++i) advance(0.5);
    });
    auto names = commandNames(a.dnp());
    EXPECT_EQ(std::find(names.begin(), names.end(), "INFO FREE_PBUFFER"), names.end());
    EXPECT_EQ(payloadOf(a.dnp(), "YPLANE"), std::nullopt);
    EXPECT_TRUE(a.dnp().sheets().empty());
    EXPECT_EQ(a.printer->printScoreForPage(p), WENDRO_USBPrinter::kCannotPrintScore);
    EXPECT_EQ(p->reason(), Format("Printer Error:%s", text));
    const std::string stopped = Format("%s: it takes no page until that is over", text);
    size_t told = 0;
    for (size_t at = said.find(stopped); at != std::string::npos; at = said.find(stopped, at + 1)) ++told;
    EXPECT_EQ(told, 1u) << said;

    const int before = offered->load();
    said = loggedBy([&] {
      a.dnp().clearStatusCode();
      for (int i = 0; i < 12; ++i) advance(0.5);  // a status poll
    });
    EXPECT_GT(offered->load(), before) << "the waiting pages are offered again";
    EXPECT_NE(said.find(Format("%s is over: it takes pages again", text)), std::string::npos) << said;
    EXPECT_EQ(a.printer->printScoreForPage(p), 0u);
    p->beginTry(a.printer.get());
    EXPECT_TRUE(output(a, p));
    EXPECT_EQ(a.dnp().sheets().size(), 1u);
    a.device->unplug();
    settle();
  }
}

// Standby is waited out: the printer wakes by itself. The room counted before it woke may be gone
// when the wait ends (a page sent into full buffers is dropped without a word), so it is counted again.
TEST_F(DnpOutput, AStandbyIsWaitedOutAndTheRoomCountedAgain) {
  auto a = ready("DS620", 30);
  a.dnp().setWakeUpSeconds(3);
  a.dnp().setSleeping(true);
  auto p = page(a, 2, {photo("p.png", 60, 40)});
  auto ok = std::make_shared<std::atomic<bool>>(false);
  auto e = start(a.printer, [printer = a.printer, p, ok] { *ok = reportTry(*printer, p, printer->outputPage(p)); });
  advance(0.5);
  EXPECT_EQ(p->status(), "waiting to resolve printer status: Sleeping (standby mode)");
  a.dnp().setMemoryFull(true);
  for (int i = 0; i < 10; ++i) advance(0.5);
  EXPECT_FALSE(e.finished());
  auto names = commandNames(a.dnp());
  EXPECT_EQ(std::find(names.begin(), names.end(), "IMAGE YPLANE"), names.end());
  a.dnp().setMemoryFull(false);
  for (int i = 0; i < 20 && !e.finished(); ++i) advance(0.5);
  ASSERT_TRUE(e.finished());
  EXPECT_TRUE(ok->load());
  EXPECT_EQ(a.dnp().sheets().size(), 1u);
  EXPECT_TRUE(a.dnp().protocolErrors().empty());
}

TEST_F(DnpOutput, WaitsEndWhenThePrinterLeavesOrThePageIsWithdrawn) {
  for (bool unplug : {true, false}) {
    SCOPED_TRACE(unplug ? "unplugged" : "withdrawn");
    auto a = ready("DS620", 30, unplug ? "SNA" : "SNB");
    ASSERT_TRUE(a.printer);
    a.dnp().setMemoryFull(true);
    auto p = page(a, 2, {photo("p.png", 60, 40)});
    PageResults log;
    log.attach(*p);
    auto ok = std::make_shared<std::atomic<bool>>(true);
    auto e = start(a.printer, [printer = a.printer, p, ok] { *ok = reportTry(*printer, p, printer->outputPage(p)); });
    for (int i = 0; i < 6; ++i) advance(0.5);
    EXPECT_FALSE(e.finished());
    if (unplug) a.device->unplug();
    else WENDRO_Dispatch::performAsyncOnMainQueue([p] { p->setPrinter(nullptr); });
    for (int i = 0; i < 10 && !e.finished(); ++i) advance(0.5);
    EXPECT_TRUE(e.finished());
    EXPECT_FALSE(ok->load());
    // Nothing sent: no outcome, the page waits again.
    EXPECT_TRUE(log.all().empty());
    EXPECT_EQ(p->startRefusal(a.printer.get()),
              unplug ? "The printer was removed before the page was sent" : "The page was withdrawn from the printer");
    EXPECT_EQ(payloadOf(a.dnp(), "YPLANE"), std::nullopt);
    if (!unplug) a.device->unplug();
    settle();
  }
}

TEST_F(DnpOutput, APageWithdrawnWhileItsDataGoesOutIsNotStartedNorReportedPrinted) {
  auto a = ready("DS620", 30);
  auto p = page(a, 2, {photo("p.png", 60, 40)});
  PageResults log;
  log.attach(*p);
  // Taken from the printer as soon as its output is past the waits.
  auto token = zelo::observe(*p, "status", [p](const zelo::Change&) {
    if (p->status() == "Printing") p->setPrinter(nullptr);
  });
  EXPECT_FALSE(output(a, p));
  auto names = commandNames(a.dnp());
  EXPECT_NE(std::find(names.begin(), names.end(), "IMAGE CPLANE"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "CNTRL START"), names.end());
  EXPECT_TRUE(log.all().empty());
  EXPECT_EQ(p->startRefusal(a.printer.get()), "The page was withdrawn from the printer");
  // Withdrawn at the very start: not started, and no word that would file it as printed. In the test
  // mode a page is sent without START and counts as printed.
  for (bool send : {true, false}) {
    SCOPED_TRACE(send);
    zelo::Settings::standard().setValue(zelo::Value(send), "prefActuallySendPrintCommand");
    auto q = page(a, 2, {photo("p.png", 60, 40)});
    q->setPrinter(nullptr);
    q->beginTry(a.printer.get());
    a.dnp().clearReceivedCommands();
    bool started = false;
    withInterface(a.printer, [&] { started = a.printer->inlineStartPrintingPage(q); });
    EXPECT_EQ(started, !send);
    EXPECT_EQ(q->startRefusal(a.printer.get()),
              send ? std::optional<std::string>("The page was withdrawn from the printer") : std::nullopt);
    EXPECT_TRUE(commandNames(a.dnp()).empty());
  }
}

TEST_F(DnpOutput, FailuresEndThePageWithAReason) {
  // A layout this printer cannot cut: nothing is sent, and the page waits for a model that cuts it.
  {
    auto a = ready("DS620", 30, "SN1");
    auto p = page(a, 6, {photo("p.png", 60, 40)});  // an 8x10 layout
    PageResults log;
    log.attach(*p);
    EXPECT_FALSE(output(a, p));
    EXPECT_TRUE(commandNames(a.dnp()).empty());
    EXPECT_TRUE(log.all().empty());
    EXPECT_EQ(p->startRefusal(a.printer.get()),
              "Unsupported multicut size: 8 x 10 (multicut 6) cannot be printed on the loaded 6x8 media");
    a.device->unplug();
    settle();
  }
  // No image: no planes.
  {
    auto a = ready("DS620", 30, "SN2");
    auto p = page(a, 2, {zelo::Url::fileURLWithPath((photos / "missing.png").string())});
    PageResults log;
    log.attach(*p);
    EXPECT_FALSE(output(a, p));
    ASSERT_EQ(log.all().size(), 1u);
    EXPECT_EQ(log.all()[0].error->code, -6);
    EXPECT_EQ(log.all()[0].error->localizedDescription, "Failed to generate Printable Image");
    a.device->unplug();
    settle();
  }
  // A write that fails: a setting (QTY, the 9th write of a page), a plane (YPLANE, the 11th): nothing
  // printable went out, the page waits again; START (the third write from the end of a page that
  // printed): it may have arrived, so the page may have printed.
  for (const char* which : {"QTY", "YPLANE", "START"}) {
    SCOPED_TRACE(which);
    auto a = ready("DS620", 30, std::string("SNW") + which);
    auto p = page(a, 2, {photo("p.png", 60, 40)});
    uint64_t before = 0, writes = 0;
    ASSERT_TRUE(output(a, p->copy(), 60, [&] { before = a.device->bulkOutTransferCount(); }));
    writes = a.device->bulkOutTransferCount() - before;
    // One write per command up to the planes.
    auto names = commandNames(a.dnp());
    auto at = [&](const char* name) { return uint64_t(std::find(names.begin(), names.end(), name) - names.begin()) + 1; };
    a.dnp().clearReceivedCommands();
    const size_t sheets = a.dnp().sheets().size();
    const uint64_t transfer = std::string(which) == "QTY" ? at("CNTRL QTY") : std::string(which) == "YPLANE" ? at("IMAGE YPLANE") : writes - 2;
    PageResults log;
    log.attach(*p);
    EXPECT_FALSE(output(a, p, 60, [&] { a.device->failWriteOnTransfer(transfer); }));
    EXPECT_EQ(a.dnp().sheets().size(), sheets);
    if (std::string(which) != "START") {
      EXPECT_TRUE(log.all().empty());
      EXPECT_EQ(p->startRefusal(a.printer.get()), std::string(which) == "QTY"
                                                      ? "Failed to send the print quantity to the printer"
                                                      : "Failed to send the Y plane to the printer");
    } else {
      ASSERT_EQ(log.all().size(), 1u);
      EXPECT_EQ(log.all()[0].outcome, WENDRO_PageOutcome::MayHavePrinted);
      EXPECT_EQ(log.all()[0].error->code, -8);
    }
    a.device->unplug();
    settle();
  }
}

TEST_F(DnpOutput, TestModeSendsThePlanesWithoutStart) {
  zelo::Settings::standard().setValue(Value(false), "prefActuallySendPrintCommand");
  auto a = ready("DS620", 30);
  auto p = page(a, 2, {photo("p.png", 60, 40)});
  EXPECT_TRUE(output(a, p));
  auto names = commandNames(a.dnp());
  EXPECT_NE(std::find(names.begin(), names.end(), "IMAGE CPLANE"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "CNTRL START"), names.end());
  EXPECT_TRUE(a.dnp().sheets().empty());
}

TEST_F(DnpOutput, APageCountsPrintedOnlyOnThePrintersWordAfterStart) {
  using Change = emu::DnpPrinter::Change;
  struct Case {
    const char* what;
    Change atStart;  // what happens in the printer just before START arrives
    bool printed;
    std::string reason;
    WENDRO_PageOutcome outcome = WENDRO_PageOutcome::Failed;
  };
  const Case cases[] = {
      {"a 6x4 roll loaded as the page goes out", {.media = 30}, false, "Wrong Paper"},
      {"the cover opened", {.status = 1000}, false, "Cover Open"},
      {"a jam", {.status = 1300}, false, "Paper Jam"},
      {"a fault that needs service", {.status = 2300}, false, "Cutter Error"},
      // Neither a yes nor a refusal: nobody can tell, so never failed (a reprint could print it twice).
      {"a number the printer's table lacks", {.status = 1234}, false,
       "The printer answered Unknown Status: 01234 after the start", WENDRO_PageOutcome::MayHavePrinted},
      // One lost answer is asked again.
      {"the STATUS after START lost", {.answerFault = std::make_pair(std::string("STATUS"), emu::DnpPrinter::AnswerFault::Lose)}, true, ""},
      {"the STATUS after START garbled", {.answerFault = std::make_pair(std::string("STATUS"), emu::DnpPrinter::AnswerFault::Garble)}, true, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = ready("DS620", 31, "SNS" + std::to_string(++n));
    auto p = page(a, 4, {photo("p.png", 60, 40)});
    a.dnp().changeAtCommand("CNTRL START", c.atStart);
    PageResults log;
    log.attach(*p);
    EXPECT_EQ(output(a, p), c.printed);
    for (int i = 0; i < 12; ++i) advance(1);
    EXPECT_EQ(a.dnp().printedSheets().size(), c.printed ? 1u : 0u);
    if (!c.printed) {
      ASSERT_EQ(log.all().size(), 1u);
      EXPECT_FALSE(log.all()[0].printed);
      EXPECT_EQ(log.all()[0].outcome, c.outcome);
      EXPECT_EQ(log.all()[0].error->code, -10);
      EXPECT_EQ(log.all()[0].error->localizedDescription, c.reason);
    } else {
      EXPECT_TRUE(log.all().empty());  // the printing step reports the success
    }
    a.device->unplug();
    settle();
  }
}

TEST_F(DnpOutput, APageIsCheckedAgainstWhatIsLoadedOnceItsWaitsAreOver) {
  // A 6x8 roll with a 6x8 page waiting for the printer to wake (its layout named, or only its media);
  // a 6x4 roll is loaded meanwhile: never printed as a 6x4.
  for (int32_t multicut : {4, 0}) {
    SCOPED_TRACE(multicut);
    auto a = ready("DS620", 31, "SNR1" + std::to_string(multicut));
    a.dnp().setWakeUpSeconds(3);
    a.dnp().setSleeping(true);
    auto p = page(a, multicut, {photo("p.png", 60, 40)});
    ASSERT_EQ(p->mediaSize(), 31);
    PageResults log;
    log.attach(*p);
    auto ok = std::make_shared<std::atomic<bool>>(true);
    auto e = start(a.printer, [printer = a.printer, p, ok] { *ok = reportTry(*printer, p, printer->outputPage(p)); });
    advance(0.5);
    EXPECT_EQ(p->status(), "waiting to resolve printer status: Sleeping (standby mode)");
    a.dnp().setMedia(30);
    for (int i = 0; i < 20 && !e.finished(); ++i) advance(0.5);
    ASSERT_TRUE(e.finished());
    EXPECT_FALSE(ok->load());
    // Given back to wait for a printer with 6x8 media, with no outcome.
    EXPECT_TRUE(log.all().empty());
    EXPECT_EQ(p->startRefusal(a.printer.get()), "Unsupported multicut size: 6 x 8 (multicut 4) cannot be printed on the loaded 6x4 media");
    EXPECT_EQ(payloadOf(a.dnp(), "YPLANE"), std::nullopt);
    EXPECT_TRUE(a.dnp().sheets().empty());
    a.device->unplug();
    settle();
  }
  // Without a layout, a page is judged by its own media's default on a DS620 1.00 with 6x9 loaded: a
  // 6x8 page prints as 6x8; a 6x9 page, whose layout this firmware lacks, waits for another printer.
  for (int32_t media : {31, 40}) {
    SCOPED_TRACE(media);
    auto a = attachModel("DS620", "SNR2" + std::to_string(media), [](emu::DnpPrinter& d) {
      d.setFirmwareVersion("DS620 1.00");
      d.setMedia(40);
    });
    a.dnp().clearReceivedCommands();
    auto p = page(a, 0, {photo("p.png", 60, 40)});
    p->setMediaSize(media);
    PageResults log;
    log.attach(*p);
    EXPECT_EQ(output(a, p), media == 31);
    EXPECT_TRUE(log.all().empty());
    if (media == 31) {
      ASSERT_EQ(a.dnp().sheets().size(), 1u);
      EXPECT_EQ(a.dnp().sheets()[0]->settings.multicut, 4);
    } else {
      EXPECT_NE(p->startRefusal(a.printer.get()), std::nullopt);
      EXPECT_EQ(payloadOf(a.dnp(), "YPLANE"), std::nullopt);
      // Scoring keeps it from this printer, with the reason.
      p->setPrinterModel(WENDRO_PrinterModelAny);
      EXPECT_EQ(a.printer->printScoreForPage(p), 256u);
      EXPECT_EQ(p->reason(), p->startRefusal(a.printer.get()));
    }
    EXPECT_TRUE(a.dnp().protocolErrors().empty());
    a.device->unplug();
    settle();
  }
}

TEST_F(DnpOutput, OneLostAnswerTakesNeitherAPageNorAPrinterOutOfService) {
  // A lost MEDIA answer in a status tick, and one to the page's own reading once its waits are over:
  // the media and its layouts stay.
  {
    auto a = attachModel("DS620", "SNL1");
    std::vector<std::string> names;
    auto token = zelo::observe(*a.printer, WENDRO_PrinterMediaName,
                               [&](const zelo::Change&) { names.push_back(a.printer->mediaName()); });
    a.dnp().loseAnswersTo("INFO MEDIA");
    for (int i = 0; i < 5; ++i) advance(5);
    a.dnp().changeAtCommand("INFO FREE_PBUFFER",
                            {.answerFault = std::make_pair(std::string("INFO MEDIA"), emu::DnpPrinter::AnswerFault::Lose)});
    auto p = page(a, 4, {photo("p.png", 60, 40)});
    EXPECT_TRUE(output(a, p));
    EXPECT_TRUE(names.empty()) << names.front();
    EXPECT_EQ(a.printer->mediaType(), "MT310");
    a.device->unplug();
    settle();
  }
  // A lost FVER answer at attach: the firmware is asked again, and a Fine Matte 6x4.5 page on a
  // DS620 1.30 is printed as such.
  {
    auto a = attachModelKeepingLog("DS620", "SNL2", [](emu::DnpPrinter& d) { d.loseAnswersTo("INFO FVER"); });
    for (int i = 0; i < 4; ++i) advance(5);
    auto names = commandNames(a.dnp());
    EXPECT_GE(std::count(names.begin(), names.end(), "INFO FVER"), 2);
    auto p = page(a, 30, {photo("p.png", 60, 40)});
    p->setOvercoat(21);
    EXPECT_TRUE(output(a, p));
    EXPECT_EQ(a.printer->firmwareVersion(), "DS620 1.30");
    ASSERT_EQ(a.dnp().sheets().size(), 1u);
    EXPECT_EQ(a.dnp().sheets()[0]->settings.overcoat, 21);
    EXPECT_EQ(a.dnp().sheets()[0]->settings.multicut, 30);
    a.device->unplug();
    settle();
  }
}

// Two lost FVER answers (the attach's, and the one asked again before the page): a layout that needs
// the firmware is not sent on a guess of firmware 0, nor failed; the page waits and prints once the
// printer answers.
TEST_F(DnpOutput, AnUnknownFirmwareHoldsThePageUntilThePrinterAnswers) {
  auto a = attachModelKeepingLog("DS620", "SNF2", [](emu::DnpPrinter& d) { d.loseAnswersTo("INFO FVER", 2); });
  auto p = page(a, 30, {photo("p.png", 60, 40)});  // 6x4.5: from firmware 1.1
  PageResults log;
  log.attach(*p);
  EXPECT_FALSE(output(a, p));
  EXPECT_TRUE(log.all().empty());
  // Told as what it waits for: the loaded 6x8 roll does cut 6x4.5.
  EXPECT_EQ(p->startRefusal(a.printer.get()), "6 x 4.5 (multicut 30) waits for the printer to tell its firmware version");
  EXPECT_EQ(payloadOf(a.dnp(), "YPLANE"), std::nullopt);
  p->beginTry(a.printer.get());  // offered again, as the printing step does
  EXPECT_TRUE(output(a, p));
  EXPECT_TRUE(log.all().empty());
  ASSERT_EQ(a.dnp().sheets().size(), 1u);
  EXPECT_EQ(a.dnp().sheets()[0]->settings.multicut, 30);
  a.device->unplug();
  settle();
}

TEST_F(DnpOutput, PrintsTheRollOwesToPagesInItsBuffersAreNotSoldTwice) {
  // Two prints left: a one-copy page, then two copies, then one, then one more.
  auto a = ready("DS620", 30);
  a.dnp().setRemainingPrints(2);
  readIdentity(a.printer);
  struct Step {
    int64_t copies;
    bool printed;
  };
  int n = 0;
  for (const Step& s : {Step{1, true}, Step{2, false}, Step{1, true}, Step{1, false}}) {
    SCOPED_TRACE(++n);
    auto p = page(a, 2, {photo("p.png", 60, 40)});
    p->setCopies(s.copies);
    PageResults log;
    log.attach(*p);
    EXPECT_EQ(output(a, p), s.printed);
    EXPECT_TRUE(log.all().empty());
    EXPECT_EQ(p->startRefusal(a.printer.get()).has_value(), !s.printed);
  }
  EXPECT_EQ(a.printer->mediaCount(), 0);
  for (int i = 0; i < 30; ++i) advance(1);
  EXPECT_EQ(a.dnp().printedSheets().size(), 2u);
  EXPECT_EQ(a.dnp().statusAnswer(), "00000");  // never sent into Paper End
}

TEST_F(DnpOutput, AnErrorDuringTheBufferWaitReachesTheRecordAndGivesThePageBack) {
  auto a = ready("DS620", 30);
  a.dnp().setMemoryFull(true);
  // A page queued behind the one waiting, given up when the printer stops and offered elsewhere.
  auto offered = std::make_shared<std::atomic<int>>(0);
  a.printer->setConfigurationUpdated([offered](const WENDRO_USBPrinterPtr&) { ++*offered; });
  a.printer->setSuspended(true);
  auto queued = page(a, 2, {});
  a.printer->printPage(queued);
  settle();
  auto p = page(a, 2, {photo("p.png", 60, 40)});
  PageResults log;
  log.attach(*p);
  auto ok = std::make_shared<std::atomic<bool>>(true);
  auto e = start(a.printer, [printer = a.printer, p, ok] { *ok = reportTry(*printer, p, printer->outputPage(p)); });
  for (int i = 0; i < 4; ++i) advance(0.5);
  EXPECT_FALSE(e.finished()) << "waits for room while the printer is well";
  a.dnp().setStatusCode(1300);
  for (int i = 0; i < 2; ++i) advance(0.5);
  ASSERT_TRUE(e.finished()) << "given back at the jam";
  EXPECT_FALSE(ok->load());
  EXPECT_TRUE(log.all().empty());
  EXPECT_EQ(p->startRefusal(a.printer.get()), "Paper Jam");
  EXPECT_EQ(a.printer->printerStatus(), "Paper Jam");
  EXPECT_FALSE(a.printer->isAcceptingJobs());
  EXPECT_TRUE(a.printer->queuePages().empty());
  EXPECT_EQ(queued->printer(), nullptr);
  EXPECT_EQ(offered->load(), 1);
  EXPECT_EQ(payloadOf(a.dnp(), "YPLANE"), std::nullopt);
  EXPECT_TRUE(a.dnp().sheets().empty());
}

// The layouts the printer cuts the host's composites as.
TEST(DnpOutputRules, EveryMulticutCodeIsNormalisedAsThePrinterCutsIt) {
  const std::map<int32_t, int32_t> composites = {{66, 2}, {68, 4}, {95, 4}, {96, 4}};
  for (int32_t code : {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
                       19, 20, 21, 22, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 37, 38, 39,
                       40, 41, 43, 47, 48, 49, 50, 51, 52, 64, 65, 66, 68, 91, 93, 95, 96}) {
    auto it = composites.find(code);
    EXPECT_EQ(WENDRO_USBPrinterDNP::normalizedMulticut(code), it == composites.end() ? code : it->second) << code;
  }
}

// Every status text the printer can answer after START, and what it means for the page: taken (it
// prints), waits (no answer: asked again), or fails with the text as its reason.
TEST(DnpStartVerdict, EveryStatusTextAfterStartIsTakenWaitsFailsOrCannotTell) {
  using V = DnpStartVerdict;
  const std::map<std::string, V> expected = {
      {"Idle", V::Taken},
      {"Printing", V::Taken},
      {"Head cool down cycle", V::Taken},
      {"Motor cool down cycle", V::Taken},
      {"Sleeping (standby mode)", V::Taken},
      {"Cover Open", V::Refused},
      {"Scrap Box Missing", V::Refused},
      {"Paper End", V::Refused},
      {"Ribbon End", V::Refused},
      {"Paper Jam", V::Refused},
      {"Ribbon Error", V::Refused},
      {"Wrong Paper", V::Refused},
      {"Bad Data", V::Refused},
      {"Head Voltage Error", V::Refused},
      {"USB Power Supply Voltage Error", V::Refused},
      {"Head Position Error", V::Refused},
      {"Power supply Error", V::Refused},
      {"Cutter Error", V::Refused},
      {"Pinch Roller Error", V::Refused},
      {"Head Temp High Error", V::Refused},
      {"Media Temp Error", V::Refused},
      {"Motor Temp Error", V::Refused},
      {"Ribbon Tension Error", V::Refused},
      {"RFID Module Error", V::Refused},
      {"System Fail Error", V::Refused},
      {"Firmware Update Mode", V::Refused},
      {"Unknown Status: 01234", V::Unknown},  // a number the table lacks: nobody can tell
      {"Unknown Status: garbage", V::Unknown},
      {"Unknown Status: ", V::Unanswered},    // no answer at all
  };
  for (const auto& [text, verdict] : expected) EXPECT_EQ(dnp_verdictForStatusAfterStart(text), verdict) << text;
  // Every text the printer's numbers can give is in the table above.
  std::set<std::string> texts{dnp_stringForStatus(std::string("FU00001"))};
  for (int n = 0; n <= 9999; ++n) {
    const std::string text = dnp_stringForStatus(Format("%05d", n));
    if (!text.starts_with(kDnpUnknownStatusText)) texts.insert(text);
  }
  for (const auto& text : texts) EXPECT_TRUE(expected.contains(text)) << "no verdict in the table for " << text;
  EXPECT_EQ(texts.size() + 3, expected.size());
}
