// The CP-D70DW/CP-D80DW driver: its tables, the status texts, the status poll against the emulated
// printers, and the scores it gives pages.
#include <gtest/gtest.h>

#include "MitsuFixture.h"
#include "emulators/mitsubishi/EmulatedMitsuD90Printer.h"

using zelo::Value;

namespace {
std::shared_ptr<WENDRO_USBPrinterMitsu1> barePrinter() {
  return WENDRO_USBPrinter::makeWithIOKitObject<WENDRO_USBPrinterMitsu1>(0);
}
}  // namespace

TEST(MitsuTables, MediaAndLayouts) {
  EXPECT_EQ(mitsu1_nameForMediaCode(1), "5 x 3.5");
  EXPECT_EQ(mitsu1_nameForMediaCode(2), "6 x 4");
  EXPECT_EQ(mitsu1_nameForMediaCode(4), "5 x 7");
  EXPECT_EQ(mitsu1_nameForMediaCode(5), "6 x 9");
  EXPECT_EQ(mitsu1_nameForMediaCode(15), "6 x 8");
  EXPECT_EQ(mitsu1_nameForMediaCode(3), "unknown media");
  const std::pair<uint64_t, uint8_t> mediaOf[] = {{16, 1}, {32, 4}, {64, 4}, {128, 2}, {1024, 5}, {2048, 5},
                                                  {1, 15}, {5, 15}, {256, 15}, {512, 15}, {4232, 15}, {6036, 15}};
  for (auto [m, media] : mediaOf) EXPECT_EQ(mitsu_mediaCodeForMultiCut(m), media) << m;
  const std::pair<uint8_t, uint64_t> defaults[] = {{1, 16}, {2, 128}, {4, 64}, {5, 2048}, {15, 512}, {0, 512}};
  for (auto [media, m] : defaults) EXPECT_EQ(mitsu_defaultMulticutForMedia(media), m) << int(media);
  const mitsu::IndexSet roll{5, 128, 1, 256, 512, 4232, 6036};
  EXPECT_EQ(mitsu_multicutModesForMedia(0), roll);
  EXPECT_EQ(mitsu_multicutModesForMedia(15), roll);
  EXPECT_EQ(mitsu_multicutModesForMedia(255), roll);
  EXPECT_EQ(mitsu_multicutModesForMedia(1), (mitsu::IndexSet{16}));
  EXPECT_EQ(mitsu_multicutModesForMedia(2), (mitsu::IndexSet{128, 5}));
  EXPECT_EQ(mitsu_multicutModesForMedia(4), (mitsu::IndexSet{16, 32, 64}));
  EXPECT_EQ(mitsu_multicutModesForMedia(5), (mitsu::IndexSet{5, 128, 1, 256, 512, 1024, 2048}));
  EXPECT_EQ(mitsu_multicutModesForMedia(3), std::nullopt);
}

TEST(MitsuStatus, TextsOfStateErrorAndSleep) {
  struct Case {
    uint16_t state;
    uint8_t error, sleep;
    const char* text;
  } cases[] = {
      {0, 0, 1, "Sleeping (standby mode)"}, {0, 0, 0, "Idle"},
      {0x20, 0, 0, "Printing"},             {0x30, 0, 1, "Loading Media"},
      {0x50, 0, 0, "Cutting"},              {0x80, 0, 0, "Initializing"},
      {0x5022, 0, 0, "Printing Yellow"},    {0x502F, 0, 0, "Ejecting Print"},
      {0x8020, 0, 0, "Printer starting up"}, {0x5020, 0, 0, "code=5020;err=0;sleep=0"},
      {0x10, 0, 0, "code=10;err=0;sleep=0"}, {0x20, 5, 0, "Ribbon End"},
      {0, 9, 0, "Ribbon End"},              {0, 7, 1, "ImageData/Media MisMatch"},
      {0, 63, 0, "Power Fan Locked Error"}, {0, 36, 0, "Unknown Error: 24"},
      {0, 42, 0, "Unknown Error: 2a"},      {0, 53, 0, "Unknown Error: 35"},
      {0, 64, 0, "Unknown Error: 40"},      {0, 255, 0, "Unknown Error: ff"},
  };
  auto p = barePrinter();
  for (const Case& c : cases) {
    p->setStatusCode(c.state);
    p->setErrorCode(c.error);
    p->setLowPower(c.sleep);
    EXPECT_EQ(p->statusString(), c.text) << std::hex << c.state << " " << int(c.error);
  }
  dispatch::settle(0.05);
}

TEST(MitsuModel, NamesCodesAndCapabilitiesByProduct) {
  auto p = barePrinter();
  p->setIdVendor(0x06D3);
  p->setIdProduct(0x3B30);
  EXPECT_EQ(p->makeAndModel(), "Mitsu CP-D70DW [BETA-may not work]");
  EXPECT_EQ(p->oldZeloModel(), 47u);
  p->setIdProduct(0x3B36);
  EXPECT_EQ(p->makeAndModel(), "Mitsu CP-D80DW [BETA]");
  EXPECT_EQ(p->oldZeloModel(), 56u);
  p->setIdProduct(0x3B60);
  EXPECT_EQ(p->oldZeloModel(), 57u);
  p->setIdProduct(0x1234);
  EXPECT_EQ(p->makeAndModel(), "");
  EXPECT_EQ(p->oldZeloModel(), 0u);
  EXPECT_EQ(p->compatibleModels(), (std::set<uint64_t>{47, 56, WENDRO_PrinterModelAny}));
  EXPECT_EQ(p->overcoats(), (WENDRO_USBPrinter::IndexSet{0, 2}));
  EXPECT_EQ(p->printQualities(), WENDRO_USBPrinter::IndexSet{});
  EXPECT_FALSE(p->hasHardwareCopies());
  EXPECT_EQ(WENDRO_USBPrinterMitsu1::supportedDevices(),
            (WENDRO_SupportedDevices{{0x06D3, {0x3B36, 0x3B30}}}));
  p->setStatusCode(128);
  EXPECT_FALSE(p->isPrinting());
  p->setStatusCode(0x5010);
  EXPECT_TRUE(p->isPrinting());
  dispatch::settle(0.05);
}

using MitsuPoll = MitsuFixture;

TEST_F(MitsuPoll, ThePollFillsTheRecordAndTheModelsLayoutsFollowTheMedia) {
  auto d80 = attachModel("CP-D80DW", "SN0000000080", [](emu::MitsuPrinter& m) {
    m.setMedia(5, 300);
    m.setRemainingPrints(123);
  });
  ASSERT_TRUE(d80.printer);
  EXPECT_EQ(d80.printer->objectForKeyedSubscript(WENDRO_PrinterSerialNumber), Value("SN0000000080"));
  EXPECT_EQ(d80.printer->mediaName(), "6 x 9");
  EXPECT_EQ(d80.printer->mediaQuantity(), "123");
  EXPECT_EQ(d80.printer->mediaFull(), 300);
  EXPECT_EQ(d80.printer->printerStatus(), "Idle");
  EXPECT_EQ(d80.printer->multicutModes(), (WENDRO_USBPrinter::IndexSet{5, 128, 1, 256, 512}));

  auto d70 = attachModel("CP-D70DW", "SN0000000070", [](emu::MitsuPrinter& m) { m.setMedia(4); });
  ASSERT_TRUE(d70.printer);
  EXPECT_EQ(d70.printer->multicutModes(), (WENDRO_USBPrinter::IndexSet{16, 32, 64}));
  d70.mitsu().setMedia(3);
  poll(d70);
  EXPECT_EQ(d70.printer->mediaName(), "unknown media");
  EXPECT_EQ(d70.printer->multicutModes(), WENDRO_USBPrinter::IndexSet{});

  d70.mitsu().setRemainingPrints(0xFFFF);
  d70.mitsu().setSleeping(true);
  poll(d70);
  EXPECT_EQ(d70.printer->mediaQuantity(), "-");
  EXPECT_EQ(d70.printer->printerStatus(), "Sleeping (standby mode)");
  d70.mitsu().setRemainingPrints(57);
  poll(d70);
  EXPECT_EQ(d70.printer->mediaQuantity(), "57");
  EXPECT_EQ(d70.mitsu().receivedMessages(), (std::vector<std::string>{"V21", "V21", "V21"}));

  // A printer that reports media code 0 from its first poll on is named too.
  auto zero = attachModel("CP-D70DW", "SN0000000000", [](emu::MitsuPrinter& m) { m.setMedia(0); });
  ASSERT_TRUE(zero.printer);
  EXPECT_EQ(zero.printer->mediaName(), "unknown media");
}

// The serial number field is 12 UTF-16LE units: a printer pads a shorter one with zero units or blanks,
// which are not part of it (the operator's label names the serial without them).
TEST_F(MitsuPoll, TheSerialNumberEndsAtItsFirstZeroUnitAndLosesTrailingBlanks) {
  auto a = attachModel("CP-D80DW");
  ASSERT_TRUE(a.printer);
  const std::pair<std::u16string, std::string> cases[] = {
      {u"AB12", "AB12"},
      {u"AB12        ", "AB12"},
      {std::u16string(u"AB12\0XYZ", 8), "AB12"},
      {u"A B1   ", "A B1"},
      {u"ABCDEFGHIJKL", "ABCDEFGHIJKL"},
      {u"\u00C5S 9", "\xC3\x85S 9"},
  };
  for (const auto& [units, serial] : cases) {
    zelo::Data reply(192, 0);
    reply[0] = 0xE4, reply[1] = 'V', reply[2] = '2', reply[3] = '1';
    for (size_t i = 0; i < units.size() && i < 12; ++i) {
      reply[40 + 2 * i] = static_cast<uint8_t>(units[i]);
      reply[41 + 2 * i] = static_cast<uint8_t>(units[i] >> 8);
    }
    a.mitsu().replaceNextReplies({reply});
    poll(a);
    EXPECT_EQ(a.printer->objectForKeyedSubscript(WENDRO_PrinterSerialNumber), Value(serial)) << serial;
  }
}

// A printer may end its status after the prints left (byte 151): every length from there on is a whole
// reply.
TEST_F(MitsuPoll, AStatusReplyIsTakenOnceItHoldsEveryField) {
  for (size_t bytes : {152, 171, 191}) {
    SCOPED_TRACE(bytes);
    auto a = attachModel("CP-D80DW", {}, [bytes](emu::MitsuPrinter& m) {
      ASSERT_TRUE(m.setStatusReplyLength(bytes));
      m.setMedia(2, 350);
      m.setRemainingPrints(57);
      m.setError(8);
    });
    ASSERT_TRUE(a.printer);
    EXPECT_EQ(a.printer->printerStatus(), "Paper End");
    EXPECT_EQ(a.printer->mediaName(), "6 x 4");
    EXPECT_EQ(a.printer->mediaQuantity(), "57");
    a.mitsu().setError(0);
    poll(a);
    EXPECT_EQ(a.printer->printerStatus(), "Idle");
  }
}

// A reply that came after its read gave up, of the very shape the next query asks for, is read away
// before that query: the poll takes the printer's state now, not the old one.
TEST_F(MitsuPoll, AStaleReplyWaitingBeforeAQueryIsReadAway) {
  auto d80 = attachModel("CP-D80DW");
  auto d90device = std::make_shared<emulators::EmulatedMitsuD90Printer>("D90STALE0001");
  auto d90 = std::dynamic_pointer_cast<WENDRO_USBPrinterMitsu1>(attach(d90device));
  ASSERT_TRUE(d80.printer && d90);
  advance(0.01);
  struct Case {
    std::shared_ptr<usb::EmulatedDevice> device;
    std::shared_ptr<WENDRO_USBPrinterMitsu1> printer;
    std::function<void(uint8_t)> setError;
    std::function<zelo::Data()> statusNow;  // the reply the printer gives a query now
  } cases[] = {
      {d80.device, d80.printer, [&](uint8_t e) { d80.mitsu().setError(e); },
       [&] {
         d80.mitsu().receive(zelo::Data{0x1B, 'V', '2', '1'});
         return *d80.mitsu().takeReply();
       }},
      {d90device, d90, [&](uint8_t e) { d90device->mitsu().setError(e); },
       [&] {
         d90device->mitsu().receive(zelo::Data{0x1B, 'G', 'D', '0', 0, 0, 0x0A, 0x1E, 0x0C, 0x0E, 0x13, 0x0D, 0x17,
                                               0x1F, 0x16, 0x2A, 0x29});
         return *d90device->mitsu().takeReply();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printer->makeAndModel());
    c.setError(8);
    const zelo::Data stale = c.statusNow();
    c.setError(0);
    c.device->queueReply(stale);
    uint8_t error = 0xAA;
    EXPECT_TRUE(run(c.printer, [&] {
      c.printer->inlineGetPrinterStatusCode();
      error = c.printer->errorCode();
    }));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(c.device->pendingReplyCount(), 0u);
    advance(0.01);
    EXPECT_EQ(c.printer->printerStatus(), "Idle");
  }
}

// A reply cut short, garbled or missing changes nothing; one that does not fit is asked for once more,
// so a single bad reply costs nothing but its own exchange.
TEST_F(MitsuPoll, AReplyThatIsShortGarbledOrMissingChangesNothing) {
  auto a = attachModel("CP-D80DW");
  ASSERT_TRUE(a.printer);
  a.mitsu().setMedia(2);
  a.mitsu().setError(8);
  struct Case {
    emulators::ReplyFault fault;
    uint64_t replies;
    uint8_t error, media;  // as read after the poll
  } cases[] = {
      {emulators::ReplyFault::Short, 2, 0, 15},
      {emulators::ReplyFault::Garbage, 2, 0, 15},
      {emulators::ReplyFault::NoAnswer, 1, 0, 15},
      {emulators::ReplyFault::Short, 1, 8, 2},    // asked again
      {emulators::ReplyFault::Garbage, 1, 8, 2},  // asked again
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zelo::Format("fault %d x%d", int(c.fault), int(c.replies)));
    if (c.error == 8) {
      a.printer->setErrorCode(0);
      a.printer->setMediaCode(15);
    }
    // Looked at on the I/O queue, before the 5-second poll can run after a reply that never came.
    uint8_t error = 0xAA, media = 0xAA;
    EXPECT_TRUE(run(a.printer, [&] {
      a.device->setReplyFault(c.fault, c.replies);
      a.printer->inlineGetPrinterStatusCode();
      error = a.printer->errorCode();
      media = a.printer->mediaCode();
    }));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(media, c.media);
    a.device->setReplyFault(emulators::ReplyFault::None);
    advance(0.01);
    if (c.fault != emulators::ReplyFault::NoAnswer) {
      EXPECT_EQ(a.printer->printerStatus(), c.error ? "Paper End" : "Idle");
    }
  }
  poll(a);
  EXPECT_EQ(a.printer->printerStatus(), "Paper End");
  EXPECT_EQ(a.printer->mediaName(), "6 x 4");
}

TEST_F(MitsuPoll, RaisingOrClearingAnErrorOffersTheWaitingPagesAgain) {
  auto a = attachModel("CP-D80DW");
  ASSERT_TRUE(a.printer);
  auto calls = std::make_shared<std::atomic<int>>(0);
  a.printer->setConfigurationUpdated([calls](const WENDRO_USBPrinterPtr&) { ++*calls; });
  const std::pair<uint8_t, int> steps[] = {{3, 1}, {8, 1}, {0, 2}, {0, 2}};
  for (auto [error, expected] : steps) {
    a.mitsu().setError(error);
    poll(a);
    EXPECT_EQ(calls->load(), expected) << int(error);
  }
  a.mitsu().setMedia(4);  // a media change too
  poll(a);
  EXPECT_EQ(calls->load(), 3);
}

TEST_F(MitsuPoll, TwoPrintersChangingAtOnceEachGetTheirOwnStatusText) {
  auto a = attachModel("CP-D80DW", "SN000000000A");
  auto b = attachModel("CP-D70DW", "SN000000000B");
  ASSERT_TRUE(a.printer && b.printer);
  a.printer->setErrorCode(3);
  b.printer->setErrorCode(10);
  advance(0.01);
  EXPECT_EQ(a.printer->printerStatus(), "Paper Missing");
  EXPECT_EQ(b.printer->printerStatus(), "Cover Open");
}

TEST_F(MitsuPoll, ScoresByMediaAndAnUnknownCountRefusesNoPage) {
  auto a = attachModel("CP-D80DW", {}, [](emu::MitsuPrinter& m) {
    m.setMedia(2);
    m.setRemainingPrints(0xFFFF);
  });
  ASSERT_TRUE(a.printer);
  struct Case {
    uint8_t printerMedia, pageMedia;
    uint64_t multicut;
    bool ideal;
    int32_t score;
    std::optional<std::string> reason;
  } cases[] = {
      {2, 2, 128, false, 0, ""},
      {2, 15, 128, false, 0, ""},  // the layout's media is loaded
      {15, 2, 128, false, 128, "before"},
      {15, 2, 128, true, 256, "No printer with 6 x 4 media"},
      {15, 1, 16, false, 256, "No printer with 5 x 3.5 media"},
      {3, 3, 512, false, 256, "No printer with (null) media"},  // no layout on that media
      {15, 15, 64, false, 256, "No printer with 6 x 8 media"},   // a 5 x 7 cannot come off the roll
  };
  for (const Case& c : cases) {
    a.printer->setMediaCode(c.printerMedia);
    auto page = WENDRO_PrintPageMitsu1::make();
    page->setMediaSize(c.pageMedia);
    page->setMulticut(c.multicut);
    page->setRequiresIdealMedia(c.ideal);
    page->setReason(std::string("before"));
    EXPECT_EQ(a.printer->mediaMatchPrintScoreForPage(page), c.score) << int(c.printerMedia) << " " << c.multicut;
    EXPECT_EQ(page->reason(), c.reason) << int(c.printerMedia) << " " << c.multicut;
  }
  a.printer->setMediaCode(2);
  auto page = WENDRO_PrintPageMitsu1::make();
  a.printer->configurePrintPage(page);
  EXPECT_EQ(page->mediaSize(), 2);
  EXPECT_EQ(page->multicut(), 128u);
  EXPECT_EQ(page->printerModel(), 56u);
  page->setCopies(3);
  EXPECT_LT(a.printer->printScoreForPage(page), 256u) << page->reason().value_or("");
  EXPECT_EQ(a.printer->printScoreForPage(WENDRO_PrintPage::make()), 256u);  // not a Mitsubishi page
}

// Every layout of every model on every media: a page is taken only by a printer whose model cuts its
// layout from the loaded media; any other printer leaves it waiting with the mismatch reason, so a
// 6 x 20 next to a CP-D80DW and a CP-D90DW always goes to the CP-D90DW.
TEST_F(MitsuPoll, APageGoesOnlyToAModelThatCutsItsLayoutFromItsMedia) {
  auto d70 = attachModel("CP-D70DW");
  auto d80 = attachModel("CP-D80DW");
  auto d90device = std::make_shared<emulators::EmulatedMitsuD90Printer>();
  auto d90 = std::dynamic_pointer_cast<WENDRO_USBPrinterMitsu1>(attach(d90device));
  ASSERT_TRUE(d70.printer && d80.printer && d90);
  // Transcribed from the printers' description: what each model offers, what each media allows.
  const std::pair<WENDRO_USBPrinterMitsu1*, std::set<uint64_t>> printers[] = {
      {d70.printer.get(), {16, 32, 64, 5, 128, 1, 256, 512, 1024, 2048}},
      {d80.printer.get(), {32, 64, 5, 128, 1, 256, 512}},
      {d90.get(), {4232, 6036, 16, 32, 64, 5, 128, 1, 256, 512, 1024, 2048}}};
  const std::pair<uint8_t, std::set<uint64_t>> media[] = {
      {15, {5, 128, 1, 256, 512, 4232, 6036}}, {1, {16}}, {2, {128, 5}}, {4, {16, 32, 64}},
      {5, {5, 128, 1, 256, 512, 1024, 2048}}, {3, {}}};
  const uint64_t layouts[] = {1, 5, 16, 32, 64, 128, 256, 512, 1024, 2048, 4232, 6036};
  for (const auto& [code, cuts] : media) {
    d70.mitsu().setMedia(code);
    d80.mitsu().setMedia(code);
    d90device->mitsu().setMedia(code);
    poll(d70);
    poll(d80);
    EXPECT_TRUE(run(d90, [&] { d90->inlineGetPrinterStatusCode(); }));
    advance(0.01);
    for (uint64_t multicut : layouts) {
      // As the hot folders write it: the layout's own media, for any model.
      auto page = WENDRO_PrintPageMitsu1::make();
      page->setMulticut(multicut);
      page->setMediaSize(mitsu_mediaCodeForMultiCut(multicut));
      page->setPrinterModel(WENDRO_PrinterModelAny);
      for (const auto& [printer, offered] : printers) {
        SCOPED_TRACE(printer->makeAndModel() + ", media " + std::to_string(code) + ", layout " + std::to_string(multicut));
        const bool can = offered.contains(multicut) && cuts.contains(multicut);
        page->setReason(std::string("before"));
        const uint32_t score = printer->printScoreForPage(page);
        EXPECT_EQ(score < 256, can) << score;
        if (!can) {
          // A model that never cuts the layout names those that do; one that does wants its media.
          std::string cutBy;
          for (const auto& [other, itsLayouts] : printers)
            if (itsLayouts.contains(multicut)) cutBy += (cutBy.empty() ? "" : " or ") + other->makeAndModel();
          EXPECT_EQ(page->reason(),
                    offered.contains(multicut)
                        ? zelo::Format("No printer with %@ media",
                                       WENDRO_PrintPageMitsu1::mediaNameForCode(page->mediaSize()).value_or("(null)"))
                        : zelo::Format("Waiting for a printer that cuts %@: %@", page->layoutName(), cutBy));
        }
      }
    }
  }
  // The case met at a station: a 6 x 9 page beside a CP-D80DW holding the 6 x 9 roll.
  d80.mitsu().setMedia(5);
  poll(d80);
  auto page = WENDRO_PrintPageMitsu1::make();
  page->setMulticut(2048);
  page->setMediaSize(5);
  page->setPrinterModel(WENDRO_PrinterModelAny);
  EXPECT_GE(d80.printer->printScoreForPage(page), 256u);
  EXPECT_EQ(page->reason(), "Waiting for a printer that cuts 6 x 9: Mitsu CP-D70DW [BETA-may not work] or Mitsubishi CP-D90DW");
}
