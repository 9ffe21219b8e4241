// Printer choice, dispatch and filing: each job file read into a page, the page given to the printer
// with the best score, waiting pages offered again when the printers change, and the job's files filed
// as printed or failed once, on the printer's I/O queue, before that printer starts its next page.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "app/AppDelegate.h"
#include "app/ZELO_Filing.h"
#include "app/ZELO_PageJournal.h"
#include "platform/base/Format.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/settings/Settings.h"
#include "support/Logger.h"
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
  });
}

void AppDelegate::installResultBlock(const PagePtr& page) {
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  std::weak_ptr<WENDRO_PrintPage> weakPage = page;
  auto once = std::make_shared<std::atomic<bool>>(false);
  page->setResultBlock([weakSelf, weakPage, once](bool printed, const std::optional<zelo::Error>& error) {
    if (once->exchange(true)) return;
    auto self = weakSelf.lock();
    auto p = weakPage.lock();
    if (!self || !p) return;
    self->pageDidFinish(p, printed, error);
    // Filed: a job that comes under its name now is another one, to be read.
    self->forgetJobFilesThatLeft(p->fileURLs().value_or(std::vector<Url>{}));
  });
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
    if (nearest && printers.size() > 1) nearest->printScoreForPage(page);
    return nullptr;
  }
  if (printers.size() > 1) best->printScoreForPage(page);
  return best;
}

// ---------------------------------------------------------------------------------------------------
// Offering pages again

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
      // A page that was printing when its printer left waits for its outcome: offered elsewhere it
      // would print twice.
      if (page->isPrinting()) continue;
      auto best = self->bestPrinterForPage(page);
      page->setPrinter(best);
      if (best) WENDRO_Dispatch::performAsyncOnMainQueue([page] { page->print(); });
    }
  });
}

std::vector<AppDelegate::PagePtr> AppDelegate::pagesPrinting() const { return pagesPrinting_; }

// ---------------------------------------------------------------------------------------------------
// The outcome of a page

void AppDelegate::pageDidFinish(const PagePtr& page, bool printed, const std::optional<zelo::Error>& error) {
  auto files = page->fileURLs().value_or(std::vector<Url>{});
  // Written before anything else, as soon as the outcome is known: from here on a restart files the
  // job instead of printing it again. The id counts as being filed here until the filing has ended.
  std::vector<std::string> paths;
  for (const Url& url : files) paths.push_back(url.path());
  auto entry = ZELO_PageJournal::make(paths, printed);
  syncOnAtomicQ([&] { journalInFlight_.insert(entry.id); });
  std::string journalError;
  const bool journaled = files.empty() || ZELO_PageJournal::write(entry, &journalError);
  if (!journaled) Logger::setError(Format("Page(%@) not journaled: %@", page->description(), journalError));

  WENDRO_Dispatch::performSyncOnMainQueue([&] {
    auto it = std::find(pagesPrinting_.begin(), pagesPrinting_.end(), page);
    if (it != pagesPrinting_.end()) {
      willChangeValueForKey("pagesPrinting");
      pagesPrinting_.erase(std::find(pagesPrinting_.begin(), pagesPrinting_.end(), page));
      didChangeValueForKey("pagesPrinting");
    }
    if (!printed) {
      // A page without files is named by its own description rather than "(null)".
      std::string name = files.empty() ? page->description() : files.front().lastPathComponent();
      deliverNotification({Format("Job %@ failed to print", name),
                           Format("Error:%@", error ? std::optional<std::string>(error->localizedDescription)
                                                    : std::optional<std::string>())});
    }
  });

  std::string why;
  if (fileJobFiles(files, printed, &why)) {
    if (journaled && !files.empty()) ZELO_PageJournal::remove(entry);
  } else if (journaled) {
    // Left in the jobs folder with its outcome noted: shown, and filed again at the next rescan.
    syncOnAtomicQ([&] { journalNotified_.insert(entry.id); });
    showJobProblem(files, "Not filed", why);
    deliverNotification({Format("Job %@ cannot be filed", files.front().lastPathComponent()), Format("Error:%@", why)});
  }
  syncOnAtomicQ([&] { journalInFlight_.erase(entry.id); });
  if (error) Logger::setError(Format("Page(%@) failed to print (%@)", page->description(), error->description()));
}

bool AppDelegate::fileJobFiles(const std::vector<Url>& files, bool printed, std::string* why, bool* trashed) {
  auto destination = fileURLForKey(printed ? ZELO_defaultsKey_FolderJobsPrinted : ZELO_defaultsKey_FolderJobsFailed);
  if (!destination) {
    *why = "there is no Halden folder";
    return files.empty();
  }
  std::vector<Url> setAside;
  for (const Url& url : files) {
    std::string moveError;
    if (!ZELO_Filing::moveIntoFolder(url.path(), destination->path(), &moveError)) {
      Logger::setError(Format("Error:%@", moveError));
      setAside.push_back(url);
      *why = moveError;
    }
  }
  if (setAside.empty()) return true;
  std::string failures, paths;
  bool left = false;
  for (const Url& url : setAside) {
    std::string trashError;
    paths += (paths.empty() ? "" : ", ") + url.path();
    if (desktop_->moveToTrash(url.path(), &trashError)) {
      if (trashed) *trashed = true;
      continue;
    }
    failures += (failures.empty() ? "" : "; ") + trashError;
    // A file gone meanwhile (the operator took it) leaves nothing to file.
    struct stat st;
    if (::lstat(url.path().c_str(), &st) == 0 || errno != ENOENT) left = true;
  }
  if (failures.empty()) {
    Logger::setError(Format("moved file(s) to trash %@", paths));
    return true;
  }
  Logger::setError(Format("ERROR moving files to trash %@\n %@", failures, paths));
  *why += "; " + failures;
  return !left;
}

// ---------------------------------------------------------------------------------------------------
// Notifications

void AppDelegate::deliverNotification(const ZELO_Notification& notification) {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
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
