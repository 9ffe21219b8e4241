// Page output on emulated DNP printers: the command sequence, the setting payloads by model and
// page, the copies rule, the buffer rule, the waits, the test mode and every failure.
#include <gtest/gtest.h>

#include "DnpPageFixture.h"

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
            (Names{"INFO MEDIA", "STATUS", "INFO SENSOR", "STATUS", "INFO FREE_PBUFFER", "INFO MQTY", "CNTRL QTY",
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
      // A DS620 has no overcoat 31: the printer's own overcoat.
      {"DS620", 31, 95, 31, 0, 0, false, "", {{"OVERCOAT", std::nullopt}, {"MULTICUT", "00000004"}}},
      {"DS620", 31, 66, 0, 0, 120, false, "", {{"MULTICUT", "00000002"}, {"CUTTER", "00000120"}, {"PRINTSPEED", std::nullopt}}},
      // A DS40 before firmware 1.4 cannot cut 2 inches; the full cut goes out anyway.
      {"DS40", 30, 2, 0, 0, 120, false, "DS40 1.30", {{"CUTTER", std::nullopt}}},
      {"DS40", 30, 2, 0, 0, 1000, false, "DS40 1.30", {{"CUTTER", "00001000"}}},
      // Print speed 30 and decurl go to a QW410 only.
      {"QW410", 16, 50, 0, 30, 0, true, "", {{"PRINTSPEED", "00000030"}, {"DECURL", "010000000001"}}},
      {"DS620", 30, 2, 0, 30, 0, true, "", {{"PRINTSPEED", std::nullopt}, {"DECURL", std::nullopt}, {"BUFFCNTRL", std::nullopt}}},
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

TEST_F(DnpOutput, CopiesAreCheckedAgainstThePrintsLeft) {
  struct Case {
    int64_t copies, left;
    bool printed;
    std::optional<std::string> qty;
    bool lostCount = false;  // the printer's answer to MQTY during output is lost: the count read before stands
  };
  int n = 0;
  for (const Case& c : {Case{3, 3, true, "00000003"}, Case{3, 4, true, "00000003"}, Case{1, 5, true, "00000001"},
                        Case{3, 2, false, std::nullopt}, Case{3, 4, true, "00000003", true}}) {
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
    if (c.lostCount) { EXPECT_EQ(log.all().size(), 0u); }
    if (!c.printed) {
      ASSERT_EQ(log.all().size(), 1u);
      EXPECT_EQ(log.all()[0].error->code, -9);
      EXPECT_EQ(payloadOf(a.dnp(), "YPLANE"), std::nullopt);
      EXPECT_EQ(p->status(), "Error Printing");
    } else {
      EXPECT_EQ(p->copies(), c.copies);
    }
    a.device->unplug();
    settle();
  }
}

TEST_F(DnpOutput, BufferRule) {
  struct Case {
    const char* model;
    int32_t media, multicut, quality, overcoat, buffers;
    bool ready;
  };
  const Case cases[] = {
      {"DS620", 30, 2, 0, 0, 2, true},   {"DS620", 30, 2, 0, 1, 1, true},    // 300 dpi: one buffer will do
      {"DS620", 31, 4, 10, 0, 1, false},  // 4872 rows at 600 dpi
      {"DS620", 30, 2, 10, 0, 1, false},  // 2480 rows: 2139 or more
      {"DS620", 30, 2, 10, 1, 0, false},  {"DS820", 50, 6, 10, 0, 1, true},
      {"DS820", 50, 6, 10, 1, 1, false},  {"DS620", 30, 2, 0, 0, 3, true},   // more than two: room
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << n);
    auto a = attachModel(c.model, "SN" + std::to_string(++n));
    ASSERT_TRUE(a.printer);
    a.dnp().setMedia(c.media);
    readIdentity(a.printer);
    a.dnp().setPrintBuffers(c.buffers);
    auto p = page(a, c.multicut, {});
    p->setQuality(c.quality);
    p->setOvercoat(c.overcoat);
    bool ready = false;
    withInterface(a.printer, [&] { ready = a.printer->inlinePrinterReadyForPage(p); });
    EXPECT_EQ(ready, c.ready);
    a.device->unplug();
    settle();
  }
}

TEST_F(DnpOutput, WaitsForAStatusItCanReceiveIn) {
  auto a = ready("DS620", 30);
  ASSERT_TRUE(a.printer);
  a.dnp().setStatusCode(1000);  // Cover Open
  auto p = page(a, 2, {photo("p.png", 60, 40)});
  auto ok = std::make_shared<std::atomic<bool>>(false);
  auto e = start(a.printer, [printer = a.printer, p, ok] { *ok = printer->outputPage(p); });
  for (int i = 0; i < 8; ++i) advance(0.5);
  EXPECT_FALSE(e.finished());
  EXPECT_EQ(p->status(), "waiting to resolve printer status: Cover Open");
  a.dnp().clearStatusCode();
  for (int i = 0; i < 20 && !e.finished(); ++i) advance(0.5);
  EXPECT_TRUE(e.finished());
  EXPECT_TRUE(ok->load());
  EXPECT_EQ(a.dnp().sheets().size(), 1u);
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
    auto e = start(a.printer, [printer = a.printer, p, ok] { *ok = printer->outputPage(p); });
    for (int i = 0; i < 6; ++i) advance(0.5);
    EXPECT_FALSE(e.finished());
    if (unplug) a.device->unplug();
    else WENDRO_Dispatch::performAsyncOnMainQueue([p] { p->setPrinter(nullptr); });
    for (int i = 0; i < 10 && !e.finished(); ++i) advance(0.5);
    EXPECT_TRUE(e.finished());
    EXPECT_FALSE(ok->load());
    ASSERT_EQ(log.all().size(), 1u);
    EXPECT_FALSE(log.all()[0].printed);
    EXPECT_EQ(log.all()[0].error->code, -7);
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
  ASSERT_EQ(log.all().size(), 1u);
  EXPECT_FALSE(log.all()[0].printed);
  EXPECT_EQ(log.all()[0].error->code, -7);
}

TEST_F(DnpOutput, FailuresEndThePageWithAReason) {
  // Unsupported layout: nothing is sent.
  {
    auto a = ready("DS620", 30, "SN1");
    auto p = page(a, 6, {photo("p.png", 60, 40)});  // an 8x10 layout
    PageResults log;
    log.attach(*p);
    EXPECT_FALSE(output(a, p));
    EXPECT_TRUE(commandNames(a.dnp()).empty());
    ASSERT_EQ(log.all().size(), 1u);
    EXPECT_EQ(log.all()[0].error->code, -5);
    EXPECT_EQ(log.all()[0].error->localizedDescription, "Unsupported multicut size");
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
    EXPECT_EQ(p->status(), "Error Printing");
    EXPECT_FALSE(p->isPrinting());
    a.device->unplug();
    settle();
  }
  // A write that fails: a setting (QTY, the 7th write of a page), a plane (YPLANE, the 9th), START
  // (the third write from the end of a page that printed).
  for (const char* which : {"QTY", "YPLANE", "START"}) {
    SCOPED_TRACE(which);
    auto a = ready("DS620", 30, std::string("SNW") + which);
    auto p = page(a, 2, {photo("p.png", 60, 40)});
    uint64_t before = 0, writes = 0;
    ASSERT_TRUE(output(a, p->copy(), 60, [&] { before = a.device->bulkOutTransferCount(); }));
    writes = a.device->bulkOutTransferCount() - before;
    a.dnp().clearReceivedCommands();
    const size_t sheets = a.dnp().sheets().size();
    const uint64_t transfer = std::string(which) == "QTY" ? 7 : std::string(which) == "YPLANE" ? 9 : writes - 2;
    PageResults log;
    log.attach(*p);
    EXPECT_FALSE(output(a, p, 60, [&] { a.device->failWriteOnTransfer(transfer); }));
    ASSERT_GE(log.all().size(), 1u);
    EXPECT_FALSE(log.all()[0].printed);
    EXPECT_EQ(log.all()[0].error->code, -8);
    EXPECT_EQ(a.dnp().sheets().size(), sheets);
    EXPECT_EQ(p->status(), "Error Printing");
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
