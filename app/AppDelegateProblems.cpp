// The jobs that cannot go on and what the program remembers of them: job files that gave no page (read
// again only once they change, their refusal logged once), jobs whose page has an outcome but whose
// files are not filed yet (the journal: filed at the next rescan, never printed again), and the rows
// the operator sees for both among the waiting jobs.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <filesystem>

#include "app/AppDelegate.h"
#include "app/ZELO_Filing.h"
#include "app/ZELO_PageJournal.h"
#include "platform/base/Format.h"
#include "platform/plist/Value.h"
#include "support/Logger.h"
#include "support/WENDRO_Dispatch.h"
#include "support/WENDRO_Extras_NSURL.h"

namespace fs = std::filesystem;
using zelo::Format;
using zelo::Url;
using zelo::Value;

namespace {

constexpr size_t kMaxMembersLooked = 10000;

// The row of a job among the problems: the one that names the job file first.
auto rowOf(const std::string& path) {
  return [path](const WENDRO_PrintPagePtr& p) {
    auto files = p->fileURLs();
    return files && !files->empty() && files->front().path() == path;
  };
}

// Device, inode, size and modification time of the entry itself and, for a link, of what it names.
std::string statusOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return path + " -\n";
  auto line = [](const struct stat& s) {
    return Format("%llu:%llu:%lld:%lld.%09ld:%o", static_cast<unsigned long long>(s.st_dev),
                  static_cast<unsigned long long>(s.st_ino), static_cast<long long>(s.st_size),
                  static_cast<long long>(s.st_mtim.tv_sec), s.st_mtim.tv_nsec, static_cast<unsigned>(s.st_mode));
  };
  std::string text = path + " " + line(st);
  struct stat target;
  if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &target) == 0) text += " -> " + line(target);
  return text + "\n";
}

// The files beside a loose job file that it names: what can mend it when they arrive or change.
std::vector<std::string> namedFiles(const Url& job) {
  std::vector<std::string> out;
  const fs::path folder = fs::path(job.path()).parent_path();
  auto add = [&](const std::string& name) {
    if (name.empty()) return;
    out.push_back(fs::path(name).is_absolute() ? name : (folder / name).string());
  };
  // As bounded as reading the job: never a named pipe, nothing larger than a job.
  if (job.pathExtension() == "printpage") {
    auto data = zelo::readRegularFile(job.path(), WENDRO_PrintPage::kMaxJobFileSize, nullptr, false);
    if (!data) return out;
    if (auto page = WENDRO_PrintPage::printPageWithArchiveData(*data, nullptr))
      for (const Url& u : page->inputImages().value_or(std::vector<Url>{}))
        add(u.scheme().empty() && !u.baseURL() ? Url::percentDecode(u.relativeString()) : u.path());
    return out;
  }
  if (job.pathExtension() == "zeloprintjob") return out;
  auto job_ = zelo::readPlistFile(job.path(), nullptr, WENDRO_PrintPage::kMaxJobFileSize, false);
  if (!job_ || !job_->isDict()) return out;
  if (const Value::Array* images = job_->array("inputImages"); images && !images->empty())
    if (const std::string* name = (*images)[0].asString()) add(*name);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Refused job files

std::string AppDelegate::jobIdentity(const Url& job, const std::vector<std::string>& namedFiles) {
  std::string identity = statusOf(job.path());
  std::error_code ec;
  if (fs::is_directory(job.path(), ec) && !fs::is_symlink(job.path(), ec)) {
    // A package changes in its members, not in its own folder's dates.
    size_t looked = 0;
    for (fs::recursive_directory_iterator it(job.path(), ec), end; !ec && it != end && looked < kMaxMembersLooked;
         it.increment(ec), ++looked)
      identity += statusOf(it->path().string());
  }
  for (const auto& f : namedFiles) identity += statusOf(f);
  return identity;
}

bool AppDelegate::isRefusedUnchanged(const Url& job) {
  bool unchanged = false;
  syncOnAtomicQ([&] {
    auto it = refused_.find(job.path());
    unchanged = it != refused_.end() && it->second.identity == jobIdentity(job, it->second.namedFiles);
  });
  return unchanged;
}

AppDelegate::Refusal AppDelegate::refusalIdentity(const Url& job) {
  Refusal r;
  if (!WENDRO_Extras_NSURL::conformsToUTType(job, kUTType_ZELO_PrintJob)) r.namedFiles = namedFiles(job);
  r.identity = jobIdentity(job, r.namedFiles);
  return r;
}

void AppDelegate::rememberRefusal(const Url& job, const Refusal& before, const std::string& reason) {
  syncOnAtomicQ([&] { refused_[job.path()] = before; });
  showJobProblem({job}, "Refused", reason);
}

void AppDelegate::forgetRefusal(const Url& job) {
  bool had = false;
  syncOnAtomicQ([&] { had = refused_.erase(job.path()) > 0; });
  if (had) clearJobProblem(job.path());
}

void AppDelegate::forgetRefusalsNotIn(const std::vector<std::string>& listed) {
  std::vector<std::string> gone;
  syncOnAtomicQ([&] {
    for (auto it = refused_.begin(); it != refused_.end();) {
      if (std::find(listed.begin(), listed.end(), it->first) == listed.end()) {
        gone.push_back(it->first);
        it = refused_.erase(it);
      } else {
        ++it;
      }
    }
  });
  for (const auto& path : gone) clearJobProblem(path);
}

// ---------------------------------------------------------------------------------------------------
// The journal of pages with an outcome

namespace {
constexpr const char* kMayHavePrinted = "may have printed before the program stopped; check the printer";

std::vector<Url> urlsOf(const std::vector<std::string>& paths) {
  std::vector<Url> files;
  for (const auto& p : paths) files.push_back(Url::fileURLWithPath(p, fs::is_directory(p)));
  return files;
}

// The folders an entry's files left and may have gone into (which are there).
std::vector<std::string> filingFolders(const ZELO_PageJournal::Entry& entry) {
  std::vector<std::string> folders;
  auto add = [&](const std::string& folder) {
    std::error_code ec;
    if (fs::is_directory(folder, ec) && std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(folder);
  };
  for (const auto& f : entry.files) add(fs::path(f.path).parent_path().string());
  if (auto halden = ZELO_folderPathForKey(ZELO_defaultsKey_FolderZeloHalden))
    for (const char* name : {ZELO_string_JobsPrinted, ZELO_string_JobsFailed}) add((fs::path(*halden) / name).string());
  return folders;
}
}  // namespace

bool AppDelegate::decideRecordedStarts(const std::string& serial, std::optional<int64_t> printsLeftIdle, bool final) {
  using ZELO_PageJournal::Kind;
  using ZELO_PageJournal::Verdict;
  bool decided = false;
  // One decision at a time, against the journal as it stands: the rescan and a printer's next start
  // may both try.
  syncOnAtomicQ([&] {
    releaseFlightsOfPagesGone();
    for (auto entry : ZELO_PageJournal::entries()) {
      if (entry.kind != Kind::Starting || entry.starting->printer != serial || journalInFlight_.count(entry.id)) continue;
      const Verdict verdict = ZELO_PageJournal::judge(*entry.starting, printsLeftIdle);
      if (verdict == Verdict::Unknown && !final) continue;
      const std::string name = entry.files.empty() ? entry.id : fs::path(entry.files.front().path).filename().string();
      const int64_t made = entry.copiesMade + (verdict == Verdict::Printed ? entry.starting->copies : 0);
      Logger::setError(Format("Job %@ was starting on printer %@ when the program stopped (%@ prints left before, %@ now; "
                              "%ld sheets of its own, up to %@ earlier ones): %s",
                              name, serial, entry.starting->printsLeft, printsLeftIdle,
                              static_cast<long>(entry.starting->copies), entry.starting->printsPending,
                              verdict == Verdict::Printed      ? "it printed"
                              : verdict == Verdict::NotPrinted ? "it did not print"
                                                               : "the printer cannot tell whether it printed"));
      entry.starting.reset();
      if (verdict == Verdict::Unknown) {
        entry.kind = Kind::Outcome;
        entry.printed = false;
        entry.reason = kMayHavePrinted;
      } else if (made >= std::max<int64_t>(1, entry.copiesAsked)) {
        entry.kind = Kind::Outcome;
        entry.printed = true;
      } else if (made > 0) {
        entry.kind = Kind::Progress;  // the other copies print
        entry.copiesMade = made;
      } else {
        ZELO_PageJournal::remove(entry);  // nothing printed: the job prints as it came
        decided = true;
        continue;
      }
      std::string why;
      if (!ZELO_PageJournal::write(entry, &why)) {
        Logger::setError(Format("The decision on job %@ cannot be recorded: %@", name, why));
        continue;
      }
      decided = true;
    }
  });
  return decided;
}

std::vector<std::string> AppDelegate::recoverJournaledJobs() {
  std::vector<std::string> handled;
  // Outcomes this run could not write: written and filed as soon as that can be done.
  std::vector<ZELO_PageJournal::Entry> unrecorded;
  syncOnAtomicQ([&] { unrecorded.swap(unrecorded_); });
  for (auto& entry : unrecorded) {
    auto present = entry.presentFiles();
    if (present.empty()) continue;
    std::string why;
    const bool journaled = ZELO_PageJournal::write(entry, &why);
    if (journaled) {
      setJournalBlocked(std::nullopt);
      continue;  // the journal's road below files it
    }
    for (const auto& p : present) handled.push_back(p);
    if (fileJobFiles(urlsOf(present), entry.printed, &why)) {
      conditions_.end(notFiledCondition(urlsOf(present).front()),
                      [&] { Logger::setError(Format("Job %@ is filed now", urlsOf(present).front().lastPathComponent())); });
      for (const auto& p : present) clearJobProblem(p);
      continue;
    }
    showJobProblem(urlsOf(present), "Not filed", why);
    tellNotFiled(urlsOf(present).front(), why);
    syncOnAtomicQ([&] { unrecorded_.push_back(entry); });
  }
  // A journal that failed is tried again, so that printing goes on once it can be written.
  if (journalBlocked()) {
    auto probe = ZELO_PageJournal::make({}, false);
    std::string why;
    if (ZELO_PageJournal::write(probe, &why)) {
      ZELO_PageJournal::remove(probe);
      setJournalBlocked(std::nullopt);
    } else {
      scheduleRetryRescan(5.0);
    }
  }

  const double now = std::chrono::duration<double>(dispatch::clock().now().time_since_epoch()).count();
  bool waiting = false;
  // Each entry with whether a page is filing it, both at one moment: a page changes its record only
  // while in flight, so one found idle is as it lies on the disk, never the leftover of a filing that
  // ended between the two looks.
  auto listed = [&] {
    std::vector<std::pair<ZELO_PageJournal::Entry, bool>> out;
    syncOnAtomicQ([&] {
      releaseFlightsOfPagesGone();
      for (auto& e : ZELO_PageJournal::entries()) {
        const bool busy = journalInFlight_.count(e.id) > 0;
        out.emplace_back(std::move(e), busy);
      }
    });
    return out;
  };
  // Recorded starts first: a decided one is filed, or printed, by this same pass.
  for (const auto& item : listed()) {
    const ZELO_PageJournal::Entry& entry = item.first;
    const bool busy = item.second;
    if (entry.kind != ZELO_PageJournal::Kind::Starting) continue;
    double seen = now;
    syncOnAtomicQ([&] { seen = recordedStartSeen_.emplace(entry.id, now).first->second; });
    if (busy) continue;
    const std::string& serial = entry.starting->printer;
    std::optional<int64_t> count;
    for (auto& printer : WENDRO_USBPrinter::printers())
      if (printer->printerSerialNumber() == serial) count = printer->printsLeftWhenIdle();
    if (!decideRecordedStarts(serial, count, now - seen >= kRecordedStartWait)) waiting = true;
  }

  for (const auto& item : listed()) {
    const ZELO_PageJournal::Entry& entry = item.first;
    const bool busy = item.second;
    auto present = busy ? std::vector<std::string>{} : entry.presentFiles();
    // Filed already, or gone: whatever lies under its names now is another job. The note goes once
    // the folders it may have left and gone into are on the disk; until then it waits, told already.
    if (!busy && present.empty()) {
      std::string why;
      if (!syncFolders(filingFolders(entry), &why)) {
        waiting = true;
        continue;
      }
      ZELO_PageJournal::remove(entry);
      for (const auto& f : entry.files) {
        clearJobProblem(f.path);
        conditions_.end(notFiledCondition(Url::fileURLWithPath(f.path)));
      }
      continue;
    }
    // Its remaining copies print; its page takes the count from the journal.
    if (entry.kind == ZELO_PageJournal::Kind::Progress && !busy) {
      for (const auto& f : entry.files) clearJobProblem(f.path);
      continue;
    }
    for (const auto& f : entry.files) handled.push_back(f.path);
    // A printer's queue is filing it right now.
    if (busy) continue;
    std::vector<Url> files = urlsOf(present);
    const std::string name = files.front().lastPathComponent();
    if (entry.kind == ZELO_PageJournal::Kind::Starting) {
      // Waiting for its printer's word; never printed meanwhile.
      showJobProblem(files, "Waiting", Format("started on printer %@ when the program stopped: waiting for the printer "
                                              "to tell whether it printed", entry.starting->printer));
      continue;
    }
    // Said at the first try; the retries while it cannot be filed say nothing new.
    const std::string notFiled = notFiledCondition(files.front());
    if (!conditions_.stands(notFiled))
      Logger::setError(Format("Job %@ %@ before it was filed: filing it instead of printing it again", name,
                              entry.printed ? "printed" : entry.reason.empty() ? "failed to print" : entry.reason));
    std::string why;
    bool trashed = false, destinationFailed = false;
    const bool filed = fileJobFiles(files, entry.printed, &why, &trashed, &destinationFailed);
    bool first = false;
    syncOnAtomicQ([&] { first = journalNotified_.insert(entry.id).second; });
    if (filed) {
      conditions_.end(notFiled, [&] { Logger::setError(Format("Job %@ is filed now", name)); });
      ZELO_PageJournal::remove(entry);
      for (const auto& f : entry.files) clearJobProblem(f.path);
      // Where it went, truly: a job the folder refused lies in the trash, whatever it may have done.
      std::string told;
      if (trashed) {
        told = entry.reason.empty() ? Format("Moved to the trash without printing it again: %@", why)
                                    : Format("Moved to the trash without printing it again (it %@): %@", entry.reason, why);
      } else {
        told = Format("Filed into \"%@\" without printing it again",
                      entry.printed ? ZELO_string_JobsPrinted : ZELO_string_JobsFailed);
        if (!entry.reason.empty()) told += Format(": it %@", entry.reason);
      }
      if (first)
        deliverNotification({Format(entry.printed          ? "Job %@ printed already"
                                    : entry.reason.empty() ? "Job %@ failed to print"
                                                           : "Job %@ may have printed",
                                    name),
                             told});
      continue;
    }
    showJobProblem(files, "Not filed", why);
    tellNotFiled(files.front(), why);
    waiting = true;
    // One that may have printed is told so now: it is told nothing more once it is filed.
    if (first && !entry.printed && !entry.reason.empty())
      deliverNotification({Format("Job %@ may have printed", name),
                           Format("Left in \"%@\" without printing it again, for it cannot be filed (it %@): %@",
                                  ZELO_string_JobsToBePrinted, entry.reason, why)});
    else if (first && !destinationFailed)
      deliverNotification({Format("Job %@ cannot be filed", name), Format("Error:%@", why)});
  }
  if (waiting) scheduleRetryRescan(5.0);
  return handled;
}

std::string AppDelegate::notFiledCondition(const Url& job) { return "job not filed:" + job.path(); }

void AppDelegate::tellNotFiled(const Url& job, const std::string& why) {
  conditions_.begin(notFiledCondition(job), [&] {
    Logger::setError(Format("Job %@ is not filed: %@; it stays in \"%@\" and is filed as soon as it can be, never "
                            "printed again",
                            job.lastPathComponent(), why, ZELO_string_JobsToBePrinted));
  });
}

// ---------------------------------------------------------------------------------------------------
// What the operator sees of them

std::vector<AppDelegate::PagePtr> AppDelegate::jobProblems() const { return jobProblems_; }

std::vector<AppDelegate::PagePtr> AppDelegate::pagesShown() const {
  auto pages = pagesPrinting_;
  pages.insert(pages.end(), jobProblems_.begin(), jobProblems_.end());
  return pages;
}

void AppDelegate::showJobProblem(const std::vector<Url>& files, const std::string& status, const std::string& reason) {
  if (files.empty()) return;
  WENDRO_Dispatch::performSyncOnMainQueue([&] {
    auto it = std::find_if(jobProblems_.begin(), jobProblems_.end(), rowOf(files.front().path()));
    PagePtr row = it != jobProblems_.end() ? *it : nullptr;
    if (row && row->status() == status && row->reason() == reason) return;
    willChangeValueForKey("pagesPrinting");
    if (!row) {
      // Only a row to show: it is never given to a printer.
      row = WENDRO_PrintPage::make();
      // All of the job's files, which the window's commands (trash, reveal) act on.
      row->setFileURLs(files);
      jobProblems_.push_back(row);
    }
    row->setStatus(status);
    row->setReason(reason);
    didChangeValueForKey("pagesPrinting");
  });
}

void AppDelegate::clearJobProblem(const std::string& path) {
  WENDRO_Dispatch::performSyncOnMainQueue([&] {
    auto it = std::find_if(jobProblems_.begin(), jobProblems_.end(), rowOf(path));
    if (it == jobProblems_.end()) return;
    willChangeValueForKey("pagesPrinting");
    jobProblems_.erase(it);
    didChangeValueForKey("pagesPrinting");
  });
}
