// The printer's page queue with a fake driver on an emulated device: one page at a time, copies with
// and without hardware copies, suspension, abandonment, the result reports; and the job score.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "core/WENDRO_ApplicationServices.h"
#include "core/WENDRO_PrintPage.h"
#include "core/WENDRO_USBPrinter.h"
#include "platform/base/Format.h"
#include "support/WENDRO_Dispatch.h"
#include "tests/core/PrinterFixture.h"
#include "tests/support/LoggedBy.h"

using zelo::Value;
using PagePtr = std::shared_ptr<WENDRO_PrintPage>;

namespace {

constexpr uint16_t kFakeVendor = 0x0F0F;
constexpr uint16_t kFakeProduct = 0x0001;

// A driver whose answers the test sets, and whose page output records what it was given.
class FakeDriver : public WENDRO_USBPrinter {
 public:
  std::string className() const override { return "FakeDriver"; }
  bool isKindOfClass(const std::string& n) const override {
    return n == "FakeDriver" || WENDRO_USBPrinter::isKindOfClass(n);
  }
  WENDRO_SupportedDevices supportedDevicesOfClass() const override { return {{kFakeVendor, {kFakeProduct}}}; }
  bool hasHardwareCopies() const override { return hardwareCopies; }
  bool isAcceptingJobs() const override { return accepting; }
  bool isPrinting() const override { return printing; }
  std::set<uint64_t> compatibleModels() const override { return {45, WENDRO_PrinterModelAny}; }
  int32_t mediaMatchPrintScoreForPage(const PagePtr&) override { return media; }
  std::string makeAndModel() const override { return "Fake F1"; }
  std::string printScoreReasonModelMismatch(const PagePtr& p) override {
    return zelo::Format("No %@ here", p->requiredModel());
  }
  // As the families do: the status poll is installed once the first open succeeded.
  void configureAtStartup() override {
    ++configured;
    if (pollsStatus) setPrinterStatusUpdateBlock([this] { ++polls; });
  }
  static inline std::atomic<bool> pollsStatus{false};  // for the printers made from now
  std::atomic<int> configured{0}, polls{0};

  bool outputPage(const PagePtr& page) override {
    size_t n;
    {
      std::lock_guard g(m);
      n = calls.size();
      calls.push_back(page);
    }
    if (++active > 1) overlapped = true;
    if (holds) gate.wait();
    // As a driver does just before the printer is told to print.
    if (startsWithCount && !pageWillStart(page, *startsWithCount, hardwareCopies ? page->copies() : 1)) {
      --active;
      return false;
    }
    bool ok = n < results.size() ? results[n] : true;
    if (exits.size() > n && exits[n]) ok = exits[n](*this, page);
    else if (!ok && notesFailure) pageFailed(page, -6, "Failed to generate Printable Image");
    --active;
    return ok;
  }

  size_t callCount() {
    std::lock_guard g(m);
    return calls.size();
  }

  std::atomic<bool> hardwareCopies{false}, accepting{true}, printing{false}, holds{false}, notesFailure{false};
  // Per call, where set: the exit the driver takes instead of results.
  std::vector<std::function<bool(FakeDriver&, const PagePtr&)>> exits;
  std::atomic<bool> overlapped{false};
  std::atomic<int> active{0};
  std::atomic<int32_t> media{0};
  std::vector<bool> results;  // per call; true beyond the list
  std::optional<std::optional<int64_t>> startsWithCount;  // set: each output calls pageWillStart with it
  dispatch::Semaphore gate;
  std::mutex m;
  std::vector<PagePtr> calls;
};

struct Report {
  bool printed;
  std::optional<zelo::Error> error;
  WENDRO_PageOutcome outcome = WENDRO_PageOutcome::Failed;
};

struct PageQueue : PrinterFixture {
  std::shared_ptr<FakeDriver> printer;
  std::shared_ptr<emulators::EmulatedPrinter> device;

  void SetUp() override {
    PrinterFixture::SetUp();
    static int serial = 0;
    device = makeDevice(kFakeVendor, kFakeProduct, zelo::Format("FAKE%d", ++serial));
    WENDRO_USBPrinter::printers();  // arms discovery, which drops the unclaimed device
    uint32_t h = testBus()->attach(device);
    settle();
    printer = WENDRO_USBPrinter::makeWithIOKitObject<FakeDriver>(h);
    ASSERT_TRUE(printer);
    settle();
  }
  void TearDown() override {
    FakeDriver::pollsStatus = false;
    for (auto& p : extra) p->prepareForRelease();
    if (printer) {
      printer->gate.signal();
      printer->prepareForRelease();
    }
    settle();
    PrinterFixture::TearDown();
  }

  // Another printer of the driver, on a device of its own made ready by prepare before the printer
  // sees it.
  std::shared_ptr<FakeDriver> another(const std::function<void(emulators::EmulatedPrinter&)>& prepare = {}) {
    static int serial = 0;
    auto d = makeDevice(kFakeVendor, kFakeProduct, zelo::Format("MORE%d", ++serial));
    if (prepare) prepare(*d);
    uint32_t h = testBus()->attach(d);
    settle();
    auto p = WENDRO_USBPrinter::makeWithIOKitObject<FakeDriver>(h);
    extra.push_back(p);
    settle();
    return p;
  }
  std::vector<std::shared_ptr<FakeDriver>> extra;

  PagePtr page(int64_t copies = 1, std::vector<Report>* reports = nullptr, WENDRO_USBPrinterPtr to = nullptr) {
    auto p = WENDRO_PrintPage::make();
    p->setCopies(copies);
    p->setPrinter(to ? to : printer);
    if (reports)
      p->setResultBlock([reports](const WENDRO_PageResult& r) { reports->push_back({r.printed(), r.error, r.outcome}); });
    return p;
  }
  // The dispatcher runs at once and again after its half second.
  void run() {
    settle();
    dispatch::advanceAndSettle(*clock, 0.5);
  }
};

}  // namespace

TEST_F(PageQueue, ALonePageStartsAtOnceAndIsStartedOnce) {
  std::vector<Report> reports;
  auto p = page(1, &reports);
  const zelo::Date start = zelo::Date::now();
  p->print();
  p->print();  // the same page twice is queued once
  EXPECT_EQ(printer->queuePages().size(), 1u);
  settle();
  EXPECT_EQ(printer->callCount(), 1u);  // before the dispatcher's second run
  dispatch::advanceAndSettle(*clock, 0.5);
  EXPECT_EQ(printer->callCount(), 1u);

  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].printed);
  EXPECT_EQ(reports[0].error, std::nullopt);
  EXPECT_TRUE(printer->queuePages().empty());
  EXPECT_EQ(printer->currentPage(), nullptr);
  EXPECT_EQ(p->printer(), nullptr);
  EXPECT_TRUE(p->isPrinting());
  EXPECT_EQ(p->datePrintStart(), start);
  EXPECT_TRUE(p->datePrintComplete());
  EXPECT_EQ(p->propertyForKey("printerSerialNumber"), Value(printer->printerSerialNumber()));
  EXPECT_EQ(printer->lastStartDate(), p->datePrintStart());
  EXPECT_EQ(zelo::Settings::standard().dateForKey(printer->keyLastStartDate()), p->datePrintStart());
  EXPECT_EQ(printer->currentPageCount(), 1);
  EXPECT_EQ(printer->state(), 0);  // opened for the page, closed after it
}

TEST_F(PageQueue, OnePageAtATimeInQueueOrder) {
  printer->holds = true;
  auto a = page(), b = page();
  a->print();
  b->print();
  settle();
  EXPECT_EQ(printer->callCount(), 1u);
  EXPECT_EQ(a->status(), "Printing");
  EXPECT_EQ(a->printerQueuePosition(), 1);
  EXPECT_EQ(b->status(), "waiting \u2026");
  EXPECT_EQ(b->printerQueuePosition(), 2);
  dispatch::advanceAndSettle(*clock, 0.5);
  EXPECT_EQ(printer->callCount(), 1u);
  EXPECT_EQ(a->status(), "Ready to print");  // the second run names the head so, printing or not
  EXPECT_FALSE(b->isPrinting());

  printer->gate.signal();
  run();
  EXPECT_EQ(printer->callCount(), 2u);
  EXPECT_EQ(printer->calls[1], b);
  printer->gate.signal();
  run();
  EXPECT_FALSE(printer->overlapped);
  EXPECT_TRUE(printer->queuePages().empty());
}

TEST_F(PageQueue, CopiesWithAndWithoutHardwareCopies) {
  struct Case {
    bool hardware;
    int64_t copies;
    std::vector<bool> results;
    size_t calls;
    bool printed;
    int64_t copiesAfter;
    int64_t counter;
  } cases[] = {
      // The page prints only when every pass did; a failed pass ends it; the sheets made count.
      {false, 3, {true, false, true}, 2, false, 2, 1},
      {false, 3, {true, true, false}, 3, false, 1, 2},
      {false, 3, {true, true, true}, 3, true, 0, 3},
      {true, 3, {true}, 1, true, 3, 3},                 // the printer makes the copies
      {false, 0, {true}, 1, true, 0, 1},                // no count still prints once
      {false, -4, {true}, 1, true, -4, 1},
  };
  for (const auto& c : cases) {
    printer->hardwareCopies = c.hardware;
    printer->results = c.results;
    printer->calls.clear();
    printer->setObjectForKeyedSubscript(Value(0), WENDRO_PrinterCounterCurrentPage);
    printer->setLastStartDate(std::nullopt);
    zelo::Settings::standard().removeObjectForKey(printer->keyLastStartDate());
    std::vector<Report> reports;
    auto p = page(c.copies, &reports);
    p->print();
    run();
    SCOPED_TRACE(zelo::Format("hardware %d copies %ld", c.hardware, static_cast<long>(c.copies)));
    EXPECT_EQ(printer->callCount(), c.calls);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].printed, c.printed);
    EXPECT_EQ(p->copies(), c.copiesAfter);
    EXPECT_EQ(printer->currentPageCount(), c.counter);
    EXPECT_EQ(p->datePrintStart().has_value(), c.printed);
    EXPECT_EQ(p->datePrintComplete().has_value(), c.printed);
    EXPECT_EQ(printer->lastStartDate().has_value(), c.printed);
    EXPECT_TRUE(printer->queuePages().empty());
    EXPECT_EQ(p->printer(), nullptr);
  }
}

namespace {
// The application's side of a start: records each one, or refuses it.
struct StartRecorder : WENDRO_ApplicationDelegate {
  void printerConfigurationUpdated(const std::shared_ptr<WENDRO_USBPrinter>&) override { ++offers; }
  bool pageWillStart(const WENDRO_PageStart& start, std::string* refusal) override {
    starts.push_back(start);
    if (refuse) *refusal = "the disk is full";
    return !refuse;
  }
  std::vector<WENDRO_PageStart> starts;
  bool refuse = false;
  int offers = 0;
};
}  // namespace

TEST_F(PageQueue, EachStartIsToldWithTheCountAndTheCopiesMadeBeforeIt) {
  auto recorder = std::make_shared<StartRecorder>();
  WENDRO_setApplicationDelegate(recorder);
  printer->startsWithCount = std::optional<int64_t>(40);
  printer->setObjectForKeyedSubscript(Value("Idle"), WENDRO_PrinterStatus);  // seen idle: nothing pending
  printer->setObjectForKeyedSubscript(Value("40"), WENDRO_PrinterMediaQty);
  EXPECT_EQ(printer->printsLeftWhenIdle(), 40);
  std::vector<Report> reports;
  page(3, &reports)->print();
  run();
  ASSERT_EQ(recorder->starts.size(), 3u);
  for (int64_t i = 0; i < 3; ++i) {
    const WENDRO_PageStart& s = recorder->starts[static_cast<size_t>(i)];
    EXPECT_EQ(s.printerSerialNumber, printer->printerSerialNumber());
    EXPECT_EQ(s.printsLeft, 40);
    EXPECT_EQ(s.printsPending, i);  // the printer was not seen idle between the passes
    EXPECT_EQ(s.copies, 1);
    EXPECT_EQ(s.copiesMade, i);
    EXPECT_EQ(s.copiesAsked, 3);
  }
  EXPECT_EQ(printer->printsLeftWhenIdle(), std::nullopt);  // a sheet of ours may be in the printer
  printer->setObjectForKeyedSubscript(Value("37"), WENDRO_PrinterMediaQty);
  EXPECT_EQ(printer->printsLeftWhenIdle(), std::nullopt);  // not counted as idle until it says so
  printer->setObjectForKeyedSubscript(Value("Idle"), WENDRO_PrinterStatus);
  printer->setObjectForKeyedSubscript(Value("37"), WENDRO_PrinterMediaQty);  // the same answer again
  EXPECT_EQ(printer->printsLeftWhenIdle(), 37);
  EXPECT_EQ(printer->printsPending(), 0);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].printed);
  WENDRO_setApplicationDelegate(nullptr);
}

TEST_F(PageQueue, AStartThatCannotBeRecordedLeavesThePageWaitingWithoutAnOutcome) {
  auto recorder = std::make_shared<StartRecorder>();
  recorder->refuse = true;
  WENDRO_setApplicationDelegate(recorder);
  printer->startsWithCount = std::optional<int64_t>(std::nullopt);
  printer->notesFailure = true;  // a driver's generic failure after the refusal does not outweigh it
  printer->results = {false, true, true};
  int offered = 0;
  printer->setConfigurationUpdated([&](const WENDRO_USBPrinterPtr&) { ++offered; });
  std::vector<Report> reports;
  auto p = page(2, &reports);
  p->print();
  run();
  EXPECT_EQ(printer->callCount(), 1u);  // no second pass after a refused start
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(p->startRefusal(printer.get()), "the disk is full");
  EXPECT_FALSE(p->isPrinting());
  EXPECT_EQ(p->status(), "Waiting: the disk is full");
  EXPECT_EQ(p->printer(), nullptr);
  EXPECT_TRUE(printer->queuePages().empty());
  EXPECT_EQ(printer->currentPageCount(), 0);
  // Offered again at once; the application keeps it waiting while it cannot record a start.
  EXPECT_EQ(offered, 1);

  // The refusal held for that try alone: the next one starts afresh and its outcome reaches the job.
  recorder->refuse = false;
  p->setPrinter(printer);
  p->print();
  run();
  EXPECT_EQ(printer->callCount(), 3u);
  EXPECT_EQ(p->startRefusal(printer.get()), std::nullopt);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].printed);

  // Refused, then a try that fails before it reaches its start (a conversion): that failure is the
  // job's outcome, not the old refusal.
  recorder->refuse = true;
  std::vector<Report> later;
  auto q = page(1, &later);
  q->print();
  run();
  EXPECT_TRUE(later.empty());
  printer->startsWithCount.reset();
  printer->results = {false, true, true, false, false};
  q->setPrinter(printer);
  q->print();
  run();
  EXPECT_EQ(printer->callCount(), 5u);
  EXPECT_EQ(q->startRefusal(printer.get()), std::nullopt);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].outcome, WENDRO_PageOutcome::Failed);
  EXPECT_EQ(q->status(), "Error Printing");
  WENDRO_setApplicationDelegate(nullptr);
}

TEST_F(PageQueue, EachExitOfADriverBecomesOneOutcomeReportedOnce) {
  using O = WENDRO_PageOutcome;
  using Exit = std::function<bool(FakeDriver&, const PagePtr&)>;
  struct Case {
    const char* name;
    Exit exit;
    std::optional<O> reported;  // none: no report, the page waits
    int64_t code;
    const char* status;
  } cases[] = {
      {"confirmed", [](FakeDriver&, const PagePtr&) { return true; }, O::Printed, 0, "Printing"},
      {"not sent", [](FakeDriver& d, const PagePtr& p) { return d.pageNotSent(p, "The printer was removed"); },
       std::nullopt, 0, "Waiting: The printer was removed"},
      {"refused", [](FakeDriver& d, const PagePtr& p) { return d.pageFailed(p, -10, "Paper End"); }, O::Failed, -10,
       "Error Printing"},
      {"unknown", [](FakeDriver& d, const PagePtr& p) { return d.pageMayHavePrinted(p, -7, "gone after START"); },
       O::MayHavePrinted, -7, "Error Printing"},
      {"false without a note", [](FakeDriver&, const PagePtr&) { return false; }, O::Failed, -1, "Error Printing"},
      // A note outweighs a driver's true, and the first note of a try stands.
      {"noted then true", [](FakeDriver& d, const PagePtr& p) { d.pageNotSent(p, "short roll"); return true; },
       std::nullopt, 0, "Waiting: short roll"},
      {"two notes", [](FakeDriver& d, const PagePtr& p) { d.pageNotSent(p, "first"); return d.pageFailed(p, -8, "second"); },
       std::nullopt, 0, "Waiting: first"},
  };
  int offered = 0;
  printer->setConfigurationUpdated([&](const WENDRO_USBPrinterPtr&) { ++offered; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    printer->calls.clear();
    printer->exits = {c.exit};
    offered = 0;
    std::vector<Report> reports;
    auto p = page(1, &reports);
    p->print();
    run();
    ASSERT_EQ(printer->callCount(), 1u);
    ASSERT_EQ(reports.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(reports[0].outcome, *c.reported);
      EXPECT_EQ(reports[0].printed, *c.reported == O::Printed);
      EXPECT_EQ(reports[0].error ? reports[0].error->code : 0, c.code);
    }
    EXPECT_EQ(p->status(), c.status);
    EXPECT_EQ(p->isPrinting(), c.reported == O::Printed);
    EXPECT_EQ(p->printer(), nullptr);
    EXPECT_TRUE(printer->queuePages().empty());
    // A page given back is offered again at once, to every printer.
    EXPECT_EQ(offered, c.reported ? 0 : 1);
  }
}

TEST_F(PageQueue, AFailureMetBeforeTheStartOfAPageTakenFromThePrinterIsNotItsOutcome) {
  // Its printer left while it waited: the application offered it elsewhere, where it prints.
  auto other = WENDRO_USBPrinter::makeWithIOKitObject<FakeDriver>(0);
  printer->exits = {[&](FakeDriver& d, const PagePtr& p) {
    WENDRO_Dispatch::performSyncOnMainQueue([&] { p->setPrinter(other); });
    EXPECT_FALSE(d.pageWillStart(p, std::nullopt, 1));  // never started here once taken
    return d.pageFailed(p, -5, "Unsupported multicut size");
  }};
  std::vector<Report> reports;
  auto p = page(1, &reports);
  p->print();
  run();
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(p->printer(), other);  // the printer that left leaves it where it is
  EXPECT_FALSE(p->startMayHaveBeenSent());
}

TEST_F(PageQueue, AnInterfaceOpenBeforeThePageStaysOpen) {
  IOReturn r = kIOReturnError;
  onIOQueue(printer, [&] { r = printer->openInterface(); });
  ASSERT_EQ(r, kIOReturnSuccess);
  page()->print();
  run();
  EXPECT_EQ(printer->callCount(), 1u);
  EXPECT_EQ(printer->state(), 1);
}

TEST_F(PageQueue, APageThatCannotOpenItsPrinterWaitsAgainAndLeavesTheQueue) {
  auto bare = WENDRO_USBPrinter::makeWithIOKitObject<FakeDriver>(0);  // no interface to open
  bare->setObjectForKeyedSubscript(Value("BARE1"), WENDRO_PrinterSerialNumber);
  int offeredAgain = 0;
  bare->setConfigurationUpdated([&](const WENDRO_USBPrinterPtr&) { ++offeredAgain; });
  std::vector<Report> reports;
  auto p = page(1, &reports, bare);
  p->print();
  run();
  EXPECT_EQ(bare->callCount(), 0u);
  EXPECT_TRUE(reports.empty());  // nothing was sent: no outcome
  EXPECT_EQ(offeredAgain, 1);
  EXPECT_FALSE(p->isPrinting());
  EXPECT_EQ(p->status(), "Waiting: the printer did not open (kIOReturnNoDevice)");
  EXPECT_EQ(p->printer(), nullptr);
  EXPECT_TRUE(bare->queuePages().empty());
  EXPECT_EQ(bare->currentPage(), nullptr);

  // It can be offered to a printer that can print it.
  p->setPrinter(printer);
  p->print();
  run();
  EXPECT_EQ(printer->callCount(), 1u);
}

TEST_F(PageQueue, APrinterThatCannotOpenTakesNoPageUntilAnOpenSucceedsAgain) {
  int offered = 0;
  printer->setConfigurationUpdated([&](const WENDRO_USBPrinterPtr&) { ++offered; });
  printer->setPrinterStatus("Idle");
  printer->setObjectForKeyedSubscript(Value("10"), WENDRO_PrinterMediaQty);
  device->failClaims(kIOReturnNotResponding);
  std::vector<Report> reports;
  auto p = page(1, &reports);
  p->print();
  for (int i = 0; i < 8; ++i) run();  // through the open loop's pauses
  EXPECT_EQ(printer->callCount(), 0u);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(p->printer(), nullptr);
  const std::string failure = "Cannot open the printer (kIOReturnNotResponding)";
  EXPECT_EQ(printer->openFailure(), failure);
  EXPECT_EQ(printer->printerStatus(), failure);  // what the operator sees
  EXPECT_GE(offered, 1);
  auto other = page();
  other->setPrinterModel(WENDRO_PrinterModelAny);
  EXPECT_EQ(printer->printScoreForPage(other), WENDRO_USBPrinter::kCannotPrintScore);
  EXPECT_EQ(other->reason(), "Printer Error:" + failure);

  // The claim works again: the next open takes it back into service.
  device->failClaims(kIOReturnSuccess, 0);
  const int before = offered;
  p->setPrinter(printer);
  p->print();
  run();
  EXPECT_EQ(printer->callCount(), 1u);
  EXPECT_EQ(printer->openFailure(), std::nullopt);
  EXPECT_EQ(printer->printerStatus(), "Idle");
  EXPECT_GT(offered, before) << "the waiting pages are offered again";
  EXPECT_EQ(printer->printScoreForPage(other), 0u);
}

// A printer that did not open at plug-in is opened again on its own, without a replug or any other
// event: once it opens, its status poll starts and it is scored by its state.
TEST_F(PageQueue, APrinterThatDidNotOpenAtPlugInOpensByItselfLater) {
  struct Case {
    const char* what;
    std::function<void(emulators::EmulatedPrinter&)> fault;
    std::string failure;  // what the printer reads meanwhile
    double opensBy;       // seconds of the clock
  } cases[] = {
      // The test open and the five attempts of the first open.
      {"a glitch at plug-in", [](auto& d) { d.failClaims(kIOReturnNotResponding, 6); },
       "Cannot open the printer (kIOReturnNotResponding)", 10},
      {"held by another program for 20 s", [](auto& d) { d.holdByOtherApplicationFor(20); },
       WENDRO_USBPrinter::kInUseByAnotherProgram, 30},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDriver::pollsStatus = true;
    auto p = another(c.fault);
    int offered = 0;
    p->setConfigurationUpdated([&](const WENDRO_USBPrinterPtr&) { ++offered; });
    auto probe = page();
    probe->setPrinterModel(WENDRO_PrinterModelAny);
    // Through the first open's pauses, or into its waits (a step ends one pause at most).
    for (int i = 0; i < 6; ++i) dispatch::advanceAndSettle(*clock, 0.5);
    EXPECT_EQ(p->configured, 0);
    EXPECT_EQ(p->openFailure(), c.failure);
    EXPECT_EQ(p->printerStatus(), c.failure);
    p->setObjectForKeyedSubscript(Value("10"), WENDRO_PrinterMediaQty);
    // Never opened, it has read no media: the page reads what stands first in its way, not the media.
    p->media = 256;
    EXPECT_EQ(p->printScoreForPage(probe), WENDRO_USBPrinter::kCannotPrintScore);
    probe->setReason(std::string("No printer with this media"));  // what an earlier printer said
    EXPECT_EQ(p->printScoreForPage(probe), WENDRO_USBPrinter::kCannotPrintScore);
    EXPECT_EQ(probe->reason(), "Printer Error:" + c.failure);
    p->media = 0;
    for (double t = 3; t < c.opensBy && p->configured == 0; t += 0.5) dispatch::advanceAndSettle(*clock, 0.5);
    EXPECT_EQ(p->configured, 1);
    EXPECT_GE(p->polls, 1) << "its status poll runs";
    EXPECT_EQ(p->openFailure(), std::nullopt);
    EXPECT_EQ(offered, 1) << "the waiting pages are offered to it";
    p->setPrinterStatus("Idle");
    EXPECT_EQ(p->printScoreForPage(probe), 0u);
    const int polls = p->polls;
    dispatch::advanceAndSettle(*clock, 10.0);
    EXPECT_GE(p->polls, polls + 2);
    EXPECT_EQ(p->configured, 1) << "configured once";
  }
}

// Another program holds the interface of a printer that has a page: after one round of waits the page
// goes back, untouched, and the printer takes none until its claim succeeds; the condition is told once
// when it begins and once when it ends, whatever the retries.
TEST_F(PageQueue, APrinterHeldByAnotherProgramGivesItsPageBackAndComesBackWhenReleased) {
  FakeDriver::pollsStatus = true;
  auto held = another();
  auto free = another();
  int offered = 0;
  held->setConfigurationUpdated([&](const WENDRO_USBPrinterPtr&) { ++offered; });
  for (auto& printer : {held, free}) {
    printer->setPrinterStatus("Idle");
    printer->setObjectForKeyedSubscript(Value("10"), WENDRO_PrinterMediaQty);
  }
  auto device = testBus()->deviceForHandle(held->iokitObject());
  device->setHeldByOtherApplication(true, false);  // as on Linux: nobody is told
  std::vector<Report> reports;
  auto p = page(1, &reports, held);
  p->setPrinterModel(WENDRO_PrinterModelAny);
  const std::string said = loggedBy([&] {
    p->print();
    settle();
    EXPECT_TRUE(p->isPrinting());
    double waited = 0;
    for (; waited < 30 && p->printer(); waited += 0.5) dispatch::advanceAndSettle(*clock, 0.5);
    EXPECT_EQ(p->printer(), nullptr) << "given back";
    EXPECT_GE(waited, 15.0) << "after one round of waits, not at the first refusal";
    EXPECT_LE(waited, 17.0);
    EXPECT_TRUE(reports.empty()) << "nothing was sent: no outcome";
    EXPECT_FALSE(p->isPrinting());
    EXPECT_EQ(held->callCount(), 0u);
    EXPECT_GE(offered, 1);
    EXPECT_FALSE(held->waitingForInterface());
    EXPECT_EQ(held->printerStatus(), WENDRO_USBPrinter::kInUseByAnotherProgram);
    // Its "Idle" from before wins no tie: it cannot take the page, the free printer beside it can.
    EXPECT_EQ(held->printScoreForPage(p), WENDRO_USBPrinter::kCannotPrintScore);
    EXPECT_EQ(p->reason(), std::string("Printer Error:") + WENDRO_USBPrinter::kInUseByAnotherProgram);
    EXPECT_EQ(free->printScoreForPage(p), 0u);
    p->setPrinter(free);
    p->print();
    run();
    EXPECT_EQ(free->callCount(), 1u);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].printed);

    // A minute of retries: each poll tries the claim once and keeps nobody waiting.
    const int polls = held->polls;
    std::atomic<bool> ran{false};
    dispatch::advanceAndSettle(*clock, 60.0);
    held->queuePrinterIO()->async([&] { ran = true; });
    dispatch::advanceAndSettle(*clock, 0.1);
    EXPECT_TRUE(ran) << "the I/O queue is not held by a wait";
    EXPECT_EQ(held->polls, polls) << "no poll while the claim is held";
    EXPECT_EQ(held->printScoreForPage(page()), WENDRO_USBPrinter::kCannotPrintScore);

    // Released, unannounced: the next poll's claim succeeds and the printer is back.
    const int before = offered;
    device->setHeldByOtherApplication(false, false);
    dispatch::advanceAndSettle(*clock, 5.0);
    EXPECT_EQ(held->openFailure(), std::nullopt);
    EXPECT_EQ(held->printerStatus(), "Idle");
    EXPECT_GT(held->polls, polls);
    EXPECT_EQ(offered, before + 1) << "the waiting pages are offered again";
    auto next = page();
    next->setPrinterModel(WENDRO_PrinterModelAny);
    EXPECT_EQ(held->printScoreForPage(next), 0u);
  });
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = said.find(what); at != std::string::npos; at = said.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(std::string(": ") + WENDRO_USBPrinter::kInUseByAnotherProgram + ":"), 1u) << said;
  EXPECT_EQ(count("the printer opens again"), 1u) << said;
}

// The tie-break reads the last start of a printer the program has not seen print since it started.
TEST_F(PageQueue, TheLastStartIsReadBackByAFreshPrinterObjectOfTheSameSerial) {
  printer->setObjectForKeyedSubscript(Value("LASTSTART1"), WENDRO_PrinterSerialNumber);
  EXPECT_EQ(printer->lastStartDate(), std::nullopt);
  auto p = page();
  p->print();
  run();
  ASSERT_EQ(printer->callCount(), 1u);
  auto started = printer->lastStartDate();
  ASSERT_TRUE(started);
  EXPECT_EQ(p->propertyForKey("datePrintStart"), Value(*started));

  auto again = WENDRO_USBPrinter::makeWithIOKitObject<FakeDriver>(0);  // as after a restart
  again->setObjectForKeyedSubscript(Value("LASTSTART1"), WENDRO_PrinterSerialNumber);
  EXPECT_EQ(again->lastStartDate(), started);
  auto other = WENDRO_USBPrinter::makeWithIOKitObject<FakeDriver>(0);
  other->setObjectForKeyedSubscript(Value("LASTSTART2"), WENDRO_PrinterSerialNumber);
  EXPECT_EQ(other->lastStartDate(), std::nullopt);
}

TEST_F(PageQueue, APageOfAnotherPrinterIsNotPrintedAndDoesNotBlockTheQueue) {
  auto other = WENDRO_USBPrinter::makeWithIOKitObject<FakeDriver>(0);
  auto foreign = page(1, nullptr, other);
  auto mine = page();
  printer->printPage(foreign);
  printer->printPage(mine);
  run();
  EXPECT_EQ(foreign->reason(), "Incorrect printer (somehow)");
  EXPECT_EQ(foreign->printer(), other);
  ASSERT_EQ(printer->callCount(), 1u);
  EXPECT_EQ(printer->calls[0], mine);
  EXPECT_TRUE(printer->queuePages().empty());
}

TEST_F(PageQueue, SuspensionDropsWaitingPagesAndResumingOffersThemAgainAndStartsTheCurrentOne) {
  // The application's part: every page without a printer is offered again to this printer.
  std::vector<PagePtr> live;
  int offered = 0;
  printer->setConfigurationUpdated([&](const WENDRO_USBPrinterPtr& p) {
    ++offered;
    for (auto& page : live)
      if (!page->printer()) {
        page->setPrinter(p);
        page->print();
      }
  });
  printer->holds = true;
  std::vector<Report> reports;
  auto a = page(1, &reports), b = page(1, &reports), c = page(1, &reports);
  live = {a, b, c};
  for (auto& p : live) p->print();
  run();
  ASSERT_TRUE(a->isPrinting());

  printer->setSuspended(true);
  EXPECT_EQ(printer->queuePages(), std::vector<PagePtr>{a});
  for (auto& p : {b, c}) {
    EXPECT_EQ(p->printer(), nullptr);
    EXPECT_EQ(p->status(), "");
  }
  // Play while the page still prints: the dropped pages are offered again and print after it.
  printer->setSuspended(false);
  EXPECT_EQ(offered, 1);
  run();
  EXPECT_EQ(printer->queuePages(), (std::vector<PagePtr>{a, b, c}));
  for (int i = 0; i < 3; ++i) {
    printer->gate.signal();
    run();
  }
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(printer->calls, (std::vector<PagePtr>{a, b, c}));

  // Queued while paused: the head waits as the current page and starts on resumption.
  printer->setSuspended(true);
  auto d = page();
  d->print();
  run();
  EXPECT_EQ(d->status(), "Ready to print (printer paused)");
  EXPECT_EQ(printer->callCount(), 3u);
  printer->setSuspended(false);
  EXPECT_EQ(offered, 2);
  printer->gate.signal();
  run();
  EXPECT_EQ(printer->callCount(), 4u);
}

// A dispatcher run that waits for the main queue while the printing page ends reads the queue after
// the page is no longer current but may still be queued: the ended page must not become current
// again, or the printer starts nothing more.
TEST_F(PageQueue, ARunWaitingAsThePageEndsStillStartsTheNext) {
  std::vector<Report> reports;
  printer->holds = true;
  printer->results = {false};  // a failed page: nothing else waits for the main queue on its way out
  auto a = page(1, &reports), b = page(1, &reports);
  a->print();
  b->print();
  settle();
  ASSERT_EQ(printer->callCount(), 1u);
  auto main = dispatch::Queue::main();
  auto mainHolds = [&](size_t n) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (main->pending() < n && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    return main->pending() == n;
  };
  // The main queue is not run: the dispatcher's second run waits for it, then the page's end behind it.
  clock->advance(dispatch::secondsToDuration(0.5));
  ASSERT_TRUE(mainHolds(1));
  printer->holds = false;
  printer->gate.signal();
  ASSERT_TRUE(mainHolds(2));
  run();
  run();
  ASSERT_EQ(printer->callCount(), 2u);
  EXPECT_EQ(printer->calls[1], b);
  EXPECT_EQ(reports.size(), 2u);
  EXPECT_TRUE(printer->queuePages().empty());
  EXPECT_EQ(printer->currentPage(), nullptr);
}

TEST_F(PageQueue, AbandoningOnePageStartsTheNext) {
  printer->holds = true;
  auto a = page(), b = page(), c = page();
  for (auto& p : {a, b, c}) p->print();
  run();
  printer->abandonPage(b);
  EXPECT_EQ(b->printer(), nullptr);
  EXPECT_EQ(printer->queuePages(), (std::vector<PagePtr>{a, c}));
  // A printing page leaves the queue too; its printing goes on.
  printer->abandonPage(a);
  EXPECT_EQ(printer->queuePages(), std::vector<PagePtr>{c});
  printer->gate.signal();
  run();
  ASSERT_EQ(printer->callCount(), 2u);
  EXPECT_EQ(printer->calls[1], c);
}

// Abandoned here and started by another printer just as this printer made it its current page (here
// from its status's observer): this printer lets it go and starts its next page.
TEST_F(PageQueue, APageTakenByAnotherPrinterAsItBecomesCurrentDoesNotHoldThisPrinter) {
  auto other = another();
  auto a = page(), b = page();
  bool taken = false;
  auto token = zelo::observe(*a, "status", [&](const zelo::Change& c) {
    if (c.isPrior || taken || a->status() != std::optional<std::string>("Ready to print")) return;
    taken = true;
    printer->abandonPage(a);
    a->setPrinter(other);
    a->setIsPrinting(true);
  });
  a->print();
  run();
  ASSERT_TRUE(taken);
  b->print();
  run();
  ASSERT_EQ(printer->callCount(), 1u);
  EXPECT_EQ(printer->calls[0], b);
  EXPECT_EQ(printer->currentPage(), nullptr);
  EXPECT_EQ(a->printer(), other);
}

TEST_F(PageQueue, CommandRepliesGoToTheirQueue) {
  std::vector<std::string> order;  // on the I/O queue only
  std::atomic<bool> onMain{false};
  onIOQueue(printer, [&] {
    printer->sendPrinterCommand([&] { order.push_back("command"); }, printer->queuePrinterIO(),
                                [&](const std::optional<zelo::Data>& r) { order.push_back(r ? "reply" : "no reply"); });
    order.push_back("returned");
    printer->sendPrinterCommand([&] { order.push_back("command"); }, nullptr,
                                [&](const std::optional<zelo::Data>&) { onMain = WENDRO_Dispatch::isMainQueue(); });
  });
  settle();
  EXPECT_THAT(order, ::testing::ElementsAre("command", "no reply", "returned", "command"));
  EXPECT_TRUE(onMain);
}

TEST_F(PageQueue, APageWhosePrinterHasGoneIsNotPrinted) {
  auto gone = WENDRO_USBPrinter::makeWithIOKitObject<FakeDriver>(0);
  auto p = page(1, nullptr, gone);
  gone.reset();
  EXPECT_EQ(p->printer(), nullptr);
  p->print();
  settle();
  EXPECT_EQ(p->printerQueuePosition(), std::nullopt);
}

// ---------------------------------------------------------------------------------------------------
// Scoring

namespace {
class OtherPage : public WENDRO_PrintPage {
 public:
  std::string archiveClassName() const override { return "OtherPage"; }
};
}  // namespace

using JobScore = PrinterFixture;

TEST_F(JobScore, ScoresAndReasons) {
  zelo::Settings::standard().setValue(Value(Value::Dict{{"Counter", "S1"}}), kMapLabelToSerialNumber);
  struct Case {
    const char* what;
    std::function<void(FakeDriver&, WENDRO_PrintPage&)> set;
    int queued;
    uint32_t score;
    std::optional<std::string> reason;
  } cases[] = {
      {"idle, ideal media", [](FakeDriver&, WENDRO_PrintPage&) {}, 0, 0, std::nullopt},
      {"idle with a queue", [](FakeDriver&, WENDRO_PrintPage&) {}, 2, 0, std::nullopt},
      {"printing, acceptable media, two queued", [](FakeDriver& d, WENDRO_PrintPage&) { d.printing = true; d.media = 128; },
       2, 131, std::nullopt},
      {"suspended, one queued", [](FakeDriver& d, WENDRO_PrintPage&) { d.setSuspended(true); d.media = 128; }, 1, 130,
       "Printer is suspended"},
      {"not accepting", [](FakeDriver& d, WENDRO_PrintPage&) { d.accepting = false; }, 1, 257,
       "Printer Error:Cover Open"},
      {"no media", [](FakeDriver& d, WENDRO_PrintPage&) { d.media = 256; }, 1, 256, std::nullopt},
      {"too few prints", [](FakeDriver&, WENDRO_PrintPage& p) { p.setCopies(11); }, 0, 256,
       "No Printer with Enough Media for 11 copies"},
      {"copies equal to the prints left", [](FakeDriver&, WENDRO_PrintPage& p) { p.setCopies(10); }, 0, 0,
       std::nullopt},
      {"label of this printer", [](FakeDriver&, WENDRO_PrintPage& p) { p.setDestinationLabel(std::string("Counter")); },
       0, 0, std::nullopt},
      {"label of no printer", [](FakeDriver&, WENDRO_PrintPage& p) { p.setDestinationLabel(std::string("Lab")); }, 0,
       256, "No printer available for destination \"Lab\""},
      {"required model matches", [](FakeDriver&, WENDRO_PrintPage& p) { p.setRequiredModel(std::string("Fake F1")); }, 0,
       0, std::nullopt},
      {"required model differs",
       [](FakeDriver&, WENDRO_PrintPage& p) {
         p.setRequiredModel(std::string("Fake F2"));
         p.setPrinterModel(99);  // not looked at when a model is required
       },
       0, 256, "No Fake F2 here"},
      {"incompatible code", [](FakeDriver&, WENDRO_PrintPage& p) { p.setPrinterModel(46); }, 0, 256,
       "No compatible printer available"},
      {"any model", [](FakeDriver&, WENDRO_PrintPage& p) { p.setPrinterModel(WENDRO_PrinterModelAny); }, 0, 0,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = WENDRO_USBPrinter::makeWithIOKitObject<FakeDriver>(0);
    d->setObjectForKeyedSubscript(Value("S1"), WENDRO_PrinterSerialNumber);
    d->setObjectForKeyedSubscript(Value("10"), WENDRO_PrinterMediaQty);
    d->setObjectForKeyedSubscript(Value("Cover Open"), WENDRO_PrinterStatus);
    auto p = WENDRO_PrintPage::make();
    p->setPrinterModel(45);
    c.set(*d, *p);
    // Queued pages that the dispatcher has not seen yet (the main queue is not run here).
    for (int i = 0; i < c.queued; ++i) d->printPage(WENDRO_PrintPage::make());
    EXPECT_EQ(d->printScoreForPage(p), c.score);
    EXPECT_EQ(p->reason(), c.reason);
    d->setSuspended(false);
    d->abandonQueuedPages();
  }
  // A labelled page and a printer to which no label is mapped at all.
  auto unmapped = WENDRO_USBPrinter::makeWithIOKitObject<FakeDriver>(0);
  unmapped->setObjectForKeyedSubscript(Value("S2"), WENDRO_PrinterSerialNumber);
  unmapped->setObjectForKeyedSubscript(Value("10"), WENDRO_PrinterMediaQty);
  ASSERT_TRUE(unmapped->destinationLabels().empty());
  auto labelled = WENDRO_PrintPage::make();
  labelled->setPrinterModel(45);
  labelled->setDestinationLabel(std::string("Counter"));
  EXPECT_EQ(unmapped->printScoreForPage(labelled), 256u);
  EXPECT_EQ(labelled->reason(), "No printer available for destination \"Counter\"");
  // A page of another class: refused without a reason.
  auto d = WENDRO_USBPrinter::makeWithIOKitObject<FakeDriver>(0);
  auto other = WENDRO_PrintPage::make<OtherPage>();
  EXPECT_EQ(d->printScoreForPage(other), 256u);
  EXPECT_EQ(other->reason(), std::nullopt);
  // The base printer accepts nothing.
  auto base = WENDRO_USBPrinter::makeWithIOKitObject<WENDRO_USBPrinter>(0);
  auto p = WENDRO_PrintPage::make();
  p->setPrinterModel(WENDRO_PrinterModelAny);
  EXPECT_GE(base->printScoreForPage(p), 256u);
  settle();
}
