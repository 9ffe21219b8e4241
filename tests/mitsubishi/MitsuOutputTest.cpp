// CP-D70DW/CP-D80DW page output against the emulated printers: the memory check and job header
// bytes, the waits, the test mode, and every fault ending the page with a reason.
#include <gtest/gtest.h>

#include "MitsuFixture.h"
#include "core/WENDRO_ApplicationServices.h"
#include "emulators/mitsubishi/EmulatedMitsuD90Printer.h"
#include "support/WENDRO_ClassExtensions.h"
#include "tests/support/LoggedBy.h"
#include "tests/support/Photo.h"

using zelo::Value;

namespace {

// A page whose print data is made here, as the service makes it: three padded 16-bit planes.
class DataPage : public WENDRO_PrintPageMitsu1 {
 public:
  using WENDRO_PrintPageMitsu1::YMCData;
  std::optional<zelo::Data> YMCData(VarnixClient::Conversion&) override {
    ++conversions;
    if (noData) return std::nullopt;
    const size_t w = pixelsWide(), h = pixelsHigh(), P = (w * h * 2 + 511) / 512 * 512;
    zelo::Data d(3 * P, 0);
    for (size_t k = 0; k < 3; ++k)
      for (size_t i = 0; i < w * h; ++i) {
        const uint16_t v = static_cast<uint16_t>(i * 7 + k * 1000);
        d[k * P + 2 * i] = static_cast<uint8_t>(v >> 8);
        d[k * P + 2 * i + 1] = static_cast<uint8_t>(v);
      }
    return d;
  }
  std::atomic<int> conversions{0};
  bool noData = false;
  zelo::ObservationToken token;
};

}  // namespace

struct MitsuOutput : MitsuFixture {
  std::shared_ptr<DataPage> page(const Attached& a, uint64_t multicut, uint8_t overcoat = 0, uint8_t quality = 0) {
    auto p = WENDRO_PrintPage::make<DataPage>();
    a.printer->configurePrintPage(p);
    p->setMulticut(multicut);
    p->setOvercoat(overcoat);
    p->setQuality(quality);
    p->setPrinter(a.printer);
    return p;
  }
  // outputPage on the I/O queue; before runs there first. The page's results are collected.
  bool output(const Attached& a, const std::shared_ptr<WENDRO_PrintPage>& p, PageResults& results,
              std::function<void()> before = nullptr, double maxSeconds = 120) {
    results.attach(*p);
    auto ok = std::make_shared<std::atomic<bool>>(false);
    lastTry.reset();
    EXPECT_TRUE(run(a.printer, [this, printer = a.printer, p, ok, before] {
      if (before) before();
      *ok = tryPage(*printer, p);
    }, maxSeconds)) << "page output did not end";
    return ok->load();
  }
};

TEST_F(MitsuOutput, HeaderBytesFollowThePage) {
  auto a = attachModel("CP-D80DW");
  ASSERT_TRUE(a.printer);
  struct Case {
    uint64_t multicut;
    uint8_t overcoat, quality, quality22, overcoat41, layout48;
  } cases[] = {
      {128, 2, 4, 4, 2, 0x80}, {128, 2, 0, 3, 2, 0x80}, {512, 0, 4, 0, 0, 0}, {5, 1, 10, 3, 2, 5},
      {1, 0, 0, 0, 0, 1},      {64, 0, 0, 0, 0, 64},    {2048, 2, 4, 4, 2, 0},
  };
  for (const Case& c : cases) {
    auto p = page(a, c.multicut, c.overcoat, c.quality);
    const zelo::Data h = a.printer->outputHeaderForPage(p);
    ASSERT_EQ(h.size(), 512u);
    zelo::Data expected(512, 0);
    expected[0] = 0x1B, expected[1] = 'Z', expected[2] = 'T', expected[3] = 1;
    expected[16] = static_cast<uint8_t>(p->pixelsWide() >> 8), expected[17] = static_cast<uint8_t>(p->pixelsWide());
    expected[18] = static_cast<uint8_t>(p->pixelsHigh() >> 8), expected[19] = static_cast<uint8_t>(p->pixelsHigh());
    expected[22] = c.quality22, expected[32] = 1, expected[41] = c.overcoat41, expected[48] = c.layout48;
    EXPECT_EQ(h, expected) << c.multicut << " " << int(c.overcoat) << " " << int(c.quality);
  }
  auto p = page(a, 128);
  p->setJobID(0x1234);
  const zelo::Data h = a.printer->outputHeaderForPage(p);
  EXPECT_EQ((zelo::Data(h.begin() + 4, h.begin() + 6)), (zelo::Data{0x12, 0x34}));
  EXPECT_EQ((zelo::Data(h.begin() + 16, h.begin() + 20)), (zelo::Data{0x07, 0x48, 0x04, 0xCC}));  // 1864 x 1228
}

// A reply of another shape is refused and the check asked once more: it fails only when the second
// answer does not fit either.
TEST_F(MitsuOutput, MemoryCheckAnswers) {
  auto a = attachModel("CP-D80DW");
  ASSERT_TRUE(a.printer);
  auto p = page(a, 128, 2);
  const zelo::Data statusLetters{0xE4, 'V', '2', 0, 0, 0}, cutShort{0xE4, 'V', '3', 0, 0};
  struct Case {
    std::vector<zelo::Data> replies;  // in place of the printer's own
    uint8_t result;
  } cases[] = {
      {{{0xE4, 'V', '3', 0, 0, 0}}, 0},   {{{0xE4, 'V', '3', 1, 0, 0}}, 1},  {{{0xE4, 'V', '3', 0, 1, 0}}, 2},
      {{{0xE4, 'V', '3', 1, 1, 0}}, 2},   {{statusLetters, statusLetters}, 255}, {{cutShort, cutShort}, 255},
      {{statusLetters}, 0},               {{cutShort}, 0},  // asked again, the printer's own answer
  };
  for (const Case& c : cases) {
    uint8_t result = 0;
    ASSERT_TRUE(run(a.printer, [&] {
      a.mitsu().replaceNextReplies(c.replies);
      result = a.printer->checkPrinterMemoryBufferForPage(p);
    }));
    EXPECT_EQ(result, c.result) << HexRepresentation::hexString(c.replies[0]) << " x" << c.replies.size();
    EXPECT_EQ(a.device->pendingReplyCount(), 0u);
  }
  const auto sent = a.device->commandLog().back().bytes;
  EXPECT_EQ(sent, (zelo::Data{0x1B, 0x56, 0x33, 0x00, 0x07, 0x48, 0x04, 0xCC, 0x02, 0x00}));
}

TEST_F(MitsuOutput, APagePrintsAsHeaderAndDataOnAnIdlePrinter) {
  auto a = attachModel("CP-D80DW", {}, [](emu::MitsuPrinter& m) { m.setMedia(15); });
  ASSERT_TRUE(a.printer);
  auto p = page(a, 256, 2, 4);
  PageResults results;
  EXPECT_TRUE(output(a, p, results));
  EXPECT_TRUE(results.all().empty());
  EXPECT_EQ(a.mitsu().receivedMessages(), (std::vector<std::string>{"V21", "V3", "ZT", "data", "V21"}));
  EXPECT_TRUE(a.mitsu().protocolErrors().empty());
  ASSERT_EQ(a.mitsu().sheets().size(), 1u);
  const auto& sheet = *a.mitsu().sheets()[0];
  EXPECT_EQ(sheet.width, 1864u);
  EXPECT_EQ(sheet.height, 1820u);
  EXPECT_EQ(sheet.quality, 4);
  EXPECT_EQ(sheet.overcoat, 2);
  EXPECT_EQ(sheet.data, p->YMCData());
  EXPECT_EQ(a.mitsu().remainingPrints(), 399);
  // The printer's text says what it does once the data has gone, not "Receiving Data…".
  advance(0.01);
  EXPECT_EQ(a.printer->printerStatus(), "Idle");
}

// Replies out of step with their commands: one waiting unasked, one that came after its read gave up,
// one in place of another command's. Each is read away (logged) and costs no later exchange: four
// pages with polls between all print, and no reply is left on the pipe.
TEST_F(MitsuOutput, RepliesOutOfStepAreReadAwayAndEveryPagePrints) {
  const zelo::Data query{0x1B, 'V', '2', '1'};
  struct Case {
    const char* name;
    std::function<void(MitsuOutput&, Attached&)> before;  // before the first page
    size_t page;  // the page before which beforePage runs (0: none)
    std::function<void(Attached&)> beforePage;
  } cases[] = {
      {"an extra status reply waits",
       [&](MitsuOutput&, Attached& a) {
         a.mitsu().receive(query);
         a.device->queueReply(*a.mitsu().takeReply());
       },
       0, {}},
      {"a poll answered after its read gave up",
       [](MitsuOutput& t, Attached& a) {
         a.mitsu().setNextReplyLate(16);
         t.poll(a);
         t.advance(2);
         ASSERT_EQ(a.device->pendingReplyCount(), 1u) << "the late reply has come";
       },
       0, {}},
      {"a memory check answered with a status reply", {}, 2,
       [&](Attached& a) {
         a.mitsu().receive(query);
         const zelo::Data status = *a.mitsu().takeReply();
         a.mitsu().replaceNextReplies({status, status});  // the page's poll, then its memory check
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = attachModel("CP-D80DW", "SNSTEP" + std::to_string(++n));
    ASSERT_TRUE(a.printer);
    const std::string log = loggedBy([&] {
      if (c.before) c.before(*this, a);
      for (size_t i = 1; i <= 4; ++i) {
        if (i == c.page) c.beforePage(a);
        auto p = page(a, 128);
        PageResults results;
        EXPECT_TRUE(output(a, p, results)) << "page " << i;
        EXPECT_TRUE(results.all().empty()) << "page " << i << ": " << results.all()[0].error->localizedDescription;
        poll(a);
      }
    });
    EXPECT_EQ(a.mitsu().sheets().size(), 4u);
    EXPECT_TRUE(a.mitsu().protocolErrors().empty());
    EXPECT_EQ(a.device->pendingReplyCount(), 0u);
    EXPECT_NE(log.find("read away"), std::string::npos) << log;
    EXPECT_EQ(a.printer->printerStatus(), "Idle");
  }
}

TEST_F(MitsuOutput, TestModeIsPolledAndCheckedButSendsNoJob) {
  zelo::Settings::standard().setValue(Value(false), "prefActuallySendPrintCommand");
  auto a = attachModel("CP-D80DW", {}, [](emu::MitsuPrinter& m) { m.setSleeping(true); });
  ASSERT_TRUE(a.printer);
  auto p = page(a, 512);
  PageResults results;
  EXPECT_TRUE(output(a, p, results));
  EXPECT_TRUE(results.all().empty());
  EXPECT_EQ(p->conversions.load(), 1);
  auto names = a.mitsu().receivedMessages();
  EXPECT_EQ(std::count(names.begin(), names.end(), "EWU"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "V3"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "ZT"), 0);
  EXPECT_TRUE(a.mitsu().sheets().empty());
}

// A printer that needs the operator before anything of the page went out (at the page's first poll,
// or while it waits for memory) gives the page back at once, nothing sent: it takes no page while the
// error stands, its status the reason; once its status comes back the pages are offered again and it
// prints them. A full memory alone is waited out.
TEST_F(MitsuOutput, AnOperatorErrorBeforeTheJobGivesThePageBackUntilItIsMended) {
  struct Case {
    const char* name;
    std::function<void(emu::MitsuPrinter&)> state;
    const char* status;
  } cases[] = {
      {"paper missing", [](emu::MitsuPrinter& m) { m.setError(3); }, "Paper Missing"},
      {"cover open", [](emu::MitsuPrinter& m) { m.setError(10); }, "Cover Open"},
      {"a jam while the memory is full",
       [](emu::MitsuPrinter& m) {
         m.setMemoryFullFor(3);
         dispatch::Queue::global()->asyncAfter(1.0, [&m] { m.setError(32); });
       },
       "Paper Jam (110)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = attachModel("CP-D80DW", "SNOPERATOR" + std::to_string(++n));
    ASSERT_TRUE(a.printer);
    auto offered = std::make_shared<std::atomic<int>>(0);
    a.printer->setConfigurationUpdated([offered](const WENDRO_USBPrinterPtr&) { ++*offered; });
    c.state(a.mitsu());
    auto p = page(a, 128);
    PageResults results;
    EXPECT_FALSE(output(a, p, results));
    ASSERT_TRUE(lastTry);
    EXPECT_EQ(lastTry->outcome, WENDRO_PageOutcome::NotSent);
    EXPECT_EQ(lastTry->error ? lastTry->error->localizedDescription : "", c.status);
    EXPECT_TRUE(results.all().empty()) << "a page that waits again is not reported";
    EXPECT_EQ(p->conversions.load(), 0);
    auto names = a.mitsu().receivedMessages();
    EXPECT_EQ(std::count(names.begin(), names.end(), "ZT"), 0);
    // While it stands the printer takes no page, and says why.
    advance(0.01);
    auto waiting = page(a, 128);
    waiting->setPrinter(nullptr);
    EXPECT_GE(a.printer->printScoreForPage(waiting), WENDRO_USBPrinter::kCannotPrintScore);
    EXPECT_NE(waiting->reason().value_or("").find(c.status), std::string::npos) << waiting->reason().value_or("");

    *offered = 0;
    a.mitsu().setError(0);
    advance(3);
    poll(a);
    EXPECT_GE(*offered, 1) << "the pages that wait are offered again";
    EXPECT_LT(a.printer->printScoreForPage(waiting), WENDRO_USBPrinter::kCannotPrintScore);
    waiting->setPrinter(a.printer);
    PageResults printed;
    EXPECT_TRUE(output(a, waiting, printed));
    EXPECT_TRUE(printed.all().empty());
    EXPECT_EQ(a.mitsu().sheets().size(), 1u);
    a.device->unplug();
    settle();
  }
}

// A full memory is waited out, asked about every 0.25 s, the page's text saying so.
TEST_F(MitsuOutput, ThePageWaitsForMemory) {
  auto a = attachModel("CP-D80DW");
  ASSERT_TRUE(a.printer);
  a.mitsu().setMemoryFullFor(2);
  auto p = page(a, 128);
  std::vector<std::optional<std::string>> statuses;
  auto token = zelo::observe(*p, "status", [&](const zelo::Change& c) {
    if (!c.isPrior) statuses.push_back(p->status());
  });
  PageResults results;
  EXPECT_TRUE(output(a, p, results));
  EXPECT_EQ(a.mitsu().sheets().size(), 1u);
  EXPECT_TRUE(a.mitsu().protocolErrors().empty());
  EXPECT_EQ(statuses, (std::vector<std::optional<std::string>>{std::string("Waiting for free buffer")}));
  auto names = a.mitsu().receivedMessages();
  EXPECT_GE(std::count(names.begin(), names.end(), "V3"), 6);  // about every 0.25 s for 2 s
}

namespace {
// An application whose record of a start cannot be written.
struct RefusingStarts : WENDRO_ApplicationDelegate {
  void printerConfigurationUpdated(const std::shared_ptr<WENDRO_USBPrinter>&) override {}
  bool pageWillStart(const WENDRO_PageStart&, std::string* refusal) override {
    *refusal = "the journal cannot be written: disk full";
    return false;
  }
};
}  // namespace

// Every exit before the printer took the page, by what the printer said: nothing sent that could print
// waits again; a refusal fails with its reason; data that may have reached it "may have printed". No
// exit counts the page printed, and none leaves the printer's status text behind.
TEST_F(MitsuOutput, EveryFaultEndsThePageByThePrintersWordNeverAsPrinted) {
  using O = WENDRO_PageOutcome;
  struct Case {
    const char* name;
    std::function<void(Attached&, DataPage&)> fault;
    O outcome;
    const char* reason;
    bool headerSent = false;
  } cases[] = {
      // The printer refuses the size of a page its roll takes: the page's own failure.
      {"size refused",
       [](Attached& a, DataPage&) {
         a.mitsu().receive(zelo::Data{0x1B, 'V', '2', '1'});
         const zelo::Data status = *a.mitsu().takeReply();
         a.mitsu().replaceNextReplies({status, zelo::Data{0xE4, 'V', '3', 0, 1, 0}});  // the poll, the memory check
       },
       O::Failed, "The printer refused the page size"},
      // A roll changed since the page was scored: no refusal of the page, which waits for a roll that takes it.
      {"a roll that no longer takes the page", [](Attached& a, DataPage&) { a.mitsu().setMedia(4); }, O::NotSent,
       "No printer with 6 x 8 media"},
      // Nothing went out: the page waits again, for another printer or for this one once it answers.
      {"silent memory check",
       [](Attached& a, DataPage&) { a.device->setReplyFault(emulators::ReplyFault::NoAnswer, 2); }, O::NotSent,
       "The printer gave no answer to the memory check"},
      {"short memory check",
       [](Attached& a, DataPage&) { a.device->setReplyFault(emulators::ReplyFault::Short); }, O::NotSent,
       "The printer gave no answer to the memory check"},
      {"no print data", [](Attached&, DataPage& p) { p.noData = true; }, O::Failed, "Failed to convert the page into print data"},
      {"start not recorded", [](Attached&, DataPage&) { WENDRO_setApplicationDelegate(std::make_shared<RefusingStarts>()); },
       O::NotSent, "the journal cannot be written: disk full"},
      {"roll left empty by an earlier page", [](Attached& a, DataPage&) { a.mitsu().setRemainingPrints(0); }, O::NotSent,
       "The roll has 0 prints left, the page needs 1"},
      {"header write fails", [](Attached& a, DataPage&) { a.device->failWriteOnTransfer(3); }, O::NotSent,
       "Failed to send the page's header to the printer"},
      {"unplugged mid-data", [](Attached& a, DataPage&) { a.device->unplugOnTransfer(4); }, O::MayHavePrinted,
       "The page's data did not reach the printer whole", true},
      {"unplugged at the memory check", [](Attached& a, DataPage&) { a.device->unplugOnTransfer(2); }, O::NotSent,
       "The printer was removed before the page was sent"},
      // Before anything went out: the page waits for this printer's operator, or for another printer.
      {"an operator error", [](Attached& a, DataPage&) { a.mitsu().setError(1); }, O::NotSent, "Scrap Box Missing"},
      {"unplugged while asleep",
       [](Attached& a, DataPage&) {
         a.mitsu().setSleeping(true);
         a.mitsu().setWakeUpSeconds(1000);
         a.device->unplugOnTransfer(6);
       },
       O::NotSent, "The printer was removed before the page was sent"},
      {"taken by another printer while it waits",
       [](Attached& a, DataPage& p) {
         a.mitsu().setMemoryFullFor(5);
         // Taken away as the wait begins.
         p.token = zelo::observe(p, "status", [&p](const zelo::Change& c) {
           if (!c.isPrior && p.status() == "Waiting for free buffer") p.setPrinter(nullptr);
         });
       },
       O::NotSent, "The page was withdrawn from the printer"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = attachModel("CP-D80DW", "SNFAULT" + std::to_string(++n));
    ASSERT_TRUE(a.printer);
    auto p = page(a, 128);
    c.fault(a, *p);
    PageResults results;
    EXPECT_FALSE(output(a, p, results));
    WENDRO_setApplicationDelegate(nullptr);
    ASSERT_TRUE(lastTry);
    EXPECT_EQ(lastTry->outcome, c.outcome);
    EXPECT_EQ(lastTry->error ? lastTry->error->localizedDescription : "", c.reason);
    EXPECT_EQ(results.all().size(), c.outcome == O::NotSent ? 0u : 1u) << "a page that waits again is not reported";
    EXPECT_TRUE(a.mitsu().sheets().empty());
    auto names = a.mitsu().receivedMessages();
    EXPECT_EQ(std::count(names.begin(), names.end(), "ZT"), c.headerSent ? 1 : 0);
    advance(0.01);
    EXPECT_EQ(a.printer->printerStatus(), a.printer->statusString()) << "the status text follows the printer";
    a.device->setReplyFault(emulators::ReplyFault::None);
    a.device->unplug();
    settle();
  }
}

// A printer that gave no answer to a page's memory check gives the page back and takes no page, saying
// why, until a status request is answered whole; then the waiting pages are offered again (to it too)
// and it prints. The silence is told once when it begins and once when it ends, not at every try.
TEST_F(MitsuOutput, APrinterSilentAtTheMemoryCheckTakesNoPageUntilItAnswersAgain) {
  auto a = attachModel("CP-D80DW");
  ASSERT_TRUE(a.printer);
  auto offered = std::make_shared<std::atomic<int>>(0);
  a.printer->setConfigurationUpdated([offered](const WENDRO_USBPrinterPtr&) { ++*offered; });
  a.mitsu().silenceAtNextMemoryCheckFor(100);
  const char* kBegins = "it takes no page until it answers a status request";
  auto count = [](const std::string& log, const std::string& line) {
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  const std::string silent = loggedBy([&] {
    for (int i = 0; i < 2; ++i) {  // the second try, straight to the printer, meets the same silence
      auto p = page(a, 128);
      PageResults results;
      EXPECT_FALSE(output(a, p, results));
      ASSERT_TRUE(lastTry);
      EXPECT_EQ(lastTry->outcome, WENDRO_PageOutcome::NotSent);
      EXPECT_EQ(lastTry->error ? lastTry->error->localizedDescription : "", "The printer gave no answer to the memory check");
      EXPECT_TRUE(results.all().empty()) << "a page that waits again is not reported";
    }
    poll(a);  // unanswered: still silent
  });
  EXPECT_EQ(count(silent, kBegins), 1u) << silent;
  EXPECT_FALSE(a.printer->isAcceptingJobs());
  EXPECT_EQ(a.printer->printerStatus(), "The printer gave no answer to the memory check");
  auto waiting = page(a, 128);
  EXPECT_GE(a.printer->printScoreForPage(waiting), WENDRO_USBPrinter::kCannotPrintScore);
  EXPECT_EQ(waiting->reason(), "Printer Error:The printer gave no answer to the memory check");
  EXPECT_EQ(*offered, 0);
  EXPECT_TRUE(a.mitsu().sheets().empty());

  advance(100);
  const std::string answers = loggedBy([&] { poll(a); });
  EXPECT_EQ(count(answers, "answers again"), 1u) << answers;
  EXPECT_EQ(*offered, 1) << "the pages that wait are offered again";
  EXPECT_TRUE(a.printer->isAcceptingJobs());
  EXPECT_EQ(a.printer->printerStatus(), "Idle");
  EXPECT_LT(a.printer->printScoreForPage(waiting), WENDRO_USBPrinter::kCannotPrintScore);
  PageResults results;
  const std::string prints = loggedBy([&] { EXPECT_TRUE(output(a, waiting, results)); });
  EXPECT_TRUE(results.all().empty());
  EXPECT_EQ(a.mitsu().sheets().size(), 1u);
  EXPECT_EQ(count(prints, kBegins) + count(prints, "answers again"), 0u) << prints;
  EXPECT_EQ(*offered, 1);
}

// A job the printer drops once its data has come fails with the printer's word; one it says nothing
// about after it "may have printed". Neither is counted printed.
TEST_F(MitsuOutput, AJobThePrinterDoesNotConfirmAfterItsDataFails) {
  struct Case {
    const char* name;
    std::function<void(emu::MitsuPrinter&)> fault;
    const char* reason;
    size_t sheets;
    WENDRO_PageOutcome outcome;
  } cases[] = {
      {"a jam at the job", [](emu::MitsuPrinter& m) { m.failSheet(1, 32); },
       "The printer did not print the page: Paper Jam (110)", 0, WENDRO_PageOutcome::Failed},
      {"silent after the data", [](emu::MitsuPrinter& m) { m.hangAfterNextJob(); },
       "The printer did not confirm the page: no status reply after its data", 1, WENDRO_PageOutcome::MayHavePrinted},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = attachModel("CP-D80DW", "SNAFTER" + std::to_string(++n), c.fault);
    ASSERT_TRUE(a.printer);
    auto p = page(a, 128);
    PageResults results;
    EXPECT_FALSE(output(a, p, results));
    expectFailure(results, c.reason, mitsu::kErrorNotPrinted);
    ASSERT_TRUE(lastTry);
    EXPECT_EQ(lastTry->outcome, c.outcome);
    EXPECT_EQ(a.mitsu().sheets().size(), c.sheets);
    EXPECT_TRUE(a.mitsu().protocolErrors().empty()) << a.mitsu().protocolErrors()[0];
    a.device->unplug();
    settle();
  }
}

// Every model on every media, a page made as the hot folders make it: configured by the printer, for
// any model, archived and read back. It gets the media's default layout when the model cuts that from
// the media, else the model's largest single print there; it scores below 256 on its own printer
// whenever that printer cuts anything from its media, and then prints there. None fails at once.
TEST_F(MitsuOutput, AHotFolderPageGetsALayoutItsPrinterCutsFromItsMedia) {
  // Transcribed from the printers' description: the media's default layout (1: 16, 2: 128, 4: 64,
  // 5: 2048, any other 512), the layouts each model offers and each media allows.
  struct Case {
    const char* model;
    uint8_t media;
    uint64_t multicut;
    bool prints;
  } cases[] = {
      {"CP-D70DW", 1, 16, true},   {"CP-D70DW", 2, 128, true},  {"CP-D70DW", 4, 64, true},
      {"CP-D70DW", 5, 2048, true}, {"CP-D70DW", 15, 512, true}, {"CP-D70DW", 0, 512, true},
      {"CP-D70DW", 255, 512, true}, {"CP-D70DW", 3, 512, false},
      {"CP-D80DW", 1, 16, false},  // no layout of its own on 5 x 3.5 media: left to the models that cut it
      {"CP-D80DW", 2, 128, true},  {"CP-D80DW", 4, 64, true},
      {"CP-D80DW", 5, 512, true},  // 6 x 9 it does not cut: its 6 x 8
      {"CP-D80DW", 15, 512, true}, {"CP-D80DW", 0, 512, true}, {"CP-D80DW", 255, 512, true},
      {"CP-D80DW", 3, 512, false},
      {"CP-D90DW", 1, 16, true},   {"CP-D90DW", 2, 128, true},  {"CP-D90DW", 4, 64, true},
      {"CP-D90DW", 5, 2048, true}, {"CP-D90DW", 15, 512, true}, {"CP-D90DW", 0, 512, true},
      {"CP-D90DW", 255, 512, true}, {"CP-D90DW", 3, 512, false},
  };
  const zelo::Url image = writePhoto(home, "hot.png", 60, 40);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(zelo::Format("%s, media %d", c.model, int(c.media)));
    std::shared_ptr<usb::EmulatedDevice> device;
    std::function<std::vector<std::string>()> protocolErrors;
    std::function<size_t()> sheets;
    if (std::string(c.model) == "CP-D90DW") {
      auto d90 = std::make_shared<emulators::EmulatedMitsuD90Printer>(zelo::Format("HOT90SN%04d", ++n));
      d90->mitsu().setMedia(c.media);
      protocolErrors = [d90] { return d90->mitsu().protocolErrors(); };
      sheets = [d90] { return d90->mitsu().sheets().size(); };
      device = d90;
    } else {
      auto mitsu = emulators::EmulatedMitsuPrinter::make(c.model, zelo::Format("HOTSN%07d", ++n));
      mitsu->mitsu().setMedia(c.media);
      protocolErrors = [mitsu] { return mitsu->mitsu().protocolErrors(); };
      sheets = [mitsu] { return mitsu->mitsu().sheets().size(); };
      device = mitsu;
    }
    auto printer = std::dynamic_pointer_cast<WENDRO_USBPrinterMitsu1>(attach(device));
    ASSERT_TRUE(printer);
    advance(0.01);
    // As the hot folder writes it.
    auto made = WENDRO_PrintPage::makeNamed(printer->classForPrintPage());
    ASSERT_TRUE(made);
    printer->configurePrintPage(made);
    made->setPrinter(printer);
    made->setPrinterModel(WENDRO_PrinterModelAny);
    made->setInputImages(std::vector<zelo::Url>{image});
    auto page = std::dynamic_pointer_cast<WENDRO_PrintPageMitsu1>(
        WENDRO_PrintPage::printPageWithArchiveData(made->archivedData().value_or(zelo::Data{})));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mediaSize(), c.media);
    EXPECT_EQ(page->multicut(), c.multicut);
    EXPECT_EQ(page->reasonNoPrinterCanEverPrint(), std::nullopt);
    const uint32_t score = printer->printScoreForPage(page);
    EXPECT_EQ(score < 256, c.prints) << score << " " << page->reason().value_or("");
    if (c.prints) {
      // The print data as the service would make it, for the layout the page got.
      auto p = WENDRO_PrintPage::make<DataPage>();
      p->setMediaSize(page->mediaSize());
      p->setMulticut(page->multicut());
      p->setPrinterModel(page->printerModel());
      p->setInputImages(page->inputImages());
      p->setPrinter(printer);
      PageResults results;
      EXPECT_TRUE(output(Attached{nullptr, printer}, p, results));
      EXPECT_TRUE(results.all().empty()) << results.all()[0].error->localizedDescription;
      EXPECT_EQ(sheets(), 1u);
      EXPECT_TRUE(protocolErrors().empty()) << protocolErrors()[0];
    }
    device->unplug();
    settle();
  }
}
