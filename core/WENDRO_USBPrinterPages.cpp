// The printing side of the printer: its page queue, the dispatcher that starts the first queued page,
// the printing of one page through the driver's outputPage, suspension and abandonment, and the score
// by which the application chooses a printer for a page.
#include <algorithm>
#include <charconv>

#include "core/WENDRO_ApplicationServices.h"
#include "core/WENDRO_PrintPage.h"
#include "core/WENDRO_USBPrinter.h"
#include "platform/base/Format.h"
#include "platform/settings/Settings.h"
#include "support/Logger.h"
#include "support/WENDRO_Dispatch.h"

using zelo::Format;
using zelo::Value;

namespace {
constexpr double kDispatchCoalescing = 0.5;
constexpr uint32_t kCannotPrint = 256;
constexpr uint32_t kSuspendedScore = 129;

bool missingPage(const WENDRO_USBPrinter::PagePtr& page, const char* method) {
  if (page) return false;
  Logger::setError(Format("failed to pass a vaild page to %s", method));
  return true;
}
}  // namespace

// ---------------------------------------------------------------------------------------------------
// The queue

std::vector<WENDRO_USBPrinter::PagePtr> WENDRO_USBPrinter::queuePages() const {
  std::lock_guard g(mutex_);
  return queuePages_;
}

WENDRO_USBPrinter::PagePtr WENDRO_USBPrinter::currentPage() const {
  std::lock_guard g(mutex_);
  return currentPage_;
}

void WENDRO_USBPrinter::setCurrentPage(PagePtr page) {
  std::lock_guard g(mutex_);
  currentPage_ = std::move(page);
}

void WENDRO_USBPrinter::printPage(const PagePtr& page) {
  if (missingPage(page, "-[WENDRO_USBPrinter printPage:]")) return;
  WENDRO_Dispatch::performSyncOnMainQueue([&] {
    auto q = queuePages();
    if (std::find(q.begin(), q.end(), page) != q.end()) return;
    willChangeValueForKey("queuePages");
    {
      std::lock_guard g(mutex_);
      if (std::find(queuePages_.begin(), queuePages_.end(), page) == queuePages_.end()) queuePages_.push_back(page);
    }
    didChangeValueForKey("queuePages");
  });
  std::weak_ptr<WENDRO_USBPrinter> weak = weak_from_this();
  WENDRO_Dispatch::performAsyncOnMainQueue([weak] {
    if (auto self = weak.lock()) self->didObserveChangeToQueuePages(std::nullopt);
  });
}

bool WENDRO_USBPrinter::removeFromQueue(const PagePtr& page) {
  bool removed = false;
  WENDRO_Dispatch::performSyncOnMainQueue([&] {
    auto q = queuePages();
    if (std::find(q.begin(), q.end(), page) == q.end()) return;
    willChangeValueForKey("queuePages");
    {
      std::lock_guard g(mutex_);
      auto it = std::find(queuePages_.begin(), queuePages_.end(), page);
      if (it != queuePages_.end()) {
        queuePages_.erase(it);
        removed = true;
      }
    }
    didChangeValueForKey("queuePages");
  });
  return removed;
}

// ---------------------------------------------------------------------------------------------------
// The dispatcher

void WENDRO_USBPrinter::didObserveChangeToQueuePages(const std::optional<std::string>& change) {
  std::weak_ptr<WENDRO_USBPrinter> weak = weak_from_this();
  WENDRO_Coalesce::runOnceForKeyBeforeAndAfter(printerSerialNumber(), WENDRO_Dispatch::dispatchQueueGlobal(),
                                               kDispatchCoalescing, [weak, change] {
    Logger::setVerbose(Format("%s:%@", "-[WENDRO_USBPrinter didObserveChangeToQueuePages:]", change));
    auto self = weak.lock();
    if (!self) {
      Logger::setError("Error: we have a null reference to self");
      return;
    }
    // The queue changes on the main queue only, so it is read there, with the current page.
    PagePtr start;
    bool starts = false;
    WENDRO_Dispatch::performSyncOnMainQueue([&] {
      auto queue = self->queuePages();
      {
        std::lock_guard g(self->mutex_);
        if (!self->currentPage_) self->currentPage_ = queue.empty() ? nullptr : queue.front();
        start = self->currentPage_;
      }
      // Decided at once, with the page as it is now: decided later, a page abandoned meanwhile and
      // started by another printer (its status's observers may do so) would stay this printer's current
      // page, and it would start nothing more. Asked to start, the page is taken or let go.
      starts = start && !start->isPrinting();
      bool paused = self->suspended();
      for (size_t i = 0; i < queue.size(); ++i) {
        queue[i]->setPrinterQueuePosition(static_cast<int64_t>(i + 1));
        queue[i]->setStatus(i == 0 ? Format("Ready to print%s", paused ? " (printer paused)" : "")
                                   : std::string("waiting \u2026"));
      }
    });
    if (starts) self->outputPageInternal(start);
  });
}

void WENDRO_USBPrinter::outputPageInternal(const PagePtr& page) {
  if (missingPage(page, "-[WENDRO_USBPrinter outputPageInternal:]")) return;
  if (suspended()) return;
  auto self = shared_from_this();
  bool mine = false, wasPrinting = false;
  WENDRO_Dispatch::performSyncOnMainQueue([&] {
    if (page->printer() == self) {
      mine = true;
      wasPrinting = page->isPrinting();
      page->setIsPrinting(true);
      page->setStatus("Printing");
    } else {
      page->setReason("Incorrect printer (somehow)");
      self->setCurrentPage(nullptr);
    }
  });
  if (!mine) {
    // A page that belongs elsewhere would otherwise stay at the head of this queue and block it.
    removeFromQueue(page);
    didObserveChangeToQueuePages(std::nullopt);
    return;
  }
  if (wasPrinting) return;
  const int32_t S = state();
  openInterface([self, page, S](IOReturn opened) { self->printingStep(page, S, opened); });
}

void WENDRO_USBPrinter::printingStep(const PagePtr& page, int32_t stateBefore, IOReturn opened) {
  if (opened != kIOReturnSuccess) {
    deliverOutcome(page, WENDRO_PageResult::make(WENDRO_PageOutcome::NotSent,
                                                 zelo::Error(className(), opened, Format("the printer did not open (%s)",
                                                                                         strForIOReturn(opened)))));
    finishPage(page, false);
    if (auto b = configurationUpdated()) b(shared_from_this());
    return;
  }

  const zelo::Date start = zelo::Date::now();
  const bool hardwareCopies = hasHardwareCopies();
  // A count below one still prints once rather than never or without end.
  const int64_t asked = std::max<int64_t>(1, page->copies());
  const int64_t passes = hardwareCopies ? 1 : asked;
  // The page has printed only when every pass did: a pass that does not print ends the page, so that
  // a printer in trouble makes no more sheets of it.
  WENDRO_PageResult result = WENDRO_PageResult::make(WENDRO_PageOutcome::Printed);
  int64_t printed = 0;
  for (int64_t i = 0; i < passes && result.printed(); ++i) {
    {
      std::lock_guard g(mutex_);
      passCopiesMade_ = printed;
      passCopiesAsked_ = passes;
    }
    // What an earlier try noted (a refused start, a printer given up) holds for that try alone.
    page->beginTry(this);
    result = outcomeOfTry(page, outputPage(page));
    if (!result.printed()) break;
    ++printed;
    if (!hardwareCopies && page->copies() > 0) page->setCopies(page->copies() - 1);
  }
  const bool outcome = result.printed();
  // With hardware copies the driver may have asked fewer of the printer than the page did.
  const int64_t made = hardwareCopies ? (outcome ? std::max<int64_t>(1, page->copies()) : 0) : printed;
  if (passes > 1 || !outcome)
    Logger::setError(Format("%@: %@ %s: %ld of %ld copies printed", debugDescription(), page,
                            outcome                                               ? "printed"
                            : result.outcome == WENDRO_PageOutcome::NotSent        ? "not sent"
                            : result.outcome == WENDRO_PageOutcome::MayHavePrinted ? "may have printed"
                                                                                   : "failed",
                            static_cast<long>(made), static_cast<long>(hardwareCopies ? asked : passes)));
  if (outcome) {
    setLastStartDate(start);
    page->setPropertyForKey(Value(start), "datePrintStart");
    page->setPropertyForKey(Value(zelo::Date::now()), "datePrintComplete");
    page->setPropertyForKey(Value(printerSerialNumber()), "printerSerialNumber");
    zelo::Settings::standard().setValue(Value(start), keyLastStartDate());
  }
  // The sheets made count, whatever became of the page.
  if (made > 0) incrementPageCount(made);
  const bool waits = !deliverOutcome(page, result);
  if (stateBefore != 1) closeInterface(nullptr);
  finishPage(page, outcome);
  // Given back before anything printable went out: offered at once to every printer, this one too.
  if (waits)
    if (auto b = configurationUpdated()) b(shared_from_this());
}

// The one place where the outcome of a try becomes what happens to the page and its job.
bool WENDRO_USBPrinter::deliverOutcome(const PagePtr& page, const WENDRO_PageResult& result) {
  const std::string why = result.error ? result.error->localizedDescription : std::string();
  auto self = shared_from_this();
  bool reported = false;
  WENDRO_Dispatch::performSyncOnMainQueue([&] {
    // A page given to another printer before its start here (its printer left) is that printer's now:
    // a failure met here before the start is no longer its outcome, nor is what it shows ours.
    const bool elsewhere = page->printer() && page->printer() != self;
    reported = result.outcome != WENDRO_PageOutcome::NotSent && !(elsewhere && result.outcome == WENDRO_PageOutcome::Failed);
    // Still marked as printing until it has left the queue (finishPage): a dispatcher run meanwhile
    // would start it again.
    if (elsewhere || result.printed()) return;
    page->setStatus(reported ? std::string("Error Printing") : Format("Waiting: %@", why));
  });
  if (!reported) {
    Logger::setError(Format("%@: %@ goes back to waiting, nothing printable was sent: %@", debugDescription(), page, why));
    return false;
  }
  if (auto block = page->resultBlock()) block(result);
  return true;
}

WENDRO_PageResult WENDRO_USBPrinter::outcomeOfTry(const PagePtr& page, bool confirmed) const {
  // A note outweighs the answer: a driver that noted anything did not see the page made.
  if (auto noted = page->tryOutcome(this)) return *noted;
  if (confirmed) return WENDRO_PageResult::make(WENDRO_PageOutcome::Printed);
  return WENDRO_PageResult::make(WENDRO_PageOutcome::Failed, zelo::Error(className(), -1, "The printer did not print the page"));
}

bool WENDRO_USBPrinter::pageNotSent(const PagePtr& page, const std::string& why) {
  page->noteTryOutcome(this, WENDRO_PageResult::make(WENDRO_PageOutcome::NotSent, zelo::Error(className(), 0, why)));
  return false;
}

bool WENDRO_USBPrinter::pageFailed(const PagePtr& page, int64_t code, const std::string& reason) {
  page->noteTryOutcome(this, WENDRO_PageResult::make(WENDRO_PageOutcome::Failed, zelo::Error(className(), code, reason)));
  return false;
}

bool WENDRO_USBPrinter::pageMayHavePrinted(const PagePtr& page, int64_t code, const std::string& reason) {
  page->noteTryOutcome(this,
                       WENDRO_PageResult::make(WENDRO_PageOutcome::MayHavePrinted, zelo::Error(className(), code, reason)));
  return false;
}

// ---------------------------------------------------------------------------------------------------
// The record before a page starts

bool WENDRO_USBPrinter::pageWillStart(const PagePtr& page, std::optional<int64_t> printsLeft, int64_t copies) {
  WENDRO_PageStart start;
  start.page = page;
  start.printerSerialNumber = printerSerialNumber();
  start.printerModel = makeAndModel();
  start.printsLeft = printsLeft;
  start.copies = std::max<int64_t>(1, copies);
  {
    std::lock_guard g(mutex_);
    start.printsPending = printsPending_;
    start.copiesMade = passCopiesMade_;
    start.copiesAsked = passCopiesAsked_;
  }
  // Checked and marked together on the main queue, where the application offers pages elsewhere: a
  // page is never started here once another printer may have it, nor offered on once marked.
  auto self = shared_from_this();
  bool mine = false;
  WENDRO_Dispatch::performSyncOnMainQueue([&] {
    mine = page->printer() == self;
    if (mine) page->setStartMayHaveBeenSent(true);
  });
  if (!mine) return pageNotSent(page, "The page was withdrawn from the printer");
  std::string why;
  auto delegate = WENDRO_applicationDelegate();
  if (delegate && !delegate->pageWillStart(start, &why)) {
    page->setStartMayHaveBeenSent(false);
    return pageNotSent(page, why.empty() ? std::string("the page's start could not be recorded") : why);
  }
  std::lock_guard g(mutex_);
  if (printsPending_) *printsPending_ += start.copies;
  printsLeftWhenIdle_.reset();
  return true;
}

std::optional<int64_t> WENDRO_USBPrinter::printsLeftWhenIdle() const {
  std::lock_guard g(mutex_);
  return printsLeftWhenIdle_;
}

std::optional<int64_t> WENDRO_USBPrinter::printsPending() const {
  std::lock_guard g(mutex_);
  return printsPending_;
}

void WENDRO_USBPrinter::noteIdleCount(const std::string& key) {
  const bool idle = isAcceptingJobs() && !isPrinting();
  std::optional<int64_t> count;
  if (auto text = mediaQuantity(); !text.empty()) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && end == text.data() + text.size()) count = v;
  }
  std::lock_guard g(mutex_);
  if (!idle) {
    if (key == WENDRO_PrinterStatus) printsLeftWhenIdle_.reset();
    return;
  }
  // Idle: whatever we started has been made, and a count read from now on holds it.
  if (key == WENDRO_PrinterStatus) {
    printsPending_ = 0;
    if (readsCountWithStatus()) printsLeftWhenIdle_ = count;
  } else if (printsPending_ == 0) {
    printsLeftWhenIdle_ = count;
  }
}

void WENDRO_USBPrinter::finishPage(const PagePtr& page, bool printed) {
  // Together on the main queue, where the dispatcher reads them: a run between the two would take the
  // ended page, still at the head, for the current one again, and start nothing after it.
  auto self = shared_from_this();
  WENDRO_Dispatch::performSyncOnMainQueue([&] {
    removeFromQueue(page);
    setCurrentPage(nullptr);
    // A page offered elsewhere meanwhile keeps its new printer and its mark.
    if (page->printer() && page->printer() != self) return;
    page->setPrinter(nullptr);
    // A printed page keeps its mark for good: it is never started again.
    if (!printed) page->setIsPrinting(false);
  });
  didObserveChangeToQueuePages(std::nullopt);
}

// ---------------------------------------------------------------------------------------------------
// Suspension and abandonment

void WENDRO_USBPrinter::setSuspended(bool suspended) {
  willChangeValueForKey("suspended");
  suspended_ = suspended;
  didChangeValueForKey("suspended");
  if (suspended) {
    abandonQueuedPages();
    return;
  }
  if (auto page = currentPage()) outputPageInternal(page);
  else didObserveChangeToQueuePages(std::nullopt);
  // The pages the pause took away wait for no other event: resuming while a page prints must offer
  // them too, or they wait beside an idle printer.
  if (auto b = configurationUpdated()) b(shared_from_this());
}

void WENDRO_USBPrinter::abandonQueuedPages() {
  auto self = shared_from_this();
  WENDRO_Dispatch::performSyncOnMainQueue([&] {
    std::vector<PagePtr> dropped;
    for (auto& page : queuePages())
      if (!page->isPrinting()) dropped.push_back(page);
    if (dropped.empty()) return;
    willChangeValueForKey("queuePages");
    for (auto& page : dropped) {
      if (page->printer() == self) {
        page->setStatus(std::string());
        page->setPrinter(nullptr);
      }
    }
    {
      std::lock_guard g(mutex_);
      std::erase_if(queuePages_, [&](const PagePtr& p) {
        return std::find(dropped.begin(), dropped.end(), p) != dropped.end();
      });
    }
    didChangeValueForKey("queuePages");
  });
}

void WENDRO_USBPrinter::abandonPage(const PagePtr& page) {
  if (!page) return;
  if (page->printer() == shared_from_this()) page->setPrinter(nullptr);
  if (removeFromQueue(page)) didObserveChangeToQueuePages(std::nullopt);
}

// ---------------------------------------------------------------------------------------------------
// Scoring

std::string WENDRO_USBPrinter::classForPrintPage() const { return WENDRO_PrintPage::kClassName; }

uint32_t WENDRO_USBPrinter::printScoreForPage(const PagePtr& page) {
  if (!page || page->archiveClassName() != classForPrintPage()) return kCannotPrint;

  if (auto label = page->destinationLabel(); label && !label->empty()) {
    auto labels = destinationLabels();
    if (std::find(labels.begin(), labels.end(), *label) == labels.end()) {
      page->setReason(Format("No printer available for destination \"%@\"", *label));
      return kCannotPrint;
    }
  }

  if (auto model = page->requiredModel()) {
    if (*model != makeAndModel()) {
      page->setReason(printScoreReasonModelMismatch(page));
      return kCannotPrint;
    }
  } else if (!compatibleModels().count(page->printerModel())) {
    page->setReason(std::string("No compatible printer available"));
    return kCannotPrint;
  }

  // The first thing in the page's way is its reason: a printer that cannot open has no media to read.
  if (auto openFailed = openFailure()) {
    page->setReason(Format("Printer Error:%@", *openFailed));
    return kCannotPrint + static_cast<uint32_t>(queuePages().size());
  }
  // Opened but not heard from yet: its roll and the prints left on it may not all be read, and a media
  // reason would send the operator to the roll. The drivers tell the status once both are in the
  // record; its first status poll ends this.
  if (printerStatus().value_or("").empty()) {
    page->setReason(std::string("Printer Error:the printer has not told its status yet"));
    return kCannotPrint + static_cast<uint32_t>(queuePages().size());
  }

  uint32_t score = static_cast<uint32_t>(mediaMatchPrintScoreForPage(page));

  if (score < kCannotPrint && static_cast<int64_t>(mediaCount()) < page->copies()) {
    page->setReason(Format("No Printer with Enough Media for %ld copies", static_cast<long>(page->copies())));
    score = kCannotPrint;
  }

  if (score < kCannotPrint) {
    const size_t queued = queuePages().size();
    if (isAcceptingJobs()) {
      if (suspended()) {
        page->setReason(std::string("Printer is suspended"));
        score = kSuspendedScore + static_cast<uint32_t>(queued);
      } else if (isPrinting()) {
        score += 1 + static_cast<uint32_t>(queued);
      }
    } else {
      page->setReason(Format("Printer Error:%@", printerStatus()));
      score = kCannotPrint + static_cast<uint32_t>(queued);
    }
  }
  return score;
}

// ---------------------------------------------------------------------------------------------------
// Services for drivers

std::optional<zelo::Data> WENDRO_USBPrinter::colorProfileForPage(const PagePtr&) const { return dataICCProfile(); }

void WENDRO_USBPrinter::sendPrinterCommand(const CommandBlock& command, const dispatch::QueuePtr& replyQueue,
                                           ReplyBlock reply) {
  if (!command) {
    Logger::setError("you must supply a commandBlock");
    return;
  }
  command();
  auto answer = printerReply();
  if (!reply) return;
  if (replyQueue && replyQueue == queuePrinterIO()) {
    reply(answer);
    return;
  }
  auto q = replyQueue ? replyQueue : WENDRO_Dispatch::mainQueue();
  q->async([reply = std::move(reply), answer] { reply(answer); });
}

std::optional<zelo::Date> WENDRO_USBPrinter::lastStartDate() const {
  {
    std::lock_guard g(mutex_);
    if (lastStartDate_) return lastStartDate_;
  }
  return zelo::Settings::standard().dateForKey(keyLastStartDate());
}

void WENDRO_USBPrinter::setLastStartDate(std::optional<zelo::Date> d) {
  std::lock_guard g(mutex_);
  lastStartDate_ = d;
}
