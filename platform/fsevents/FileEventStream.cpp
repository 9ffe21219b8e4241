/*
 * Turns inotify reports into batched callbacks in two stages. A Watcher on its own loop thread
 * keeps the kernel watches matched to the roots and translates each buffer of reports into
 * RawEvents; these are posted to the stream's queue, where Core::ingest() merges them by path and
 * deliverLocked() calls the client. The Watcher's tables belong to the loop thread and need no
 * lock, while Core's state is guarded by m. A generation number, raised by each start and stop,
 * makes blocks queued for an earlier run do nothing. A queue must be set before start().
 */
#include "platform/fsevents/FileEventStream.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "platform/base/Log.h"
#include "platform/dispatch/FdReadLoop.h"

namespace fsevents {

namespace {

constexpr uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// Shared by all streams in the process, so two streams never give out the same id, and a restarted
// stream carries on upwards.
std::atomic<uint64_t> gNextEventId{1};

struct RawEvent {
  std::string path;
  uint32_t flags = 0;
};

// Makes "/a/b/../c/" into "/a/c" by text alone; links are not resolved. The trailing slash has to
// go because join(), parentOf() and isUnder() expect paths without one. An empty path means the
// current folder.
std::string normalized(const std::string& p) {
  std::error_code ec;
  std::filesystem::path a = std::filesystem::absolute(p.empty() ? std::string(".") : p, ec);
  std::string s = (ec ? std::filesystem::path(p) : a).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// "/a/b" gives "/a"; both "/a" and "/" give "/", which is what ends the upward search in anchor().
std::string parentOf(const std::string& p) {
  auto i = p.rfind('/');
  if (i == std::string::npos || i == 0) return "/";
  return p.substr(0, i);
}

std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Strictly below: "/a/b/c" is under "/a/b", but "/a/b" itself and "/a/bc" are not. The check for
// the slash after the prefix rules out the latter.
bool isUnder(const std::string& p, const std::string& dir) {
  if (dir == "/") return p.size() > 1 && p[0] == '/';
  return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/';
}

// Follows links, so a root that is a link to a folder is watched as a folder.
bool isDirFollowing(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Does not follow links, so a link whose target is missing still counts as present.
bool existsNoFollow(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Several bits may combine: IN_CREATE with IN_ISDIR gives 0x100 | 0x20000 = 0x20100. Whatever is
// not a folder is called a file, links included.
uint32_t itemFlags(uint32_t mask) {
  uint32_t f = 0;
  if (mask & IN_CREATE) f |= kEventFlagItemCreated;
  if (mask & IN_DELETE) f |= kEventFlagItemRemoved;
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) f |= kEventFlagItemRenamed;
  if (mask & IN_MODIFY) f |= kEventFlagItemModified;
  if (mask & IN_ATTRIB) f |= kEventFlagItemInodeMetaMod;
  f |= (mask & IN_ISDIR) ? kEventFlagItemIsDir : kEventFlagItemIsFile;
  return f;
}

// The reading side: the inotify instance, its watches and what they mean. Everything here runs on
// the loop's thread (and, before the loop starts, on the thread that starts the stream).
class Watcher {
 public:
  using Emit = std::function<void(std::vector<RawEvent>)>;

  Watcher(const std::vector<std::string>& roots, bool fileEvents, Emit emit)
      : fileEvents_(fileEvents), emit_(std::move(emit)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    for (const auto& r : roots) roots_.push_back(Root{r});
    std::vector<RawEvent> none;
    // The watches are placed before the loop starts, so the tables are never touched by two
    // threads. Appear flags of 0 keep what exists already from being reported as new.
    for (size_t i = 0; i < roots_.size(); ++i) anchor(i, none, 0);
    loop_ = std::make_unique<dispatch::FdReadLoop>(fd_, [this] { return drain(); });
  }
  ~Watcher() {
    loop_.reset();  // joins before the descriptor goes
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0 && loop_; }
  void barrier() {
    if (loop_) loop_->barrier();
  }

 private:
  // anchor() leaves at most one of top and anchor set, and neither when no watch could be placed.
  // -1 means none.
  struct Root {
    std::string path;
    int top = -1;      // the root's own watch while it is a folder
    int anchor = -1;   // the nearest existing folder's watch while it is not one
    bool exists = false;
  };
  // One kernel watch can serve a tree and waiting roots at the same time, because inotify keeps a
  // single watch for each folder in an instance.
  struct Watch {
    std::string path;
    bool tree = false;
    std::set<size_t> anchorFor;  // roots that wait in this folder
  };

  int addWatch(const std::string& path, bool follow) {
    // IN_ONLYDIR makes the call fail if the path has stopped being a folder since it was checked.
    uint32_t mask = kWatchMask | IN_ONLYDIR | (follow ? 0 : IN_DONT_FOLLOW);
    int wd = inotify_add_watch(fd_, path.c_str(), mask);
    if (wd < 0) {
      // Running out of watches is logged once for each Watcher, as a large tree could otherwise
      // repeat it for every folder.
      if ((errno == ENOSPC || errno == ENOMEM) && !warnedLimit_) {
        warnedLimit_ = true;
        platformLogLimit(path);
      }
      return -1;
    }
    // Adding a folder that is already watched returns its existing number. The entry then keeps
    // its first path and the roles it has.
    auto it = byWd_.find(wd);
    if (it == byWd_.end()) {
      byWd_[wd].path = path;
      byPath_[path] = wd;
    }
    return wd;
  }
  static void platformLogLimit(const std::string& path) {
    zelo::platformLog("inotify: no more watches (fs.inotify.max_user_watches); " + path + " and below are not watched");
  }

  void forget(int wd) {
    auto it = byWd_.find(wd);
    if (it == byWd_.end()) return;
    auto p = byPath_.find(it->second.path);
    // The path may have passed to a newer watch meanwhile, and that entry must stay.
    if (p != byPath_.end() && p->second == wd) byPath_.erase(p);
    byWd_.erase(it);
    // The kernel answers with IN_IGNORED. As the entry is already gone, handle() drops that
    // report.
    inotify_rm_watch(fd_, wd);
  }

  // Called when a role has ended. The watch stays while it is part of a tree or other roots still
  // wait in it.
  void dropRole(int wd) {
    auto it = byWd_.find(wd);
    if (it != byWd_.end() && !it->second.tree && it->second.anchorFor.empty()) forget(wd);
  }

  // Watches dir and every folder below it. With report, what is found inside is reported as created:
  // it came after the folder did, before its watch was in place.
  void addTree(const std::string& dir, bool followTop, bool report, std::vector<RawEvent>& out) {
    // An explicit stack instead of recursion, so deep trees do not use up the thread's stack.
    std::vector<std::pair<std::string, bool>> todo{{dir, followTop}};
    while (!todo.empty()) {
      auto [d, follow] = todo.back();
      todo.pop_back();
      // The watch comes before the listing: an entry made in between shows up in at least one of
      // them. If it shows up in both, ingest() merges the two.
      int wd = addWatch(d, follow);
      if (wd < 0) continue;
      byWd_[wd].tree = true;
      DIR* dp = ::opendir(d.c_str());
      if (!dp) continue;
      while (dirent* e = ::readdir(dp)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        std::string child = join(d, e->d_name);
        bool isDir = e->d_type == DT_DIR;
        // Some file systems leave the type out of the listing. lstat() then decides without
        // following links, so a link to a folder is not descended into.
        if (e->d_type == DT_UNKNOWN) {
          struct stat st {};
          isDir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (isDir) todo.emplace_back(child, false);
        if (report) push(out, child, kEventFlagItemCreated | (isDir ? kEventFlagItemIsDir : kEventFlagItemIsFile), d);
      }
      ::closedir(dp);
    }
  }

  // Stops watching dir and everything below it; roots that waited in there look for a new place.
  void removeTree(const std::string& dir, std::vector<RawEvent>& out) {
    std::vector<int> gone;
    auto it = byPath_.find(dir);
    if (it != byPath_.end()) gone.push_back(it->second);
    for (auto i = byPath_.upper_bound(dir); i != byPath_.end() && isUnder(i->first, dir); ++i) gone.push_back(i->second);
    // Gathered first and placed again only after the loop, so that no root picks a watch which is
    // about to be forgotten.
    std::set<size_t> homeless;
    for (int wd : gone) {
      auto w = byWd_.find(wd);
      if (w == byWd_.end()) continue;
      homeless.insert(w->second.anchorFor.begin(), w->second.anchorFor.end());
      for (auto& r : roots_) {
        if (r.top == wd) r.top = -1;
        if (r.anchor == wd) r.anchor = -1;
      }
      forget(wd);
    }
    for (size_t i : homeless) anchor(i, out, kEventFlagItemCreated);
  }

  // Puts root i where it belongs now: watched as a tree when it is a folder, otherwise waiting in its
  // nearest existing folder. When it has come into being, that is reported with appearFlags. The
  // folders may change while this runs: what appeared before a watch was in place is looked for after.
  void anchor(size_t i, std::vector<RawEvent>& out, uint32_t appearFlags) {
    Root& r = roots_[i];
    // Leave the old waiting place first. Its watch goes too unless something else needs it; a
    // place that is still right is simply watched again below.
    if (r.anchor >= 0) {
      auto w = byWd_.find(r.anchor);
      if (w != byWd_.end()) w->second.anchorFor.erase(i);
      int old = r.anchor;
      r.anchor = -1;
      dropRole(old);
    }
    bool wasThere = r.exists;
    // Each retry means that a folder came or went between a check and its watch. The limit keeps
    // constant change from holding the loop thread here for good.
    for (int tries = 0; tries < 64 && r.top < 0; ++tries) {
      if (isDirFollowing(r.path)) {
        int wd = addWatch(r.path, true);
        if (wd < 0) {
          if (isDirFollowing(r.path)) return;  // there, but it cannot be watched
          continue;
        }
        r.top = wd;
        r.exists = true;
        if (!wasThere && appearFlags) push(out, r.path, appearFlags | kEventFlagItemIsDir, r.path);
        // Visits the top folder again, gets the same watch number and marks it as a tree. Contents
        // are reported only for a newly created root; for one that was renamed into place the
        // root's own event is enough.
        addTree(r.path, true, !wasThere && (appearFlags & kEventFlagItemCreated), out);
        return;
      }
      std::string d = parentOf(r.path);
      while (d != "/" && !isDirFollowing(d)) d = parentOf(d);
      int wd = addWatch(d, true);
      if (wd < 0) continue;
      // Looked at before the folder check, so that a folder made in between is caught by one of them.
      bool present = existsNoFollow(r.path);
      // For root "/a/b/c" waiting in "/a", rest is "b/c" and the folder tested is "/a/b". If that
      // exists by now, waiting in "/a" would miss what happens inside it.
      std::string rest = r.path.substr(d == "/" ? 1 : d.size() + 1);
      if (isDirFollowing(join(d, rest.substr(0, rest.find('/'))))) {
        dropRole(wd);  // the next folder down came meanwhile
        continue;
      }
      r.anchor = wd;
      byWd_[wd].anchorFor.insert(i);
      r.exists = present;
      // Reached only for something that is not a folder. A path already known to exist is not
      // announced again.
      if (!wasThere && r.exists && appearFlags) push(out, r.path, appearFlags | kEventFlagItemIsFile, r.path);
      return;
    }
  }

  // Root i, a folder until now, has gone (removed, renamed, or its file system unmounted).
  void rootGone(size_t i, uint32_t how, std::vector<RawEvent>& out) {
    Root& r = roots_[i];
    push(out, r.path, how | kEventFlagItemIsDir, r.path);
    // Must be cleared before anchor() runs, since its loop does nothing while top is set.
    r.top = -1;
    r.exists = false;
    removeTree(r.path, out);
    anchor(i, out, kEventFlagItemCreated);
  }

  // Every item event passes through here, so this one test decides whether clients see items or
  // just the folder concerned. In folder mode many changes in one folder become a single path in
  // the batch.
  void push(std::vector<RawEvent>& out, const std::string& item, uint32_t flags, const std::string& folder) {
    if (fileEvents_) out.push_back({item, flags});
    else out.push_back({folder, kEventFlagNone});
  }

  // Reports were lost, so the tables can no longer be trusted: every root is told to rescan, all
  // watches are dropped and each root is placed afresh. Flags of 0 are passed because the rescan
  // already covers whatever appeared.
  void overflow(std::vector<RawEvent>& out) {
    for (auto& r : roots_) out.push_back({r.path, kEventFlagMustScanSubDirs | kEventFlagKernelDropped});
    // The numbers are copied first because forget() erases from the map being walked.
    std::vector<int> all;
    for (auto& [wd, w] : byWd_) all.push_back(wd);
    for (int wd : all) forget(wd);
    for (auto& r : roots_) r.top = r.anchor = -1;
    for (size_t i = 0; i < roots_.size(); ++i) anchor(i, out, 0);
  }

  void handle(const inotify_event& ev, std::vector<RawEvent>& out) {
    if (ev.mask & IN_Q_OVERFLOW) return overflow(out);
    auto it = byWd_.find(ev.wd);
    if (it == byWd_.end()) return;
    // Copies, not references: the calls below add and erase watches, which can destroy this entry.
    std::string dir = it->second.path;
    std::string name = ev.len ? std::string(ev.name) : std::string();
    bool tree = it->second.tree;
    std::set<size_t> waiting = it->second.anchorFor;

    // These concern the watched folder itself, not an entry in it. A subfolder of a tree needs no
    // event here, as its parent's watch reports the change by name.
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
      uint32_t how = (ev.mask & IN_MOVE_SELF) ? kEventFlagItemRenamed : kEventFlagItemRemoved;
      for (size_t i = 0; i < roots_.size(); ++i)
        if (roots_[i].top == ev.wd) rootGone(i, how, out);
      if (byWd_.count(ev.wd) && !byWd_[ev.wd].anchorFor.empty()) {
        // Roots waiting in the vanished folder move to the nearest one that still exists. Their
        // anchor is cleared before forget() so that anchor() does not look up the old number.
        auto w = byWd_[ev.wd].anchorFor;
        for (size_t i : w) roots_[i].anchor = -1;
        forget(ev.wd);
        for (size_t i : w) anchor(i, out, kEventFlagItemCreated);
      }
      // The kernel has already dropped the watch in these cases, so only the tables are cleaned
      // and inotify_rm_watch is not called.
      if (ev.mask & (IN_IGNORED | IN_UNMOUNT)) {
        auto w = byWd_.find(ev.wd);
        if (w != byWd_.end()) {
          byPath_.erase(w->second.path);
          byWd_.erase(w);
        }
      }
      return;
    }
    if (name.empty()) return;
    std::string item = join(dir, name);

    if (tree) {
      push(out, item, itemFlags(ev.mask), dir);
      if (ev.mask & IN_ISDIR) {
        // A new folder's contents are reported because they may have been made before its watch
        // was in place. For a folder moved in, the rename event stands for all of it.
        if (ev.mask & IN_CREATE) addTree(item, false, true, out);
        else if (ev.mask & IN_MOVED_TO) addTree(item, false, false, out);
        else if (ev.mask & (IN_MOVED_FROM | IN_DELETE)) removeTree(item, out);
      }
    }
    for (size_t i : waiting) {
      Root& r = roots_[i];
      if (!isUnder(r.path, dir)) continue;
      std::string rest = r.path.substr(dir == "/" ? 1 : dir.size() + 1);
      // Only the next step on the way to the root matters. For root "/a/b/c" waiting in "/a" that
      // is "b": its creation moves the waiting place down to "/a/b", while other names in "/a" are
      // ignored.
      std::string next = rest.substr(0, rest.find('/'));
      if (next != name) continue;
      bool isRootItself = parentOf(r.path) == dir;
      bool appears = ev.mask & (IN_CREATE | IN_MOVED_TO);
      bool goes = ev.mask & (IN_DELETE | IN_MOVED_FROM);
      // Its appearance is reported by anchor(); anything else (also a replacement) here.
      if (isRootItself && !tree && r.exists) push(out, item, itemFlags(ev.mask), item);
      // Cleared before anchor(), so that a later return of the path counts as an appearance.
      if (isRootItself && goes) r.exists = false;
      if (appears || goes) anchor(i, out, (ev.mask & IN_MOVED_TO) ? kEventFlagItemRenamed : kEventFlagItemCreated);
    }
  }

  // Reads until the descriptor is empty, which is what makes barrier() mean that everything
  // reported so far has been passed on. Returning false ends the loop, and happens only on a real
  // read error.
  bool drain() {
    // The kernel writes whole event records into the buffer, so it must have their alignment.
    alignas(inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      if (n == 0) return true;
      std::vector<RawEvent> out;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        handle(*ev, out);
        // len covers the name together with its padding, so this lands exactly on the next record.
        p += sizeof(inotify_event) + ev->len;
      }
      if (!out.empty()) emit_(std::move(out));
    }
  }

  int fd_ = -1;
  bool fileEvents_;
  Emit emit_;
  bool warnedLimit_ = false;
  std::vector<Root> roots_;
  std::unordered_map<int, Watch> byWd_;
  std::map<std::string, int> byPath_;
  std::unique_ptr<dispatch::FdReadLoop> loop_;
};

}  // namespace

struct Stream::Core : std::enable_shared_from_this<Core> {
  std::mutex m;
  Callback callback;
  std::vector<std::string> paths;
  std::vector<std::string> roots;
  double latency = 0;
  uint32_t flags = 0;
  dispatch::QueuePtr q;
  uint64_t generation = 0;
  bool running = false;
  std::shared_ptr<Watcher> watcher;

  // The batch being collected, on the queue.
  std::vector<std::string> batchPaths;
  std::vector<uint32_t> batchFlags;
  std::vector<uint64_t> batchIds;
  std::unordered_map<std::string, size_t> batchIndex;
  bool scheduled = false;
  std::optional<dispatch::TimePoint> lastDelivery;

  void clearBatchLocked() {
    batchPaths.clear();
    batchFlags.clear();
    batchIds.clear();
    batchIndex.clear();
    scheduled = false;
  }

  // Expects lk to hold m and returns with it released. The callback runs unlocked, on a copy, so
  // it can call stop() or invalidate() without deadlocking or destroying the function being run.
  void deliverLocked(std::unique_lock<std::mutex>& lk) {
    auto paths = std::move(batchPaths);
    auto fl = std::move(batchFlags);
    auto ids = std::move(batchIds);
    // Also resets scheduled, so the next event can start a new batch.
    clearBatchLocked();
    lastDelivery = dispatch::clock().now();
    Callback cb = callback;
    lk.unlock();
    if (cb) cb(paths, fl, ids);
  }

  void ingest(uint64_t gen, const std::vector<RawEvent>& events) {
    std::unique_lock lk(m);
    // A block queued before stop() may run after a restart; its older generation keeps it out of
    // the new batch.
    if (gen != generation || !running) return;
    for (const auto& e : events) {
      auto [it, fresh] = batchIndex.emplace(e.path, batchPaths.size());
      if (fresh) {
        batchPaths.push_back(e.path);
        batchFlags.push_back(e.flags);
        batchIds.push_back(gNextEventId.fetch_add(1));
      } else {
        // A repeated path keeps its place and takes the newest id. Created (0x100) followed by
        // modified (0x1000) gives 0x1100.
        batchFlags[it->second] |= e.flags;
        batchIds[it->second] = gNextEventId.fetch_add(1);
      }
    }
    // A delivery already scheduled will take these events along, so no second timer is needed.
    if (batchPaths.empty() || scheduled) return;
    auto now = dispatch::clock().now();
    auto lat = dispatch::secondsToDuration(latency);
    bool noDefer = flags & kCreateFlagNoDefer;
    // With a latency of 0.5 and a delivery at 10.0, an event at 10.2 waits until 10.5 and one at
    // 10.7 goes out at once. Without the flag, the event at 10.2 would wait until 10.7.
    if (noDefer && (!lastDelivery || now - *lastDelivery >= lat)) return deliverLocked(lk);
    // lastDelivery is set here whenever noDefer is, as the line above has returned otherwise.
    auto due = noDefer ? *lastDelivery + lat : now + lat;
    scheduled = true;
    q->asyncAfter(due, [self = shared_from_this(), gen] {
      std::unique_lock lk(self->m);
      if (gen != self->generation || !self->scheduled) return;
      self->deliverLocked(lk);
    });
  }
};

Stream::Stream(Callback callback, std::vector<std::string> paths, double latency, uint32_t createFlags)
    : core_(std::make_shared<Core>()) {
  core_->callback = std::move(callback);
  // The roots are made before paths is moved away. The client's own spelling is kept for paths().
  for (const auto& p : paths) core_->roots.push_back(normalized(p));
  core_->paths = std::move(paths);
  core_->latency = latency;
  core_->flags = createFlags;
}

Stream::~Stream() {
  stop();
  invalidate();
}

void Stream::setDispatchQueue(dispatch::QueuePtr q) {
  std::lock_guard g(core_->m);
  core_->q = std::move(q);
}

bool Stream::start() {
  std::unique_lock lk(core_->m);
  if (core_->running) return true;
  if (!core_->q) return false;
  uint64_t gen = ++core_->generation;
  // A weak reference, because Core owns the Watcher, which owns this closure; a strong one would
  // keep all of them alive.
  std::weak_ptr<Core> weak = core_;
  auto q = core_->q;
  // The loop may report before running is set. Nothing is lost, since ingest() needs m, which is
  // held here until start() returns.
  auto w = std::make_shared<Watcher>(core_->roots, (core_->flags & kCreateFlagFileEvents) != 0,
                                     [weak, q, gen](std::vector<RawEvent> evs) {
                                       auto c = weak.lock();
                                       if (!c) return;
                                       q->async([c, gen, evs = std::move(evs)] { c->ingest(gen, evs); });
                                     });
  if (!w->ok()) return false;
  core_->watcher = std::move(w);
  core_->running = true;
  core_->clearBatchLocked();
  // Forgets the previous run's delivery, so with kCreateFlagNoDefer the first event after a
  // restart goes out at once.
  core_->lastDelivery.reset();
  return true;
}

void Stream::stop() {
  std::shared_ptr<Watcher> w;
  {
    std::lock_guard g(core_->m);
    if (!core_->running) return;
    core_->running = false;
    ++core_->generation;
    core_->clearBatchLocked();
    w = std::move(core_->watcher);
  }
  // Normally the last reference, which joins the loop thread. This is done without m, so ingest()
  // on the queue does not wait for the join.
  w.reset();
}

void Stream::invalidate() {
  std::lock_guard g(core_->m);
  core_->callback = nullptr;
}

void Stream::flushKernelEvents() {
  std::shared_ptr<Watcher> w;
  {
    std::lock_guard g(core_->m);
    // The copy keeps the Watcher alive if another thread calls stop() during the barrier.
    w = core_->watcher;
  }
  if (w) w->barrier();
}

// Read without m, as paths and flags are set only in the constructor.
const std::vector<std::string>& Stream::paths() const { return core_->paths; }
uint32_t Stream::createFlags() const { return core_->flags; }

}  // namespace fsevents
