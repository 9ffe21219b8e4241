/*
 * Keeps a journal of print jobs on disk, one XML property list per entry, so that a start, its
 * progress or its outcome outlives the process. make records the identity of the files, write
 * stores the entry under its id, and entries reads the folder back. presentFiles then tells which
 * recorded files are still the same ones, and judge decides from the printer's remaining prints
 * whether a started job came out. Writing an entry again under the same id replaces the earlier
 * one.
 */
#include "app/ZELO_PageJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "app/ZELO_Condition.h"
#include "app/ZELO_Filing.h"
#include "platform/base/Date.h"
#include "platform/base/Format.h"
#include "platform/plist/Value.h"
#include "support/Logger.h"

namespace fs = std::filesystem;
using zelo::Format;
using zelo::Value;

namespace ZELO_PageJournal {

// Device and inode alone are not enough, because a file system may give a deleted file's inode
// number to a new file; the time tells the two apart. A symbolic link is identified itself, not
// its target. On failure the outputs are left untouched.
bool fileIdentity(const std::string& path, uint64_t* device, uint64_t* inode, int64_t* born) {
  struct statx st;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME | STATX_CTIME, &st) != 0)
    return false;
  *device = (static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  *inode = st.stx_ino;
  // Not every file system reports a birth time; the time of the last status change stands in for
  // it there.
  const auto& t = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_ctime;
  *born = t.tv_sec * 1000000000LL + t.tv_nsec;
  return true;
}

namespace {
constexpr const char* kExtension = ".journal";
std::atomic<int> gWriteFault{0};

// write may take fewer bytes than offered or be interrupted by a signal, so the loop goes on from
// what is done until everything is out.
bool writeWhole(int fd, const zelo::Data& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Gives a whole entry or nothing: a missing "printed" flag, file list or part of a file's identity
// refuses all of it. Counts, model and reason fall back to defaults instead.
std::optional<Entry> readEntry(const fs::path& path) {
  zelo::Error error;
  auto v = zelo::readPlistFile(path.string(), &error);
  if (!v || !v->isDict()) return std::nullopt;
  Entry e;
  e.id = path.filename().string();
  auto printed = v->find("printed");
  if (!printed || !printed->isBool()) return std::nullopt;
  e.printed = *printed->asBool();
  auto integer = [&](const Value& d, const char* key) -> std::optional<int64_t> {
    auto x = d.find(key);
    return x ? x->asInt() : std::nullopt;
  };
  // An entry without "kind" keeps the default of Entry; an unknown word is refused rather than
  // taken for an outcome.
  if (auto kind = v->string("kind")) {
    if (*kind == "starting") e.kind = Kind::Starting;
    else if (*kind == "progress") e.kind = Kind::Progress;
    else if (*kind != "outcome") return std::nullopt;
  }
  if (auto start = v->find("starting"); start && start->isDict()) {
    Start st;
    auto printer = start->string("printer");
    if (!printer) return std::nullopt;
    st.printer = *printer;
    st.model = start->string("model").value_or("");
    st.printsLeft = integer(*start, "printsLeft");
    st.printsPending = integer(*start, "printsPending");
    st.copies = integer(*start, "copies").value_or(1);
    e.starting = st;
  }
  // A start is of use only with its printer record, which holds the counts judge needs.
  if (e.kind == Kind::Starting && !e.starting) return std::nullopt;
  e.copiesMade = integer(*v, "copiesMade").value_or(0);
  e.copiesAsked = integer(*v, "copiesAsked").value_or(0);
  e.reason = v->string("reason").value_or("");
  const Value::Array* files = v->array("files");
  if (!files) return std::nullopt;
  for (const Value& f : *files) {
    auto p = f.string("path");
    auto device = f.find("device"), inode = f.find("inode"), born = f.find("born");
    if (!p || !device || !inode || !born || !device->asUInt() || !inode->asUInt() || !born->asInt()) return std::nullopt;
    e.files.push_back({*p, *device->asUInt(), *inode->asUInt(), *born->asInt()});
  }
  return e;
}
}  // namespace

// A path alone proves nothing: a file that was deleted and made anew under the same name differs
// in identity and is left out.
std::vector<std::string> Entry::presentFiles() const {
  std::vector<std::string> out;
  for (const File& f : files) {
    uint64_t device = 0, inode = 0;
    int64_t born = 0;
    if (fileIdentity(f.path, &device, &inode, &born) && device == f.device && inode == f.inode && born == f.born)
      out.push_back(f.path);
  }
  return out;
}

// Compares how far the remaining prints fell with what each outcome allows. With 100 left, 1
// pending and 2 copies, not printed allows a fall of 0 to 1 and printed one of 2 to 3: 99 now
// gives NotPrinted, 98 gives Printed. With 2 pending, a fall of 2 fits both ranges and stays
// Unknown.
Verdict judge(const Start& start, std::optional<int64_t> printsLeftNow) {
  if (!start.printsLeft || !printsLeftNow) return Verdict::Unknown;
  const int64_t used = *start.printsLeft - *printsLeftNow, q = start.copies;
  // Not printed: only earlier sheets were made (0 to pending). Printed: its own and 0 to pending more.
  if (!start.printsPending) return used == 0 ? Verdict::NotPrinted : Verdict::Unknown;
  const int64_t pending = *start.printsPending;
  const bool couldBeNot = used >= 0 && used <= pending, couldBe = used >= q && used <= pending + q;
  // Equal means that both fit or neither does, for instance when the count rose because used is
  // negative. Neither case proves anything.
  if (couldBeNot == couldBe) return Verdict::Unknown;
  return couldBe ? Verdict::Printed : Verdict::NotPrinted;
}

// A relative or empty XDG_STATE_HOME is passed over for the folder under HOME; without either
// there is no journal folder.
std::optional<std::string> folder() {
  std::string state;
  if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s == '/') state = s;
  else if (const char* h = std::getenv("HOME"); h && *h) state = std::string(h) + "/.local/state";
  else return std::nullopt;
  return state + "/zelo-halden/journal";
}

// Only builds the entry in memory; write stores it. The id starts with the time, so the sort in
// entries puts older entries first.
Entry make(const std::vector<std::string>& files, bool printed) {
  static std::atomic<uint64_t> counter{0};
  Entry e;
  // Unique within the process by the counter, across processes by the process and the time.
  e.id = Format("%lld-%d-%llu%s", static_cast<long long>(zelo::Date::now().unixTime() * 1000), ::getpid(),
                static_cast<unsigned long long>(++counter), kExtension);
  e.printed = printed;
  for (const auto& path : files) {
    File f{path};
    // The result is not checked: a file that cannot be looked up is still listed with its path.
    fileIdentity(path, &f.device, &f.inode, &f.born);
    e.files.push_back(f);
  }
  return e;
}

void setWriteFaultForTests(int error) { gWriteFault = error; }

bool write(const Entry& entry, std::string* error) {
  auto dir = folder();
  if (!dir) {
    if (error) *error = "there is no home folder for the journal";
    return false;
  }
  // An injected fault returns before the disk is touched.
  if (const int fault = gWriteFault.load()) {
    if (error) *error = Format("cannot write %@/%@: %s", *dir, entry.id, strerror(fault));
    return false;
  }
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) {
    if (error) *error = Format("cannot make the journal folder %@: %@", *dir, ec.message());
    return false;
  }
  Value::Array files;
  for (const File& f : entry.files)
    files.push_back(Value(Value::Dict{{"path", Value(f.path)}, {"device", Value(f.device)}, {"inode", Value(f.inode)},
                                      {"born", Value(static_cast<long long>(f.born))}}));
  // Indexed by the value of Kind, so the words must stay in the order of its enumerators;
  // readEntry compares against the same words.
  static constexpr const char* kKinds[] = {"outcome", "starting", "progress"};
  Value::Dict dict{{"printed", Value(entry.printed)}, {"files", Value(files)}, {"recorded", Value(zelo::Date::now())},
                   {"kind", Value(kKinds[static_cast<int>(entry.kind)])},
                   {"copiesMade", Value(static_cast<long long>(entry.copiesMade))},
                   {"copiesAsked", Value(static_cast<long long>(entry.copiesAsked))}};
  if (!entry.reason.empty()) dict["reason"] = Value(entry.reason);
  if (entry.starting) {
    Value::Dict st{{"printer", Value(entry.starting->printer)}, {"model", Value(entry.starting->model)},
                   {"copies", Value(static_cast<long long>(entry.starting->copies))}};
    if (entry.starting->printsLeft) st["printsLeft"] = Value(static_cast<long long>(*entry.starting->printsLeft));
    if (entry.starting->printsPending)
      st["printsPending"] = Value(static_cast<long long>(*entry.starting->printsPending));
    dict["starting"] = Value(st);
  }
  auto data = zelo::writePlist(Value(dict), zelo::PlistFormat::XML);
  // The partial file lies in the same folder, so the rename replaces the target in one step and a
  // reader sees the old entry or the new one, never half of one. The leading dot makes entries
  // skip a partial left by a crash.
  const std::string target = *dir + "/" + entry.id, partial = *dir + "/." + entry.id + ".partial";
  int fd = data ? ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  bool ok = fd >= 0 && writeWhole(fd, *data) && ::fsync(fd) == 0;
  // Saved at once, since the close below may overwrite errno.
  int e = errno;
  // A descriptor's last write errors can come at its close (network file systems).
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  struct stat st;
  // Has to be asked before the rename; afterwards the target exists in both cases.
  const bool replacing = ::lstat(target.c_str(), &st) == 0;
  if (ok && (e = ZELO_Filing::step("rename", target)) != 0) ok = false;
  if (ok && ::rename(partial.c_str(), target.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  // Written only once the folder holds its new name on the disk.
  if (ok && (e = ZELO_Filing::syncFolder(*dir)) != 0) {
    ok = false;
    // What lies there is then what the caller believes: a new entry goes again; one that replaced an
    // older one stays, the truer of the two (an outcome over its start).
    if (!replacing) ::unlink(target.c_str());
  }
  if (!ok) {
    ::unlink(partial.c_str());
    if (error) *error = Format("cannot write %@: %s", target, strerror(e));
    return false;
  }
  return true;
}

// An entry that is already gone counts as removed, as does any entry when there is no journal
// folder, so a repeated call succeeds.
bool remove(const Entry& entry, std::string* error) {
  auto dir = folder();
  if (!dir) return true;
  const std::string path = *dir + "/" + entry.id;
  int e = ZELO_Filing::step("remove", path);
  if (e == 0 && ::unlink(path.c_str()) != 0 && errno != ENOENT) e = errno;
  // Told once an entry when it cannot go, and once when it went at last: it is tried at each rescan.
  static std::mutex mutex;
  static std::set<std::string> refused;
  bool told = false;
  {
    std::lock_guard g(mutex);
    // On success, told means that an earlier refusal was logged, so its end is worth a line. On
    // failure it means that this refusal was logged before, and the log stays quiet.
    told = e == 0 ? refused.erase(entry.id) > 0 : !refused.insert(entry.id).second;
  }
  if (e == 0) {
    if (told) Logger::setError(Format("The journal entry %@ is removed now", path));
    return true;
  }
  const std::string why = Format("cannot remove %@: %s", path, strerror(e));
  if (!told) Logger::setError(Format("The journal entry %@ cannot be removed: %s; it is tried again later", path, strerror(e)));
  // The caller gets the reason at every failure, logged or not.
  if (error) *error = why;
  return false;
}

std::vector<Entry> entries() {
  std::vector<Entry> out;
  auto dir = folder();
  if (!dir) return out;
  std::error_code ec;
  // A folder that is missing or cannot be listed ends the loop without throwing; what was read
  // until then is returned.
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || it->path().extension() != kExtension) continue;
    const std::string key = "unreadable journal entry " + it->path().string();
    if (auto e = readEntry(it->path())) {
      out.push_back(*e);
      ZELO_Conditions::shared().end(key);
      continue;
    }
    // Removed between the listing and the read: its job was filed meanwhile, which is no fault.
    std::error_code gone;
    // When the check itself fails, the entry is taken as still there and reported.
    if (!fs::exists(it->path(), gone) && !gone) continue;
    // The folder is listed at every rescan: told once an entry.
    ZELO_Conditions::shared().begin(key, [&] { Logger::setError(Format("%@ left where it is", key)); });
  }
  // Directory listings come in no fixed order.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
  return out;
}

}  // namespace ZELO_PageJournal
