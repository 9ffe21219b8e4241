// Printer choice, dispatch and filing: each job file read into a page, the page given to the printer
// with the best score, waiting pages offered again when the printers change, and the job's files filed
// as printed or failed once, on the printer's I/O queue, before that printer starts its next page.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <tuple>
#include <utility>

#include "app/AppDelegate.h"
#include "app/ZELO_Condition.h"
#include "app/ZELO_Filing.h"
#include "app/ZELO_HotFolderPath.h"
#include "app/ZELO_PageJournal.h"
#include "platform/base/Format.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/settings/Settings.h"
#include "support/Logger.h"
#include "support/WENDRO_FileEvent.h"
#include "support/WENDRO_Dispatch.h"

namespace fs = std::filesystem;
using zelo::Format;
using zelo::Url;
using zelo::Value;

namespace {
constexpr uint32_t kCannotPrint = 256;

std::string printersDescription(const std::vector<WENDRO_USBPrinterPtr>& printers) {
  std::string s = "(";
  for (size_t i = 0; i < printers.size(); ++i) s += (i ? ", " : "") + printers[i]->description();
  return s + ")";
}

bool olderThan(const WENDRO_PrintPagePtr& a, const WENDRO_PrintPagePtr& b) {
  auto da = a->dateInit(), db = b->dateInit();
  double x = da ? da->sinceReferenceDate : 0, y = db ? db->sinceReferenceDate : 0;
  return x < y;
}
}  // namespace

// ---------------------------------------------------------------------------------------------------
// Taking a job file

void AppDelegate::processPrintPage(const Url& url) {
  // A refused job file is read again only once it, or a file it names, has changed.
  if (isRefusedUnchanged(url)) return;
  const auto file = fileIdentity(url);
  bool known = false, replaced = false;
  syncOnAtomicQ([&] {
    known = std::find(printPageURLs_.begin(), printPageURLs_.end(), url) != printPageURLs_.end();
    auto it = knownFiles_.find(url.path());
    // One file is taken once while it stays; another one under its name is a new job.
    replaced = known && file && it != knownFiles_.end() && it->second != *file;
  });
  if (replaced) {
    // What was taken under the name has gone; a page still printing it keeps the name until it ends.
    bool printing = false;
    WENDRO_Dispatch::performSyncOnMainQueue([&] {
      for (auto& page : pagesPrinting_) {
        auto files = page->fileURLs().value_or(std::vector<Url>{});
        if (page->isPrinting() && std::find(files.begin(), files.end(), url) != files.end()) printing = true;
      }
    });
    if (printing) return;
    dropPagesOfJobFiles({url});
  }
  syncOnAtomicQ([&] {
    known = !replaced && std::find(printPageURLs_.begin(), printPageURLs_.end(), url) != printPageURLs_.end();
    if (known) return;
    Logger::setError(Format("Adding job file:%@", url.lastPathComponent()));
    if (std::find(printPageURLs_.begin(), printPageURLs_.end(), url) == printPageURLs_.end()) printPageURLs_.push_back(url);
    if (file) knownFiles_[url.path()] = *file;
    else knownFiles_.erase(url.path());
  });
  if (known) return;

  const Refusal before = refusalIdentity(url);
  std::string refusal;
  PagePtr page = printPageForURL(url, &refusal);
  if (!page) {
    syncOnAtomicQ([&] {
      std::erase(printPageURLs_, url);
      knownFiles_.erase(url.path());
    });
    Logger::setError(Format("%s ERROR:the passed in URL (%@) was not a dictionary plist!",
                            "-[AppDelegate processPrintPage:]", url.description()));
    rememberRefusal(url, before, refusal);
    return;
  }
  forgetRefusal(url);
  std::weak_ptr<WENDRO_PrintPage> weakPage = page;
  page->setStatusBlock([weakPage](const std::string& status) {
    auto p = weakPage.lock();
    Logger::setError(Format("Page(%@) current status: %@", p ? p->description() : std::string(), status));
  });
  installResultBlock(page);
  // One that no printer of any model could ever print fails now with its reason, rather than wait.
  if (page->failIfNoPrinterCanEverPrint()) return;

  PrinterPtr printer = bestPrinterForPage(page);
  WENDRO_Dispatch::performSyncOnMainQueue([&] {
    willChangeValueForKey("pagesPrinting");
    pagesPrinting_.push_back(page);
    std::stable_sort(pagesPrinting_.begin(), pagesPrinting_.end(), olderThan);
    didChangeValueForKey("pagesPrinting");
    page->setPrinter(printer);
    page->print();
    tellJobWaits(page, printer);
  });
}

void AppDelegate::installResultBlock(const PagePtr& page) {
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  std::weak_ptr<WENDRO_PrintPage> weakPage = page;
  auto once = std::make_shared<std::atomic<bool>>(false);
  page->setResultBlock([weakSelf, weakPage, once](const WENDRO_PageResult& result) {
    // Nothing sent is no outcome: the page waits, and the next report is its own.
    if (result.outcome == WENDRO_PageOutcome::NotSent) return;
    if (once->exchange(true)) return;
    auto self = weakSelf.lock();
    auto p = weakPage.lock();
    if (!self || !p) return;
    self->pageDidFinish(p, result);
    // Filed: a job that comes under its name now is another one, to be read.
    self->forgetJobFilesThatLeft(p->fileURLs().value_or(std::vector<Url>{}));
  });
  applyRecordedProgress(page);
}

// ---------------------------------------------------------------------------------------------------
// Choosing the printer

uint32_t AppDelegate::choiceScore(const PrinterPtr& printer, const PagePtr& page) {
  uint32_t score = printer->printScoreForPage(page);
  // The printer's own score counts the queue only of a busy, suspended or refusing printer; an idle
  // one would take a whole burst while its first page is still being readied.
  if (score < kCannotPrint && printer->isAcceptingJobs() && !printer->suspended() && !printer->isPrinting())
    score += static_cast<uint32_t>(printer->queuePages().size());
  return score;
}

AppDelegate::PrinterPtr AppDelegate::bestPrinterForPage(const PagePtr& page) {
  // Without a journal to record its start, no page may start: it waits, saying why.
  if (auto why = journalBlocked()) {
    page->setReason(*why);
    return nullptr;
  }
  const bool equalize = zelo::Settings::standard().boolForKey(kWantsPrintersToEqualize);
  PrinterPtr best;
  uint32_t bestScore = kCannotPrint;
  // Of the printers that cannot print the page, the one that came nearest gives the reason: one of the
  // page's family before another, one whose media fits before one whose media does not, then by score.
  PrinterPtr nearest;
  std::tuple<bool, bool, uint32_t> nearestRank{true, true, UINT32_MAX};
  auto printers = WENDRO_USBPrinter::printers();
  for (auto& printer : printers) {
    uint32_t score = choiceScore(printer, page);
    if (score >= kCannotPrint) {
      const bool otherClass = page->archiveClassName() != printer->classForPrintPage();
      const bool otherMedia = otherClass || printer->mediaMatchPrintScoreForPage(page) >= int32_t(kCannotPrint);
      std::tuple<bool, bool, uint32_t> rank{otherClass, otherMedia, score};
      if (rank < nearestRank) {
        nearest = printer;
        nearestRank = rank;
      }
    }
    if (score < bestScore) {
      best = printer;
      bestScore = score;
    } else if (score == bestScore && best) {
      if (equalize) {
        if (printer->currentPageCount() < best->currentPageCount()) best = printer;
      } else {
        auto mine = printer->lastStartDate(), theirs = best->lastStartDate();
        if (!mine || (theirs && mine->sinceReferenceDate < theirs->sinceReferenceDate)) best = printer;
      }
    }
  }
  // Scoring sets the page's reason: the operator sees that of the chosen printer, or of the nearest.
  if (!best) {
    Logger::setVerbose(Format("No printer for %@ in %@", page->description(), printersDescription(printers)));
    // Also with one printer: the media probe above may have left its own reason over the score's.
    if (nearest) nearest->printScoreForPage(page);
    return nullptr;
  }
  if (printers.size() > 1) best->printScoreForPage(page);
  return best;
}

// ---------------------------------------------------------------------------------------------------
// Offering pages again

namespace {
// A page whose printer left. One whose start may have reached that printer waits for its outcome there
// (offered elsewhere it could print twice), which the printing step gives at the end of that try: false. One that had not come so far may be offered now; the
// printer that left can no longer start it (pageWillStart refuses a page taken from it).
bool takenBackFromPrinterThatLeft(const WENDRO_PrintPagePtr& page) {
  if (!page->isPrinting()) return true;
  if (page->startMayHaveBeenSent()) return false;
  page->setIsPrinting(false);
  page->setStatus(std::string("Waiting: its printer left before the page was sent"));
  return true;
}
}  // namespace

void AppDelegate::printerConfigurationUpdated(const std::shared_ptr<WENDRO_USBPrinter>&) {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  WENDRO_Coalesce::runOnceForKeyAfterWaiting("printerConfigurationUpdated:", dispatch::Queue::main(), 0.1, [weak] {
    auto self = weak.lock();
    if (!self) return;
    auto printers = WENDRO_USBPrinter::printers();
    for (auto& printer : printers) printer->abandonQueuedPages();
    for (auto& page : self->pagesPrinting()) {
      auto printer = page->printer();
      const bool present = printer && std::find(printers.begin(), printers.end(), printer) != printers.end();
      if (present) continue;
      if (!takenBackFromPrinterThatLeft(page)) continue;
      auto best = self->bestPrinterForPage(page);
      page->setPrinter(best);
      if (best) WENDRO_Dispatch::performAsyncOnMainQueue([page] { page->print(); });
      self->tellJobWaits(page, best);
    }
    self->offerTestPages(printers);
  });
  // The photos of the hot folders wait for the same changes.
  ZELO_HotFolderPath::lookAgainAtEnabledSets();
}

void AppDelegate::offerWaitingPages() {
  // Only pages with no printer at all: those queued keep their place, and a printer that left is
  // the registry's change to handle. A page that waits for a printer ends its wait here, at the 5 s
  // look at the jobs folder, or at the first change of the printers (printerConfigurationUpdated).
  for (auto& page : pagesPrinting()) {
    if (page->printer() || page->isPrinting()) continue;
    auto best = bestPrinterForPage(page);
    if (best) {
      page->setPrinter(best);
      page->print();
    }
    tellJobWaits(page, best);
  }
  offerTestPages(WENDRO_USBPrinter::printers());
}

std::vector<AppDelegate::PagePtr> AppDelegate::pagesPrinting() const { return pagesPrinting_; }

void AppDelegate::tellPause() {
  const char* key = "printers paused";
  if (zelo::Settings::standard().boolForKey(ZELO_defaultsKey_allPrintersSuspended)) {
    conditions_.begin(key, [] { Logger::setError("All printers are paused: jobs wait until they are played again"); });
    return;
  }
  // Resumed printers offer the waiting pages themselves; this also reaches a page none of them held.
  if (conditions_.end(key, [] { Logger::setError("Printers play again"); })) printerConfigurationUpdated(nullptr);
}

namespace {
std::string jobName(const WENDRO_PrintPagePtr& page) {
  auto files = page->fileURLs().value_or(std::vector<Url>{});
  return files.empty() ? page->description() : files.front().lastPathComponent();
}
std::string jobKey(const WENDRO_PrintPagePtr& page) {
  auto files = page->fileURLs().value_or(std::vector<Url>{});
  return files.empty() ? std::string() : files.front().path();
}
}  // namespace

void AppDelegate::tellJobWaits(const PagePtr& page, const PrinterPtr& chosen) {
  const std::string key = jobKey(page);
  if (key.empty()) return;  // a test print, told on its own
  // Given to a printer that takes it now: no longer waiting, and a later wait is told afresh.
  if (chosen && !chosen->suspended()) {
    toldWaits_.erase(key);
    return;
  }
  // The reason scoring gave, which the window shows; with no printer at all, any earlier one is stale.
  std::string why = WENDRO_USBPrinter::printers().empty() ? std::string("no printer is attached")
                                                          : page->reason().value_or("no printer can print it now");
  auto [it, fresh] = toldWaits_.try_emplace(key, why);
  if (!fresh && it->second == why) return;
  it->second = why;
  Logger::setError(Format("Job %@ waits: %@", jobName(page), why));
}

void AppDelegate::forgetJobWait(const PagePtr& page) {
  if (const std::string key = jobKey(page); !key.empty()) toldWaits_.erase(key);
}

void AppDelegate::printTestPage(const PagePtr& page) {
  if (!page) return;
  auto known = std::find_if(testPages_.begin(), testPages_.end(), [&](const TestPage& t) { return t.page == page; });
  if (known == testPages_.end()) {
    testPages_.push_back({page, page->printer()});
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    std::weak_ptr<WENDRO_PrintPage> weakPage = page;
    // Its outcome ends its wait; a page given back without one (nothing sent) stays to be offered again.
    page->setResultBlock([weak, weakPage](const WENDRO_PageResult& result) {
      auto p = weakPage.lock();
      if (!p) return;
      if (!result.printed()) Logger::setError(Format("Test page %@ failed to print (%@)", p->description(), result.error));
      WENDRO_Dispatch::performAsyncOnMainQueue([weak, p] {
        if (auto self = weak.lock())
          std::erase_if(self->testPages_, [&](const TestPage& t) { return t.page == p; });
      });
    });
  }
  page->print();
}

std::vector<AppDelegate::PagePtr> AppDelegate::testPages() const {
  std::vector<PagePtr> pages;
  for (auto& t : testPages_) pages.push_back(t.page);
  return pages;
}

void AppDelegate::offerTestPages(const std::vector<PrinterPtr>& printers) {
  for (auto& t : testPages_) {
    auto printer = t.page->printer();
    const bool present = printer && std::find(printers.begin(), printers.end(), printer) != printers.end();
    if (present || !takenBackFromPrinterThatLeft(t.page)) continue;
    PrinterPtr to = t.meantFor.lock();
    if (!to || std::find(printers.begin(), printers.end(), to) == printers.end() ||
        to->printScoreForPage(t.page) >= WENDRO_USBPrinter::kCannotPrintScore)
      to = bestPrinterForPage(t.page);
    t.page->setPrinter(to);
    const auto images = t.page->inputImages();
    const std::string name = images && !images->empty() ? images->front().lastPathComponent() : t.page->description();
    if (!to) {
      // Ends at a change of the printers (the registry, a printer's media, status or pause) or at the
      // 5 s look at the jobs folder, whichever first finds a printer for it; told once while it waits.
      const std::string why = t.page->reason().value_or("no printer can print it");
      if (!std::exchange(t.toldWaiting, true)) {
        Logger::setError(Format("Test page %@ waits: no printer can print it now (%@)", name, why));
        deliverNotification({Format("Test page %@ waits", name), Format("No printer can print it now: %@", why)});
      }
      t.page->setStatus(Format("Waiting: %@", why));
      continue;
    }
    if (std::exchange(t.toldWaiting, false)) Logger::setError(Format("Test page %@ goes to %@", name, to->description()));
    auto page = t.page;
    WENDRO_Dispatch::performAsyncOnMainQueue([page] { page->print(); });
  }
}

// ---------------------------------------------------------------------------------------------------
// The record before a page starts

namespace {
std::vector<std::string> pathsOf(const std::vector<Url>& files) {
  std::vector<std::string> paths;
  for (const Url& url : files) paths.push_back(url.path());
  return paths;
}
}  // namespace

bool AppDelegate::pageWillStart(const WENDRO_PageStart& start, std::string* refusal) {
  const auto files = start.page->fileURLs().value_or(std::vector<Url>{});
  if (files.empty()) return true;  // a test print: no job to print twice
  // A start recorded by an earlier run on this printer is decided now, before new sheets move the
  // count: by it when the printer was seen idle since we began, else as unknown.
  decideRecordedStarts(start.printerSerialNumber, start.printsPending == 0 ? start.printsLeft : std::nullopt, true);
  InFlight flight;
  syncOnAtomicQ([&] {
    releaseFlightsOfPagesGone();
    auto it = starts_.find(start.page.get());
    flight = it != starts_.end() ? it->second : InFlight{ZELO_PageJournal::make(pathsOf(files), false), 0, 0, start.page};
  });
  ZELO_PageJournal::Entry& entry = flight.entry;
  entry.kind = ZELO_PageJournal::Kind::Starting;
  entry.starting = ZELO_PageJournal::Start{start.printerSerialNumber, start.printerModel, start.printsLeft,
                                           start.printsPending, start.copies};
  entry.copiesMade = flight.madeBefore + start.copiesMade;
  entry.copiesAsked = flight.askedBefore ? flight.askedBefore : std::max(start.copiesAsked, start.copies);
  // In flight before the record can be seen: a rescan would take it for an earlier run's start, and
  // judge it by a count this page has not yet moved. A later copy's start is in flight already.
  bool flying = false;
  syncOnAtomicQ([&] { flying = !journalInFlight_.insert(entry.id).second; });
  std::string why;
  if (!ZELO_PageJournal::write(entry, &why)) {
    if (!flying) syncOnAtomicQ([&] { journalInFlight_.erase(entry.id); });
    Logger::setError(Format("Page(%@) not started: its start cannot be recorded: %@", start.page->description(), why));
    setJournalBlocked(why);
    *refusal = Format("the journal cannot be written: %@", why);
    return false;
  }
  syncOnAtomicQ([&] { starts_[start.page.get()] = flight; });
  setJournalBlocked(std::nullopt);
  return true;
}

void AppDelegate::releaseFlightsOfPagesGone() {
  std::vector<std::string> gone;
  for (auto it = starts_.begin(); it != starts_.end();) {
    if (!it->second.page.expired()) {
      ++it;
      continue;
    }
    gone.push_back(it->second.entry.id);
    it = starts_.erase(it);
  }
  // A recorded job's entry may be continued by a later page of the same job, which keeps it.
  for (const auto& id : gone)
    if (std::none_of(starts_.begin(), starts_.end(), [&](const auto& s) { return s.second.entry.id == id; }))
      journalInFlight_.erase(id);
}

std::optional<std::string> AppDelegate::journalBlocked() const {
  std::lock_guard g(journalBlockedMutex_);
  return journalBlocked_;
}

void AppDelegate::setJournalBlocked(const std::optional<std::string>& why) {
  bool began = false, ended = false;
  {
    std::lock_guard g(journalBlockedMutex_);
    began = why && !journalBlocked_;
    ended = !why && journalBlocked_;
    journalBlocked_ = why ? std::optional<std::string>(Format("the journal cannot be written: %@", *why)) : std::nullopt;
  }
  if (began) {
    Logger::setError(Format("No page starts until the journal can be written: %@", *why));
    deliverNotification({"Printing stopped: the journal cannot be written", Format("Error:%@", *why)});
    scheduleRetryRescan(5.0);
  } else if (ended) {
    Logger::setError("The journal can be written again: pages start again");
    printerConfigurationUpdated(nullptr);
  }
}

void AppDelegate::scheduleRetryRescan(double seconds) {
  if (retryScheduled_.exchange(true)) return;
  auto watcher = watcher_;
  if (!watcher) {
    retryScheduled_ = false;
    return;
  }
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // Ends after the delay; each rescan that still finds a job waiting asks for the next one.
  watcher->eventQueue()->asyncAfter(seconds, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->retryScheduled_ = false;
    if (auto jobs = self->fileURLForKey(ZELO_defaultsKey_FolderJobsToBePrinted)) self->rescanJobsFolder(*jobs);
  });
}

void AppDelegate::applyRecordedProgress(const PagePtr& page) {
  const auto files = page->fileURLs().value_or(std::vector<Url>{});
  if (files.empty()) return;
  for (const auto& entry : ZELO_PageJournal::entries()) {
    if (entry.kind != ZELO_PageJournal::Kind::Progress) continue;
    auto present = entry.presentFiles();
    if (std::find(present.begin(), present.end(), files.front().path()) == present.end()) continue;
    const int64_t left = std::max<int64_t>(1, entry.copiesAsked - entry.copiesMade);
    Logger::setError(Format("Job %@: %ld of %ld copies were printed before the program stopped; printing the other %ld",
                            files.front().lastPathComponent(), static_cast<long>(entry.copiesMade),
                            static_cast<long>(entry.copiesAsked), static_cast<long>(left)));
    page->setCopies(left);
    syncOnAtomicQ([&] {
      releaseFlightsOfPagesGone();
      starts_[page.get()] = InFlight{entry, entry.copiesMade, entry.copiesAsked, page};
    });
    return;
  }
}

// ---------------------------------------------------------------------------------------------------
// The outcome of a page

void AppDelegate::pageDidFinish(const PagePtr& page, const WENDRO_PageResult& result) {
  if (result.outcome == WENDRO_PageOutcome::NotSent) return;
  const bool printed = result.printed();
  const bool mayHavePrinted = result.outcome == WENDRO_PageOutcome::MayHavePrinted;
  const std::optional<zelo::Error>& error = result.error;
  const std::string reason = error ? error->localizedDescription : std::string("the printer did not say");
  auto files = page->fileURLs().value_or(std::vector<Url>{});
  // A file put under the job's name while the job printed is another job: filing leaves it, to be read.
  const auto others = filesReplacedSinceTaken(files);
  std::vector<Url> toFile;
  for (const Url& url : files)
    if (std::find(others.begin(), others.end(), url) == others.end()) toFile.push_back(url);
  if (!others.empty()) scheduleRetryRescan(0.5);
  // Written before anything else, as soon as the outcome is known, over the page's start: from here on
  // a restart files the job instead of printing it again. The id counts as being filed here until the
  // filing has ended.
  std::optional<InFlight> flight;
  syncOnAtomicQ([&] {
    releaseFlightsOfPagesGone();
    if (auto it = starts_.find(page.get()); it != starts_.end()) {
      flight = it->second;
      starts_.erase(it);
    }
  });
  auto entry = flight ? flight->entry : ZELO_PageJournal::make(pathsOf(files), printed);
  entry.kind = ZELO_PageJournal::Kind::Outcome;
  entry.printed = printed;
  // Filed as failed, and never printed again: after a restart too, it is told as it was here.
  if (mayHavePrinted) entry.reason = Format("may have printed (%@); check the printer", reason);
  entry.starting.reset();
  syncOnAtomicQ([&] { journalInFlight_.insert(entry.id); });
  std::string journalError;
  const bool journaled = files.empty() || ZELO_PageJournal::write(entry, &journalError);
  if (!journaled) {
    Logger::setError(Format("Page(%@) not journaled: %@", page->description(), journalError));
    setJournalBlocked(journalError);
  }

  // A page without files is named by its own description rather than "(null)".
  const std::string name = jobName(page);
  const auto printer = page->printer();
  WENDRO_Dispatch::performSyncOnMainQueue([&] {
    forgetJobWait(page);
    auto it = std::find(pagesPrinting_.begin(), pagesPrinting_.end(), page);
    if (it != pagesPrinting_.end()) {
      willChangeValueForKey("pagesPrinting");
      pagesPrinting_.erase(std::find(pagesPrinting_.begin(), pagesPrinting_.end(), page));
      didChangeValueForKey("pagesPrinting");
    }
    if (!printed && !mayHavePrinted)
      deliverNotification({Format("Job %@ failed to print", name),
                           Format("Error:%@", error ? std::optional<std::string>(error->localizedDescription)
                                                    : std::optional<std::string>())});
  });

  std::string why;
  bool trashed = false, destinationFailed = false;
  const bool filed = fileJobFiles(toFile, printed, &why, &trashed, &destinationFailed);
  // Told once the job has gone where it went.
  if (mayHavePrinted) {
    ZELO_Notification told{
        Format("Job %@ may have printed", name),
        !filed    ? Format("Left in \"%@\" without printing it again, for it cannot be filed (it %@): %@",
                           ZELO_string_JobsToBePrinted, entry.reason, why)
        : trashed ? Format("Moved to the trash without printing it again (it %@): %@", entry.reason, why)
                  : Format("Filed into \"%@\" without printing it again: it %@", ZELO_string_JobsFailed, entry.reason)};
    WENDRO_Dispatch::performSyncOnMainQueue([&] { deliverNotification(told); });
  }
  if (filed) {
    // The start's record goes too where the outcome could not be written over it.
    if (!files.empty()) ZELO_PageJournal::remove(entry);
  } else {
    // Left in the jobs folder with its outcome noted (on disk, else in memory until the journal can be
    // written): shown, and filed again at the next rescan, never printed again.
    if (!journaled) syncOnAtomicQ([&] { unrecorded_.push_back(entry); });
    const bool first = [&] {
      bool f = false;
      syncOnAtomicQ([&] { f = journalNotified_.insert(entry.id).second; });
      return f;
    }();
    showJobProblem(toFile, "Not filed", why);
    tellNotFiled(toFile.front(), why);
    // A folder that cannot take jobs is told once, not once a job; a job that may have printed is told
    // above.
    if (first && !destinationFailed && !mayHavePrinted)
      deliverNotification({Format("Job %@ cannot be filed", toFile.front().lastPathComponent()), Format("Error:%@", why)});
    scheduleRetryRescan(5.0);
  }
  syncOnAtomicQ([&] { journalInFlight_.erase(entry.id); });
  if (error) Logger::setError(Format("Page(%@) failed to print (%@)", page->description(), error->description()));
  // Each job's end in one line by its name: without windows the log is the operator's only view.
  const std::string on = printer ? Format(" on %@ (%@)", printer->makeAndModel(), printer->printerSerialNumber()) : "";
  const char* folder = printed ? ZELO_string_JobsPrinted : ZELO_string_JobsFailed;
  const std::string where = !filed    ? Format("left in %@ until it can be filed", ZELO_string_JobsToBePrinted)
                            : trashed ? Format("filed in %@ or the trash", folder)
                                      : Format("filed in %@", folder);
  if (printed) Logger::setError(Format("Printed %@%@, %@", name, on, where));
  else if (mayHavePrinted) Logger::setError(Format("Job %@ may have printed%@ (%@), %@", name, on, reason, where));
  else Logger::setError(Format("Failed %@%@: %@, %@", name, on, reason, where));
}

bool AppDelegate::fileJobFiles(const std::vector<Url>& files, bool printed, std::string* why, bool* trashed,
                               bool* destinationFailed) {
  if (files.empty()) return true;
  const char* name = printed ? ZELO_string_JobsPrinted : ZELO_string_JobsFailed;
  auto halden = ZELO_folderPathForKey(ZELO_defaultsKey_FolderZeloHalden);
  std::string problem;
  std::string destination;
  if (!halden) {
    fileURLForKey(ZELO_defaultsKey_FolderZeloHalden);  // asks the operator for one
    problem = Format("no Halden folder is set to file into \"%@\"", name);
  } else {
    destination = (fs::path(*halden) / name).string();
    std::error_code ec;
    struct stat st;
    const bool there = ::stat(destination.c_str(), &st) == 0;
    if (there && !S_ISDIR(st.st_mode)) problem = Format("\"%@\" is not a folder", destination);
    else if (!there && (fs::create_directories(destination, ec), ec))
      problem = Format("\"%@\" cannot be made: %@", destination, ec.message());
  }
  // Keyed by the folder: a good filing into the other folder does not end it.
  const std::string condition = "jobs cannot be filed:" + (destination.empty() ? std::string(name) : destination);
  if (!problem.empty()) {
    // Nothing moves: the jobs wait in their folder, to be filed once the folder can take them.
    *why = problem;
    if (destinationFailed) *destinationFailed = true;
    conditions_.begin(condition, [&] {
      Logger::setError(Format("Jobs cannot be filed: %@", problem));
      deliverNotification({"Jobs cannot be filed", Format("Error:%@", problem)});
    });
    return false;
  }
  conditions_.end(condition, [&] { Logger::setError(Format("Jobs are filed into \"%@\" again", destination)); });
  conditions_.end(std::string("jobs cannot be filed:") + name);
  std::vector<Url> setAside;
  // The folders files moved into and out of.
  std::vector<std::string> touched;
  auto touch = [&](const std::string& folder) {
    if (std::find(touched.begin(), touched.end(), folder) == touched.end()) touched.push_back(folder);
  };
  // Filed only once the disk has it: those folders are synced before the journal's note of the job
  // may go, lest a power cut keep the note's removal and lose the moves (the job would print again).
  auto durable = [&](bool filed) { return syncFolders(touched, why) && filed; };
  for (const Url& url : files) {
    std::string moveError;
    auto placed = ZELO_Filing::moveIntoFolder(url.path(), destination, &moveError);
    // A file that cannot move is told once, not at every retry of its filing.
    const std::string cannotMove = "file cannot be moved:" + url.path();
    if (!placed) {
      conditions_.begin(cannotMove, [&] { Logger::setError(Format("Error:%@", moveError)); });
      setAside.push_back(url);
      *why = moveError;
    } else {
      touch(destination);
      touch(fs::path(url.path()).parent_path().string());
      if (!moveError.empty()) Logger::setError(moveError);
      conditions_.end(cannotMove);
    }
  }
  if (setAside.empty()) return durable(true);
  std::string failures, paths, trashedPaths;
  bool left = false;
  for (const Url& url : setAside) {
    std::string trashError;
    if (desktop_->moveToTrash(url.path(), &trashError)) {
      if (trashed) *trashed = true;
      trashedPaths += (trashedPaths.empty() ? "" : ", ") + url.path();
      touch(fs::path(url.path()).parent_path().string());
      continue;
    }
    paths += (paths.empty() ? "" : ", ") + url.path();
    failures += (failures.empty() ? "" : "; ") + trashError;
    // A file gone meanwhile (the operator took it) leaves nothing to file.
    struct stat st;
    if (::lstat(url.path().c_str(), &st) == 0 || errno != ENOENT) left = true;
  }
  // Only what truly left its folder is said to have gone to the trash.
  if (!trashedPaths.empty()) Logger::setError(Format("moved file(s) to trash %@", trashedPaths));
  if (failures.empty()) return durable(true);
  conditions_.begin("files cannot be trashed:" + paths,
                    [&] { Logger::setError(Format("ERROR moving files to trash %@\n %@", failures, paths)); });
  *why += "; " + failures;
  return durable(!left);
}

bool AppDelegate::syncFolders(const std::vector<std::string>& folders, std::string* why) {
  for (const auto& folder : folders) {
    const std::string cannotSync = "folder cannot be synced:" + folder;
    if (const int e = ZELO_Filing::syncFolder(folder)) {
      *why = Format("\"%@\" cannot be synced to the disk: %s", folder, strerror(e));
      conditions_.begin(cannotSync, [&] { Logger::setError(Format("Error:%@", *why)); });
      return false;
    }
    conditions_.end(cannotSync, [&] { Logger::setError(Format("\"%@\" can be synced to the disk again", folder)); });
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Notifications

void AppDelegate::deliverNotification(const ZELO_Notification& notification) {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The desktop's bus and its list of notices shown belong to the main thread. Handed over without
  // waiting: the main queue may be waiting for the queue that tells.
  if (!WENDRO_Dispatch::isMainQueue()) {
    WENDRO_Dispatch::performAsyncOnMainQueue([weak, notification] {
      if (auto self = weak.lock()) self->deliverNotification(notification);
    });
    return;
  }
  desktop_->deliverNotification(notification, [weak, notification] {
    if (auto self = weak.lock()) self->userNotificationCenterDidActivateNotification(notification);
  });
}

void AppDelegate::userNotificationCenterDidActivateNotification(const ZELO_Notification& notification) {
  Logger::setError(Format("%@", notification.title));
  auto failed = fileURLForKey(ZELO_defaultsKey_FolderJobsFailed);
  std::error_code ec;
  if (failed && fs::is_directory(failed->path(), ec)) desktop_->openURL(failed->path());
  else Logger::setError("FAILED to open the failed prints folder!!!");
}

// ---------------------------------------------------------------------------------------------------
// Removing old printed jobs

void AppDelegate::removeOldPrintJobs() {
  WENDRO_Timer::performAtIntervalOnGlobalQueueAfterWaiting<AppDelegate>(
      shared_from_this(),
      [](const std::shared_ptr<AppDelegate>& self) {
        self->removeOldPrintJobsNow();
        return 600.0;
      },
      120.0);
}

void AppDelegate::removeOldPrintJobsNow() {
  if (zelo::Settings::standard().boolForKey(kPrefKeepAllPrintedJobs)) return;
  auto printedFolder = fileURLForKey(ZELO_defaultsKey_FolderJobsPrinted);
  std::error_code ec;
  if (!printedFolder || !fs::is_directory(printedFolder->path(), ec)) return;
  auto removed = ZELO_Filing::removeEntriesFiledBefore(
      printedFolder->path(), zelo::Date::now().unixTime() - kOldPrintedJobAge);
  if (!removed.empty()) {
    std::string text;
    for (auto& r : removed) text += r + "\n";
    Logger::setError(Format("removed old files: %@", text));
  }
}
