// The CP-D90DW driver against the emulated CP-D90DW: its status, print setting, job numbers, pages
// and panoramas in sections.
#include <gtest/gtest.h>

#include "MitsuFixture.h"
#include "emulators/PngFile.h"
#include "emulators/mitsubishi/EmulatedMitsuD90Printer.h"
#include "mitsubishi/WENDRO_USBPrinterMitsu90.h"
#include "platform/dispatch/Dispatch.h"
#include "support/Logger.h"
#include "support/WENDRO_ClassExtensions.h"
#include "tests/support/Photo.h"

using zelo::Value;

namespace {

// A panorama page whose sections are made here, as the service makes them: interleaved 16-bit
// samples with a zero tail.
class PanoramaPage : public WENDRO_PrintPageMitsu1 {
 public:
  using WENDRO_PrintPageMitsu1::panoramaData;
  std::optional<std::vector<zelo::Data>> panoramaData(VarnixClient::Conversion& conversion) override {
    ++conversions;
    if (!serviceError.empty()) {
      conversion.outcome = VarnixClient::Outcome::Ended;
      conversion.serviceError = serviceError;
      return std::nullopt;
    }
    const size_t S = sectionCount ? sectionCount : multicut() == 6036 ? 3 : 2;
    std::vector<zelo::Data> out;
    for (size_t n = 1; n <= S; ++n) {
      const size_t rows = WENDRO_USBPrinterMitsu90::sectionRows(n, S);
      zelo::Data d(3 * ((1852 * rows * 2 + 511) / 512 * 512), 0);
      for (size_t i = 0; i < 1852 * rows * 6; ++i) d[i] = static_cast<uint8_t>(i * 3 + n);
      if (n == emptySection) d.clear();
      out.push_back(std::move(d));
    }
    return out;
  }
  std::atomic<int> conversions{0};
  size_t sectionCount = 0;  // 0: as many as the panorama needs
  size_t emptySection = 0;  // a section the conversion left empty
  std::string serviceError;  // the service could not work, in these words
};

struct D90 {
  std::shared_ptr<emulators::EmulatedMitsuD90Printer> device;
  std::shared_ptr<WENDRO_USBPrinterMitsu90> printer;
  emu::MitsuD90Printer& mitsu() const { return device->mitsu(); }
};

}  // namespace

struct Mitsu90 : MitsuFixture {
  D90 attachD90(const std::function<void(emu::MitsuD90Printer&)>& prepare = {}) {
    static int made = 0;
    D90 a;
    a.device = std::make_shared<emulators::EmulatedMitsuD90Printer>(zelo::Format("D90SN%06d", ++made));
    if (prepare) prepare(a.mitsu());
    a.printer = std::dynamic_pointer_cast<WENDRO_USBPrinterMitsu90>(attach(a.device));
    EXPECT_TRUE(a.printer) << "not made a CP-D90DW printer";
    advance(0.01);
    if (a.printer) a.mitsu().clearReceivedMessages();
    return a;
  }
  template <class P = WENDRO_PrintPageMitsu1>
  std::shared_ptr<P> page(const D90& a, uint64_t multicut, const char* image = nullptr) {
    auto p = WENDRO_PrintPage::make<P>();
    a.printer->configurePrintPage(p);
    p->setMulticut(multicut);
    if (image) p->setInputImages(std::vector<zelo::Url>{photo(image)});
    p->setPrinter(a.printer);
    return p;
  }
  zelo::Url photo(const std::string& name) { return writePhoto(home, name, 60, 40); }
  bool output(const D90& a, const std::shared_ptr<WENDRO_PrintPage>& p, PageResults& results,
              std::function<void()> before = nullptr) {
    results.attach(*p);
    auto ok = std::make_shared<std::atomic<bool>>(false);
    lastTry.reset();
    EXPECT_TRUE(run(a.printer, [this, printer = a.printer, p, ok, before] {
      if (before) before();
      *ok = tryPage(*printer, p);
    }, 120));
    return ok->load();
  }
  static std::vector<const emu::MitsuD90Sheet*> sheets(const D90& a, std::vector<std::shared_ptr<const emu::MitsuD90Sheet>>& keep) {
    keep = a.mitsu().sheets();
    std::vector<const emu::MitsuD90Sheet*> out;
    for (auto& s : keep) out.push_back(s.get());
    return out;
  }
};

TEST(Mitsu90Tables, ErrorTextsAndFirmware) {
  const std::pair<uint8_t, const char*> texts[] = {
      {0, "Idle"},         {8, "Paper End"},       {9, "Ribbon End"},           {33, "End or Unknown Ribbon..."},
      {41, "Door Open???"}, {50, "Load Paper (0x032) !!!"}, {63, "Load Paper (0x03f) !!!"},
      {53, "Unknown Error: 35"}, {42, "Unknown Error: 2a"}, {255, "Unknown Error: ff"},
  };
  for (auto [code, text] : texts) EXPECT_EQ(mitsu90_stringForErrorCode(code), text) << int(code);
  const uint8_t fw[24] = {'M', 'A', 'I', 'N', 0, 0, 1, 2, 'E', 'N', 'G', 0, 0, 0, 0x0A, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(WENDRO_USBPrinterMitsu90::firmwareVersionFromBytes(fw), "MAIN:0102-ENG:0A0B-:0000");
}

TEST_F(Mitsu90, TheItemListStatusFillsTheRecord) {
  auto a = attachD90([](emu::MitsuD90Printer& m) {
    m.setMedia(5, 350);
    m.setRemainingPrints(123);
    m.setMechanicalStatus(0x5024);
  });
  ASSERT_TRUE(a.printer);
  EXPECT_EQ(a.printer->makeAndModel(), "Mitsubishi CP-D90DW");
  EXPECT_EQ(a.printer->printerStatus(), "Printing Magenta");
  EXPECT_TRUE(a.printer->isPrinting());
  EXPECT_EQ(a.printer->firmwareVersion(), "MAIN:0102-ENG:0A0B-:0000");
  EXPECT_EQ(a.printer->mediaName(), "6 x 9");
  EXPECT_EQ(a.printer->mediaQuantity(), "123");
  EXPECT_EQ(a.printer->mediaFull(), 350);
  EXPECT_EQ(a.printer->printerSerialNumber().rfind("D90SN", 0), 0u);  // the USB device's
  EXPECT_EQ(a.printer->compatibleModels(), (std::set<uint64_t>{57, WENDRO_PrinterModelAny}));
  EXPECT_EQ(a.printer->multicutModes(), (WENDRO_USBPrinter::IndexSet{1, 5, 128, 256, 512, 1024, 2048}));
  a.mitsu().setMechanicalStatus(0);
  a.mitsu().setSleeping(true);
  ASSERT_TRUE(run(a.printer, [&] { a.printer->inlineGetPrinterStatusCode(); }));
  advance(0.01);
  EXPECT_EQ(a.printer->printerStatus(), "Sleeping (standby mode)");
  // A reply with other letters than G D 0 is no status reply.
  a.mitsu().setError(3);
  for (const char* letters : {"GD1", "GE0", "HD0"}) {
    ASSERT_TRUE(run(a.printer, [&] {
      zelo::Data forged(192, 0);
      forged[0] = 0xE4, forged[1] = letters[0], forged[2] = letters[1], forged[3] = letters[2], forged[40] = 3;
      a.mitsu().replaceNextReplies({forged, forged});  // and when asked again
      a.printer->inlineGetPrinterStatusCode();
    }));
    EXPECT_EQ(a.printer->errorCode(), 0) << letters;
  }
  ASSERT_TRUE(run(a.printer, [&] { a.printer->inlineGetPrinterStatusCode(); }));
  EXPECT_EQ(a.printer->errorCode(), 3);
}

// The printer may end its item-list reply after its last field (prints left, bytes 57 and 58) or pad
// it: either fills the record. A reply that ends before that field is a failed poll.
TEST_F(Mitsu90, AnItemListReplyIsTakenOnceItHoldsEveryField) {
  for (size_t bytes : {59, 96, 192}) {
    SCOPED_TRACE(bytes);
    auto a = attachD90([bytes](emu::MitsuD90Printer& m) {
      ASSERT_TRUE(m.setStatusReplyLength(bytes));
      m.setMedia(5, 350);
      m.setRemainingPrints(123);
      m.setError(8);
    });
    ASSERT_TRUE(a.printer);
    EXPECT_EQ(a.printer->printerStatus(), "Paper End");
    EXPECT_EQ(a.printer->mediaName(), "6 x 9");
    EXPECT_EQ(a.printer->mediaQuantity(), "123");
    EXPECT_EQ(a.printer->firmwareVersion(), "MAIN:0102-ENG:0A0B-:0000");
    a.mitsu().setError(0);
    ASSERT_TRUE(run(a.printer, [&] { a.printer->inlineGetPrinterStatusCode(); }));
    advance(0.01);
    EXPECT_EQ(a.printer->printerStatus(), "Idle");
    auto p = page(a, 2048);
    p->setPrinterModel(WENDRO_PrinterModelAny);
    EXPECT_LT(a.printer->printScoreForPage(p), 256u) << p->reason().value_or("");
  }
  // Written here from the reply's layout: error 3, media 2, 77 prints left, and cut after byte n.
  zelo::Data whole(59, 0);
  whole[0] = 0xE4, whole[1] = 'G', whole[2] = 'D', whole[3] = '0', whole[40] = 3, whole[52] = 2, whole[58] = 77;
  auto a = attachD90();
  ASSERT_TRUE(a.printer);
  for (size_t cut : {58, 41, 4}) {
    const zelo::Data part(whole.begin(), whole.begin() + cut);
    ASSERT_TRUE(run(a.printer, [&] {
      a.mitsu().replaceNextReplies({part, part});  // and when asked again
      a.printer->inlineGetPrinterStatusCode();
    }));
    EXPECT_EQ(a.printer->errorCode(), 0) << cut;
    EXPECT_EQ(a.printer->mediaCode(), 15) << cut;
  }
  ASSERT_TRUE(run(a.printer, [&] {
    a.mitsu().replaceNextReplies({whole});
    a.printer->inlineGetPrinterStatusCode();
  }));
  advance(0.01);
  EXPECT_EQ(a.printer->errorCode(), 3);
  EXPECT_EQ(a.printer->mediaName(), "6 x 4");
  EXPECT_EQ(a.printer->mediaQuantity(), "77");
}

TEST_F(Mitsu90, PrintSettingBytes) {
  auto a = attachD90();
  ASSERT_TRUE(a.printer);
  struct Case {
    uint64_t multicut;
    int64_t copies;
    uint8_t overcoat, quality;
    uint16_t width, height;
    uint8_t b13, b15, b16, b17, b18, b48, b49;
  } cases[] = {
      {5, 3, 2, 4, 1852, 1226, 3, 1, 0x02, 0x65, 1, 2, 2},
      {1, 1, 0, 0, 1852, 2488, 1, 1, 0x04, 0xBE, 0, 0, 0},
      {512, 2, 2, 0, 1852, 2428, 2, 0, 0, 0, 0, 2, 0},
      {64, 255, 0, 4, 1550, 2128, 255, 0, 0, 0, 0, 0, 2},
      {128, 300, 1, 4, 1852, 1226, 255, 0, 0, 0, 0, 0, 2},  // the first job of 300 copies: 255, never 44
      {128, 0, 0, 0, 1852, 1226, 1, 0, 0, 0, 0, 0, 0},      // below one: once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.multicut);
    auto p = page(a, c.multicut);
    p->setCopies(c.copies);
    p->setOvercoat(c.overcoat);
    p->setQuality(c.quality);
    const zelo::Data b = a.printer->preprintCommandForPage(p);
    zelo::Data expected(512, 0);
    expected[0] = 0x1B, expected[1] = 'G', expected[2] = 'D', expected[3] = '3', expected[5] = 0x33;
    expected[6] = uint8_t(c.width >> 8), expected[7] = uint8_t(c.width);
    expected[8] = uint8_t(c.height >> 8), expected[9] = uint8_t(c.height);
    expected[13] = c.b13, expected[15] = c.b15, expected[16] = c.b16, expected[17] = c.b17, expected[18] = c.b18;
    expected[48] = c.b48, expected[49] = c.b49;
    EXPECT_EQ(b, expected);
  }
}

TEST_F(Mitsu90, MemoryCheckAnswersAndJobNumbersStayInStep) {
  auto a = attachD90();
  ASSERT_TRUE(a.printer);
  auto p = page(a, 128);
  // Memory full and refused at once: it waits (a full memory is asked first).
  const std::pair<std::pair<uint8_t, uint8_t>, uint8_t> cases[] = {
      {{0, 0}, 0}, {{1, 0}, 1}, {{0, 1}, 2}, {{1, 1}, 1}, {{255, 1}, 255}, {{1, 255}, 255}, {{2, 0}, 255}};
  for (auto [ab, result] : cases) {
    uint8_t got = 0;
    ASSERT_TRUE(run(a.printer, [&] {
      a.mitsu().replaceNextReplies({zelo::Data{0xE4, 'G', 'D', '3', ab.first, ab.second}});
      zelo::Data block = a.printer->preprintCommandForPage(p);
      got = a.printer->checkPrinterMemoryBuffer(block);
    }));
    EXPECT_EQ(got, result) << int(ab.first) << "," << int(ab.second);
  }
  // The job number is asked twice and answered twice; the status read next is the status.
  uint16_t id = 0;
  a.mitsu().setError(3);
  ASSERT_TRUE(run(a.printer, [&] {
    id = a.printer->getJobID();
    a.printer->inlineGetPrinterStatusCode();
  }));
  EXPECT_EQ(id, 1);
  EXPECT_EQ(a.printer->errorCode(), 3);
  auto names = a.mitsu().receivedMessages();
  EXPECT_EQ(std::count(names.begin(), names.end(), "GD0 job"), 2);
  EXPECT_EQ(a.device->pendingReplyCount(), 0u);
  // The job status is asked twice too, and both answers are read.
  uint32_t status = 0;
  ASSERT_TRUE(run(a.printer, [&] { status = a.printer->getJobStatus(1); }));
  EXPECT_EQ(status, 128u);
  EXPECT_EQ(a.device->pendingReplyCount(), 0u);
  // A printer that answers the job-number request once only costs the second read, not the number.
  ASSERT_TRUE(run(a.printer, [&] {
    a.device->setReplyFault(emulators::ReplyFault::NoAnswer, 1);
    id = a.printer->getJobID();
  }, 120));
  EXPECT_EQ(id, 1);
  EXPECT_EQ(a.device->pendingReplyCount(), 0u);
}

// The copies go in the print setting; more than its byte carries go as further jobs of the rest,
// each with its memory check and job number; a count below one prints once.
TEST_F(Mitsu90, APagePrintsAsRGBWithItsCopiesInThePrintSetting) {
  // Each job ends with the status poll that says whether the printer took it.
  const std::vector<std::string> job = {"GD3", "GD0 job", "GD0 job", "SP0", "ZT", "data", "GD0 status"};
  struct Case {
    int64_t copies;
    std::vector<uint8_t> jobs;  // the copies of each job
  } cases[] = {{3, {3}}, {0, {1}}, {255, {255}}, {300, {255, 45}}, {511, {255, 255, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copies);
    auto a = attachD90([](emu::MitsuD90Printer& m) { m.setMedia(15, 1000); });
    ASSERT_TRUE(a.printer);
    auto p = page(a, 128, "d90.png");
    p->setCopies(c.copies);
    p->setOvercoat(2);
    PageResults results;
    EXPECT_TRUE(output(a, p, results));
    EXPECT_TRUE(results.all().empty());
    EXPECT_TRUE(a.mitsu().protocolErrors().empty()) << a.mitsu().protocolErrors()[0];
    std::vector<std::shared_ptr<const emu::MitsuD90Sheet>> keep;
    auto s = sheets(a, keep);
    ASSERT_EQ(s.size(), c.jobs.size());
    WENDRO_RasterProperties props;
    Value raster = p->rgb_8_chunky(&props);
    ASSERT_TRUE(raster.asData());
    std::vector<std::string> expected = {"GD0 status", "GD0 status"};
    for (size_t i = 0; i < s.size(); ++i) {
      EXPECT_EQ(s[i]->width, 1852u);
      EXPECT_EQ(s[i]->height, 1226u);
      EXPECT_EQ(s[i]->copies, c.jobs[i]);
      EXPECT_EQ(s[i]->overcoat, 2);
      EXPECT_EQ(s[i]->jobID, i + 1);
      EXPECT_TRUE(s[i]->data == *raster.asData());
      expected.insert(expected.end(), job.begin(), job.end());
    }
    EXPECT_EQ(p->jobID(), c.jobs.size());
    EXPECT_EQ(a.mitsu().receivedMessages(), expected);
    EXPECT_EQ(a.mitsu().remainingPrints(), 1000 - std::max<int64_t>(c.copies, 1));
    EXPECT_EQ(a.device->pendingReplyCount(), 0u) << "a reply left unread";
    advance(0.01);
    EXPECT_EQ(a.printer->printerStatus(), "Idle") << "the text after the page";
  }
}

// A page scored while the roll had its prints, left short by an earlier page: nothing is sent, the
// page waits for a printer with enough (the printer would refuse it at the memory check).
TEST_F(Mitsu90, APageLeftShortByAnEarlierPageIsNotSentAndWaits) {
  auto a = attachD90([](emu::MitsuD90Printer& m) { m.setRemainingPrints(3); });
  ASSERT_TRUE(a.printer);
  auto p = page(a, 128, "copies.png");
  p->setCopies(10);
  PageResults results;
  EXPECT_FALSE(output(a, p, results));
  EXPECT_TRUE(results.all().empty()) << "a page that waits is not reported";
  ASSERT_TRUE(lastTry);
  EXPECT_EQ(lastTry->outcome, WENDRO_PageOutcome::NotSent);
  EXPECT_EQ(lastTry->error ? lastTry->error->localizedDescription : "", "The roll has 3 prints left, the page needs 10");
  auto names = a.mitsu().receivedMessages();
  for (const char* m : {"GD3", "SP0", "ZT"}) EXPECT_EQ(std::count(names.begin(), names.end(), m), 0) << m;
  EXPECT_TRUE(a.mitsu().protocolErrors().empty()) << a.mitsu().protocolErrors()[0];
  EXPECT_EQ(a.mitsu().remainingPrints(), 3);
}

// A printer that leaves before the job went out, at its memory check or while it waits for memory,
// gives the page back: nothing of it can print.
TEST_F(Mitsu90, APrinterThatLeavesBeforeTheJobGivesThePageBack) {
  struct Case {
    const char* name;
    std::function<void(D90&)> fault;
  } cases[] = {
      {"at the memory check", [](D90& a) { a.device->unplugOnTransfer(3); }},
      {"in the memory wait",
       [](D90& a) {
         a.mitsu().setMemoryFullFor(1000);
         dispatch::Queue::global()->asyncAfter(2.0, [d = a.device] { d->unplug(); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = attachD90();
    ASSERT_TRUE(a.printer);
    auto p = page(a, 128, "gone.png");
    c.fault(a);
    PageResults results;
    EXPECT_FALSE(output(a, p, results));
    EXPECT_TRUE(results.all().empty()) << "a page that waits is not reported";
    ASSERT_TRUE(lastTry);
    EXPECT_EQ(lastTry->outcome, WENDRO_PageOutcome::NotSent);
    EXPECT_EQ(lastTry->error ? lastTry->error->localizedDescription : "", "The printer was removed before the page was sent");
    auto names = a.mitsu().receivedMessages();
    for (const char* m : {"SP0", "ZT"}) EXPECT_EQ(std::count(names.begin(), names.end(), m), 0) << m;
  }
}

// A memory check the printer does not answer (silent, or its write failed) gives the page back while
// nothing of it went out, before its first job, and the printer takes no page until it answers a
// status request; once a job of the page printed, the page fails.
TEST_F(Mitsu90, AnUnansweredMemoryCheckGivesThePageBackUnlessAJobOfItPrinted) {
  using O = WENDRO_PageOutcome;
  struct Case {
    const char* name;
    int64_t copies;
    std::function<void(D90&)> fault;
    O outcome;
    size_t sheets;
  } cases[] = {
      {"silent at the first job's check", 1, [](D90& a) { a.mitsu().silenceAtNextMemoryCheckFor(30); }, O::NotSent, 0},
      // Transfers: two status queries, then per job GD3, the job number twice, SP0, header, data, status.
      {"the first job's check not written", 1, [](D90& a) { a.device->failWriteOnTransfer(3); }, O::NotSent, 0},
      {"the second job's check not written", 300, [](D90& a) { a.device->failWriteOnTransfer(10); }, O::Failed, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = attachD90([](emu::MitsuD90Printer& m) { m.setMedia(15, 1000); });
    ASSERT_TRUE(a.printer);
    auto p = page(a, 128, "silent.png");
    p->setCopies(c.copies);
    c.fault(a);
    PageResults results;
    EXPECT_FALSE(output(a, p, results));
    ASSERT_TRUE(lastTry);
    EXPECT_EQ(lastTry->outcome, c.outcome);
    EXPECT_EQ(lastTry->error ? lastTry->error->localizedDescription : "", "The printer gave no answer to the memory check");
    if (c.outcome == O::NotSent) {
      EXPECT_TRUE(results.all().empty()) << "a page that waits again is not reported";
    } else {
      expectFailure(results, "The printer gave no answer to the memory check", mitsu::kErrorMemoryCheck);
    }
    EXPECT_EQ(a.mitsu().sheets().size(), c.sheets);
    auto names = a.mitsu().receivedMessages();
    EXPECT_EQ(std::count(names.begin(), names.end(), "SP0"), static_cast<long>(c.sheets)) << "nothing after the check";
    EXPECT_FALSE(a.printer->isAcceptingJobs()) << "it takes no page while it has not answered";
  }
}

// A job the printer drops once its data has come fails with the printer's word; one it says nothing
// about after it "may have printed". Neither is counted printed.
TEST_F(Mitsu90, AJobThePrinterDoesNotConfirmAfterItsDataFails) {
  struct Case {
    const char* name;
    std::function<void(emu::MitsuD90Printer&)> fault;
    const char* reason;
    size_t sheets;
    WENDRO_PageOutcome outcome;
  } cases[] = {
      {"a jam at the job", [](emu::MitsuD90Printer& m) { m.failSheet(1, 32); },
       "The printer did not print the page: Paper Jam (110)", 0, WENDRO_PageOutcome::Failed},
      {"silent after the data", [](emu::MitsuD90Printer& m) { m.hangAfterNextJob(); },
       "The printer did not confirm the page: no status reply after its data", 1, WENDRO_PageOutcome::MayHavePrinted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = attachD90(c.fault);
    ASSERT_TRUE(a.printer);
    auto p = page(a, 128, "after.png");
    PageResults results;
    EXPECT_FALSE(output(a, p, results));
    expectFailure(results, c.reason, mitsu::kErrorNotPrinted);
    ASSERT_TRUE(lastTry);
    EXPECT_EQ(lastTry->outcome, c.outcome);
    EXPECT_EQ(a.mitsu().sheets().size(), c.sheets);
    EXPECT_TRUE(a.mitsu().protocolErrors().empty()) << a.mitsu().protocolErrors()[0];
  }
}

// A reply waiting unasked, or one in place of the memory check's answer, is read away: the page prints
// and no reply is left on the pipe.
TEST_F(Mitsu90, RepliesOutOfStepAreReadAwayAndThePagePrints) {
  const zelo::Data query{0x1B, 'G', 'D', '0', 0, 0, 0x0A, 0x1E, 0x0C, 0x0E, 0x13, 0x0D, 0x17, 0x1F, 0x16, 0x2A, 0x29};
  for (bool waiting : {true, false}) {
    SCOPED_TRACE(waiting ? "a status reply waits" : "the memory check answered with a status reply");
    auto a = attachD90();
    ASSERT_TRUE(a.printer);
    a.mitsu().receive(query);
    const zelo::Data status = *a.mitsu().takeReply();
    if (waiting) a.device->queueReply(status);
    else a.mitsu().replaceNextReplies({status, status, status});  // two polls, then the memory check
    auto p = page(a, 128, "stray.png");
    PageResults results;
    EXPECT_TRUE(output(a, p, results));
    EXPECT_TRUE(results.all().empty());
    EXPECT_EQ(a.mitsu().sheets().size(), 1u);
    EXPECT_TRUE(a.mitsu().protocolErrors().empty()) << a.mitsu().protocolErrors()[0];
    EXPECT_EQ(a.device->pendingReplyCount(), 0u);
  }
}

// A printer that needs the operator before the page's first job gives it back at once, nothing sent,
// a panorama too (before its conversion); it prints once the error is cleared.
TEST_F(Mitsu90, AnOperatorErrorBeforeTheFirstJobGivesThePageBack) {
  for (uint64_t multicut : {uint64_t{128}, uint64_t{6036}}) {
    SCOPED_TRACE(multicut);
    auto a = attachD90();
    ASSERT_TRUE(a.printer);
    a.mitsu().setError(8);
    std::shared_ptr<WENDRO_PrintPageMitsu1> p = page(a, multicut, "operator.png");
    if (multicut != 128) p = page<PanoramaPage>(a, multicut);
    PageResults results;
    EXPECT_FALSE(output(a, p, results));
    ASSERT_TRUE(lastTry);
    EXPECT_EQ(lastTry->outcome, WENDRO_PageOutcome::NotSent);
    EXPECT_EQ(lastTry->error ? lastTry->error->localizedDescription : "", "Paper End");
    EXPECT_TRUE(results.all().empty());
    auto names = a.mitsu().receivedMessages();
    for (const char* m : {"GD3", "SP0", "ZT", "GD0 job"}) EXPECT_EQ(std::count(names.begin(), names.end(), m), 0) << m;
    a.mitsu().setError(0);
    p->beginTry(a.printer.get());
    EXPECT_TRUE(output(a, p, results));
    EXPECT_EQ(a.mitsu().sheets().size(), multicut == 128 ? 1u : 3u);
  }
}

TEST_F(Mitsu90, APageWaitsOutASleepAndAFullMemoryAndThenPrints) {
  struct Case {
    const char* name;
    std::function<void(emu::MitsuD90Printer&)> state;
    const char* message;
    long atLeast;
  } cases[] = {
      {"asleep", [](emu::MitsuD90Printer& m) { m.setSleeping(true); }, "EWU", 1},
      // Asked every 0.25 s while the memory is full, 1 s long.
      {"memory full", [](emu::MitsuD90Printer& m) { m.setMemoryFullFor(1.0); }, "GD3", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = attachD90();
    ASSERT_TRUE(a.printer);
    auto p = page(a, 128, "waits.png");
    c.state(a.mitsu());
    PageResults results;
    EXPECT_TRUE(output(a, p, results));
    EXPECT_TRUE(results.all().empty());
    EXPECT_EQ(a.mitsu().sheets().size(), 1u);
    EXPECT_TRUE(a.mitsu().protocolErrors().empty());
    auto names = a.mitsu().receivedMessages();
    EXPECT_GE(std::count(names.begin(), names.end(), c.message), c.atLeast);
    EXPECT_EQ(a.device->pendingReplyCount(), 0u);
  }
}

// A roll changed while the page waits for memory is no refusal of the page: it waits for a roll that
// takes it, and nothing of it went out.
TEST_F(Mitsu90, ARollChangedDuringAWaitSendsThePageBackToWaiting) {
  auto a = attachD90();
  ASSERT_TRUE(a.printer);
  auto p = page(a, 128, "changed.png");
  a.mitsu().setMemoryFullFor(1.0);
  dispatch::Queue::global()->asyncAfter(0.3, [&m = a.mitsu()] { m.setMedia(4, 350); });
  PageResults results;
  EXPECT_FALSE(output(a, p, results));
  EXPECT_TRUE(results.all().empty()) << "a page that waits is not reported";
  ASSERT_TRUE(lastTry);
  EXPECT_EQ(lastTry->outcome, WENDRO_PageOutcome::NotSent);
  EXPECT_EQ(a.mitsu().sheets().size(), 0u);
  auto names = a.mitsu().receivedMessages();
  for (const char* m : {"SP0", "ZT"}) EXPECT_EQ(std::count(names.begin(), names.end(), m), 0) << m;
}

namespace {
// A section's print setting and job header as the printer must get them (the memory check has G D 3).
zelo::Data panoramaSetting(uint8_t S, uint8_t n, uint16_t rows, uint16_t lastRows) {
  zelo::Data b(512, 0);
  b[0] = 0x1B, b[1] = 'S', b[2] = 'P', b[3] = '0', b[5] = 0x33, b[6] = 0x07, b[7] = 0x3C;
  b[8] = uint8_t(rows >> 8), b[9] = uint8_t(rows), b[10] = 0xFF, b[49] = 0x02, b[58] = 0x01, b[60] = S, b[61] = n;
  b[62] = 0x09, b[63] = 0x7C, b[64] = uint8_t(lastRows >> 8), b[65] = uint8_t(lastRows), b[68] = 0x02, b[69] = 0x58;
  b[71] = 0x0C, b[73] = 0x06;
  return b;
}
zelo::Data panoramaHeader(uint16_t rows) {
  zelo::Data h(512, 0);
  h[0] = 0x1B, h[1] = 'Z', h[2] = 'T', h[3] = 0x01, h[5] = 0x09, h[10] = 0x07, h[11] = 0x3C;
  h[12] = uint8_t(rows >> 8), h[13] = uint8_t(rows);
  return h;
}
}  // namespace

TEST_F(Mitsu90, PanoramasGoInSectionsEachAJobOfItsOwn) {
  for (const PanoramaCase& c : kPanoramaCases) {
    SCOPED_TRACE(c.multicut);
    auto a = attachD90();
    ASSERT_TRUE(a.printer);
    auto p = page<PanoramaPage>(a, c.multicut);
    p->setCopies(2);  // the printer copies no panorama: its sections go once per copy
    p->setOvercoat(2);
    PageResults results;
    EXPECT_TRUE(output(a, p, results));
    EXPECT_TRUE(results.all().empty());
    EXPECT_TRUE(a.mitsu().protocolErrors().empty());
    EXPECT_EQ(a.device->pendingReplyCount(), 0u) << "a reply left unread";
    std::vector<std::shared_ptr<const emu::MitsuD90Sheet>> keep;
    auto s = sheets(a, keep);
    const auto S = uint8_t(c.rows.size());
    ASSERT_EQ(s.size(), 2u * S);
    auto expected = p->panoramaData();
    EXPECT_EQ(p->conversions, 2) << "converted once for both copies (and once here)";
    for (uint8_t j = 0; j < 2 * S; ++j) {
      const uint8_t i = j % S;
      EXPECT_EQ(s[j]->setting, panoramaSetting(S, i + 1, c.rows[i], c.rows.back())) << "sheet " << j + 1;
      EXPECT_EQ(s[j]->header, panoramaHeader(c.rows[i])) << "sheet " << j + 1;
      EXPECT_TRUE(s[j]->data == (*expected)[i]) << "sheet " << j + 1;
      EXPECT_EQ(s[j]->jobID, j + 1) << "each section is a job of its own";
    }
    EXPECT_EQ(p->jobID(), 2 * S) << "the page keeps the last section's number";
    auto names = a.mitsu().receivedMessages();
    EXPECT_EQ(std::count(names.begin(), names.end(), "GD3"), 2 * S);
    EXPECT_EQ(std::count(names.begin(), names.end(), "GD0 job"), 4 * S);
  }
}

// A section that cannot go out ends the panorama: no later section is sent. Before any section went
// out the page waits again (nothing written, or no answer to the memory check) or fails (the printer
// or the conversion refused); once one is on paper it "may have printed part of it".
TEST_F(Mitsu90, AFailedSectionEndsThePanoramaAndFailsThePage) {
  using O = WENDRO_PageOutcome;
  struct Case {
    const char* name;
    std::function<void(D90&, PanoramaPage&)> fault;
    size_t headersSent, sectionsPrinted;
    O outcome;
    const char* reason;
  } cases[] = {
      // Transfers from the start: a status query, then per section a status query, GD3, the job number
      // twice, SP0, header, data, and the status query after the data (8 each).
      {"print setting of section 1 not written", [](D90& a, PanoramaPage&) { a.device->failWriteOnTransfer(6); }, 0, 0,
       O::NotSent, "panorama section 1 of 3: failed to send its print setting to the printer"},
      {"unplugged at the memory check of section 1", [](D90& a, PanoramaPage&) { a.device->unplugOnTransfer(3); }, 0, 0,
       O::NotSent, "panorama section 1 of 3: the printer was removed"},
      // Nothing of the page went out: it waits again.
      {"memory check of section 1 unanswered",
       [](D90& a, PanoramaPage&) { a.mitsu().silenceAtNextMemoryCheckFor(30); }, 0, 0, O::NotSent,
       "panorama section 1 of 3: the printer gave no answer to the memory check"},
      {"memory check of section 1 not written", [](D90& a, PanoramaPage&) { a.device->failWriteOnTransfer(3); }, 0, 0,
       O::NotSent, "panorama section 1 of 3: the printer gave no answer to the memory check"},
      {"data of section 1 not written", [](D90& a, PanoramaPage&) { a.device->failWriteOnTransfer(8); }, 1, 0,
       O::MayHavePrinted, "panorama section 1 of 3: its data did not reach the printer whole"},
      // Section 1 is on paper: nobody can tell what the printer made of the picture.
      {"print setting of section 2 not written", [](D90& a, PanoramaPage&) { a.device->failWriteOnTransfer(14); }, 1, 1,
       O::MayHavePrinted,
       "panorama section 2 of 3: failed to send its print setting to the printer: the printer may have printed part of it"},
      {"memory check error before section 2", [](D90& a, PanoramaPage&) { a.device->failWriteOnTransfer(11); }, 1, 1,
       O::MayHavePrinted,
       "panorama section 2 of 3: the printer gave no answer to the memory check: the printer may have printed part of it"},
      // A section without data is known before any goes out: the panorama is not begun.
      {"section 1 empty", [](D90&, PanoramaPage& p) { p.emptySection = 1; }, 0, 0, O::Failed,
       "panorama section 1 of 3: the conversion gave it no data"},
      {"section 2 empty", [](D90&, PanoramaPage& p) { p.emptySection = 2; }, 0, 0, O::Failed,
       "panorama section 2 of 3: the conversion gave it no data"},
      {"two sections for a 6 x 20", [](D90&, PanoramaPage& p) { p.sectionCount = 2; }, 0, 0, O::Failed,
       "Failed to convert the panorama into its sections"},
      // The station's condition, not the page's: it waits for the service.
      {"the service cannot start", [](D90&, PanoramaPage& p) { p.serviceError = "cannot start /x: No such file"; }, 0, 0,
       O::NotSent, "The conversion service cannot work: cannot start /x: No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = attachD90();
    ASSERT_TRUE(a.printer);
    auto p = page<PanoramaPage>(a, 6036);
    c.fault(a, *p);
    PageResults results;
    EXPECT_FALSE(output(a, p, results));
    EXPECT_EQ(results.all().size(), c.outcome == O::NotSent ? 0u : 1u);
    ASSERT_TRUE(lastTry);
    EXPECT_EQ(lastTry->outcome, c.outcome);
    EXPECT_EQ(lastTry->error ? lastTry->error->localizedDescription : "", c.reason);
    EXPECT_EQ(a.mitsu().sheets().size(), c.sectionsPrinted);
    auto names = a.mitsu().receivedMessages();
    EXPECT_EQ(std::count(names.begin(), names.end(), "ZT"), static_cast<long>(c.headersSent)) << "no later section";
    if (c.headersSent == 0 && c.outcome == O::Failed) {
      EXPECT_EQ(std::count(names.begin(), names.end(), "SP0"), 0) << "a panorama the sections cannot make is not begun";
    }
  }
}

TEST_F(Mitsu90, TestModeSendsNoJobAndCountsThePagePrinted) {
  zelo::Settings::standard().setValue(Value(false), "prefActuallySendPrintCommand");
  auto a = attachD90();
  ASSERT_TRUE(a.printer);
  // A page is still checked for memory and given a job number; a panorama's sections are not.
  auto p = page(a, 128, "testmode.png");
  PageResults results;
  EXPECT_TRUE(output(a, p, results));
  EXPECT_EQ(a.mitsu().receivedMessages(), (std::vector<std::string>{"GD0 status", "GD0 status", "GD3", "GD0 job", "GD0 job"}));
  a.mitsu().clearReceivedMessages();
  auto pano = page<PanoramaPage>(a, 4232);
  EXPECT_TRUE(output(a, pano, results));
  EXPECT_TRUE(results.all().empty());
  EXPECT_EQ(pano->conversions.load(), 1);
  auto names = a.mitsu().receivedMessages();
  for (const char* m : {"GD3", "SP0", "ZT", "GD0 job"}) EXPECT_EQ(std::count(names.begin(), names.end(), m), 0) << m;
  EXPECT_GE(std::count(names.begin(), names.end(), "GD0 status"), 3);
  EXPECT_TRUE(a.mitsu().sheets().empty());
  EXPECT_EQ(a.device->pendingReplyCount(), 0u);
}

// Once a section of a panorama is on paper nothing is waited out before the next: whatever stops the
// printer after it (a jam or a roll end while it printed, seen only at the next section's first poll,
// or for the last section at the status after the one that took it;
// an error or a sleep after it; no status reply; the printer leaving) ends the page as "may have
// printed part of it", and the sections left never go out, not even once the printer is ready again.
TEST_F(Mitsu90, AfterASectionIsOnPaperWhateverStopsThePrinterEndsThePageUnfinished) {
  const std::string partly = ": the printer may have printed part of it";
  struct Case {
    const char* name;
    std::function<void(D90&)> fault;
    size_t sent, made;  // sections sent, and on paper
    std::string reason;
  } cases[] = {
      {"a jam while section 1 prints, cleared 3 s later",
       [](D90& a) {
         a.mitsu().failSheetWhilePrinting(1, 32);
         dispatch::Queue::global()->asyncAfter(3.0, [&m = a.mitsu()] { m.setError(0); });
       },
       1, 0, "The printer reports Paper Jam (110) after panorama section 1 of 3" + partly},
      {"the roll ends while section 2 prints, a new one loaded 3 s later",
       [](D90& a) {
         a.mitsu().failSheetWhilePrinting(2, 8);
         dispatch::Queue::global()->asyncAfter(3.0, [&m = a.mitsu()] { m.setMedia(15); });
       },
       2, 1, "The printer reports Paper End after panorama section 2 of 3" + partly},
      {"a jam while the last section prints", [](D90& a) { a.mitsu().failSheetWhilePrinting(3, 32); }, 3, 2,
       "The printer reports Paper Jam (110) after panorama section 3 of 3" + partly},
      {"paper missing after section 1, cleared 2 s later",
       [](D90& a) {
         a.mitsu().setStateAfterSheets(1, 3, false);
         dispatch::Queue::global()->asyncAfter(2.0, [&m = a.mitsu()] { m.setError(0); });
       },
       1, 1, "The printer reports Paper Missing after panorama section 1 of 3" + partly},
      {"standby after section 1", [](D90& a) { a.mitsu().setStateAfterSheets(1, 0, true); }, 1, 1,
       "The printer went to sleep after panorama section 1 of 3" + partly},
      // Transfers: a status query, then per section a status query, GD3, the job number twice, SP0,
      // header, data and the status query after the data: section 2's first poll is the 10th.
      {"no status reply before section 2", [](D90& a) { a.device->failWriteOnTransfer(10); }, 1, 1,
       "No status reply after panorama section 1 of 3" + partly},
      {"unplugged before section 2", [](D90& a) { a.device->unplugOnTransfer(10); }, 1, 1,
       "The printer was removed after panorama section 1 of 3" + partly},
      {"a jam in section 2, seen after its data", [](D90& a) { a.mitsu().failSheet(2, 32); }, 2, 1,
       "The printer did not print the page: Paper Jam (110) (panorama section 2 of 3)" + partly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = attachD90();
    ASSERT_TRUE(a.printer);
    auto p = page<PanoramaPage>(a, 6036);
    c.fault(a);
    PageResults results;
    EXPECT_FALSE(output(a, p, results));
    for (int i = 0; i < 8; ++i) advance(0.5);  // the printer ready again: still nothing more goes out
    ASSERT_TRUE(lastTry);
    EXPECT_EQ(lastTry->outcome, WENDRO_PageOutcome::MayHavePrinted);
    EXPECT_EQ(lastTry->error ? lastTry->error->localizedDescription : "", c.reason);
    EXPECT_EQ(results.all().size(), 1u);
    EXPECT_EQ(a.mitsu().sheets().size(), c.made);
    auto names = a.mitsu().receivedMessages();
    EXPECT_EQ(std::count(names.begin(), names.end(), "ZT"), static_cast<long>(c.sent)) << "no section after it";
    EXPECT_EQ(std::count(names.begin(), names.end(), "EWU"), 0) << "not woken to go on";
    EXPECT_TRUE(a.mitsu().protocolErrors().empty()) << a.mitsu().protocolErrors()[0];
  }
}

// Before a copy's first section nothing of it is on paper: an error is waited out and a sleep woken,
// as for any page, and the panorama then prints whole.
// Before a panorama's first section a sleeping printer is woken and the panorama printed whole (an
// error there gives the page back: AnOperatorErrorBeforeTheFirstJobGivesThePageBack).
TEST_F(Mitsu90, BeforeThePanoramasFirstSectionASleepIsWokenUp) {
  auto a = attachD90([](emu::MitsuD90Printer& m) { m.setSleeping(true); });
  ASSERT_TRUE(a.printer);
  auto p = page<PanoramaPage>(a, 6036);
  PageResults results;
  EXPECT_TRUE(output(a, p, results));
  EXPECT_TRUE(results.all().empty());
  EXPECT_EQ(a.mitsu().sheets().size(), 3u);
  EXPECT_TRUE(a.mitsu().protocolErrors().empty()) << a.mitsu().protocolErrors()[0];
  auto names = a.mitsu().receivedMessages();
  EXPECT_GE(std::count(names.begin(), names.end(), "EWU"), 1);
}

// A first section the printer did not make (a jam, a printer silent after its data) ends the panorama
// there: no later section goes out, and the page is never counted printed. Its data went out, so part
// of it may be on paper: never "failed", which would invite a reprint.
TEST_F(Mitsu90, ASectionThePrinterDidNotMakeEndsThePanoramaNeverPrinted) {
  struct Case {
    const char* name;
    std::function<void(emu::MitsuD90Printer&)> fault;
    size_t sent, printed;  // sections sent, and on paper
    WENDRO_PageOutcome outcome;
    std::string reason;
  } cases[] = {
      {"a jam in section 1 of 3, cleared 3 s later",
       [](emu::MitsuD90Printer& m) {
         m.failSheet(1, 32);
         dispatch::Queue::global()->asyncAfter(3.0, [&m] { m.setError(0); });
       },
       1, 0, WENDRO_PageOutcome::MayHavePrinted,
       "The printer did not print the page: Paper Jam (110) (panorama section 1 of 3): the printer may have printed "
       "part of it"},
      {"no status after section 1", [](emu::MitsuD90Printer& m) { m.hangAfterNextJob(); }, 1, 1,
       WENDRO_PageOutcome::MayHavePrinted,
       "The printer did not confirm the page: no status reply after its data (panorama section 1 of 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = attachD90();
    ASSERT_TRUE(a.printer);
    auto p = page<PanoramaPage>(a, 6036);
    c.fault(a.mitsu());
    PageResults results;
    EXPECT_FALSE(output(a, p, results));
    for (int i = 0; i < 8; ++i) advance(0.5);  // the jam cleared: still nothing more goes out
    ASSERT_TRUE(lastTry);
    EXPECT_EQ(lastTry->outcome, c.outcome);
    EXPECT_EQ(lastTry->error ? lastTry->error->localizedDescription : "", c.reason);
    EXPECT_EQ(a.mitsu().sheets().size(), c.printed);
    auto names = a.mitsu().receivedMessages();
    EXPECT_EQ(std::count(names.begin(), names.end(), "ZT"), static_cast<long>(c.sent)) << "no section after the one not made";
    EXPECT_TRUE(a.mitsu().protocolErrors().empty()) << a.mitsu().protocolErrors()[0];
  }
}
