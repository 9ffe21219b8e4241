// The jobs that cannot go on and what the program remembers of them: job files that gave no page (read
// again only once they change, their refusal logged once), jobs whose page has an outcome but whose
// files are not filed yet (the journal: filed at the next rescan, never printed again), and the rows
// the operator sees for both among the waiting jobs.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <filesystem>

#include "app/AppDelegate.h"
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

std::vector<std::string> AppDelegate::recoverJournaledJobs() {
  std::vector<std::string> handled;
  for (const auto& entry : ZELO_PageJournal::entries()) {
    bool busy = false;
    syncOnAtomicQ([&] { busy = journalInFlight_.count(entry.id) > 0; });
    auto present = busy ? std::vector<std::string>{} : entry.presentFiles();
    // Filed already, or gone: whatever lies under its names now is another job.
    if (!busy && present.empty()) {
      ZELO_PageJournal::remove(entry);
      for (const auto& f : entry.files) clearJobProblem(f.path);
      continue;
    }
    for (const auto& f : entry.files) handled.push_back(f.path);
    // A printer's queue is filing it right now.
    if (busy) continue;
    std::vector<Url> files;
    for (const auto& p : present) files.push_back(Url::fileURLWithPath(p, fs::is_directory(p)));
    const std::string name = files.front().lastPathComponent();
    Logger::setError(Format("Job %@ %@ before it was filed: filing it instead of printing it again", name,
                            entry.printed ? "printed" : "failed to print"));
    std::string why;
    bool trashed = false;
    const bool filed = fileJobFiles(files, entry.printed, &why, &trashed);
    bool first = false;
    syncOnAtomicQ([&] { first = journalNotified_.insert(entry.id).second; });
    if (filed) {
      ZELO_PageJournal::remove(entry);
      for (const auto& f : entry.files) clearJobProblem(f.path);
      // Where it went, truly: a job the folder refused lies in the trash.
      if (first)
        deliverNotification({Format(entry.printed ? "Job %@ printed already" : "Job %@ failed to print", name),
                             trashed ? Format("Moved to the trash without printing it again: %@", why)
                                     : Format("Filed into \"%@\" without printing it again",
                                              entry.printed ? ZELO_string_JobsPrinted : ZELO_string_JobsFailed)});
      continue;
    }
    showJobProblem(files, "Not filed", why);
    if (first) deliverNotification({Format("Job %@ cannot be filed", name), Format("Error:%@", why)});
  }
  return handled;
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
