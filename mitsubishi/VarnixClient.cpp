// The round trip to the conversion service. The printer's I/O queue waits here for the whole call;
// the wait is released exactly once, by the reply, the interruption or (50 ms after it fires) the
// invalidation, whichever comes first, and given up when the caller says so or the bound has passed.
#include "mitsubishi/VarnixClient.h"

#include "core/WENDRO_Resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "Varnix/VarnixProtocol.h"
#include "platform/base/Format.h"
#include "platform/dispatch/Dispatch.h"
#include "support/Logger.h"

using zelo::Data;
using zelo::Format;
using zelo::Value;
using zelo::service::ServiceConnection;

namespace {

constexpr const char* kYMCDataName = "-[WENDRO_PrintPageMitsu1 YMCData]";
constexpr const char* kPanoramaDataName = "-[WENDRO_PrintPageMitsu1 panoramaData]";

// The wait group and the reference that releases it once.
struct Release {
  dispatch::Group group;
  std::atomic<bool> held{false};
  std::atomic<bool> answered{false};  // the reply came (before any release)
  void enter() {
    group.enter();
    held.store(true);
  }
  void release() {
    if (held.exchange(false)) group.leave();
  }
  // True once released within seconds of the process clock; a late handler then finds nothing to release.
  bool wait(double seconds) {
    if (!group.wait(seconds)) return false;
    held.store(false);
    return true;
  }
};

std::atomic<int64_t> answerNanoseconds{0};  // 0: the default

// The service's condition. Never destroyed: a retry may still run while the process ends.
struct ServiceState {
  std::mutex mutex;
  std::optional<std::string> condition;
  bool pagesMayTry = false;  // a try answered while the condition stands: pages convert again to end it
  VarnixClient::ConditionObserver observer;
  std::atomic<bool> probing{false}, retryArmed{false};
  std::atomic<int64_t> lastProbeNanoseconds{INT64_MIN};
};
ServiceState& serviceState() {
  static auto* s = new ServiceState;
  return *s;
}

bool observed() {
  std::lock_guard g(serviceState().mutex);
  return bool(serviceState().observer);
}

void armRetry() {
  if (!observed() || serviceState().retryArmed.exchange(true)) return;
  // Ends after the delay; a try that finds the service still unable to work arms the next one.
  dispatch::Queue::global()->asyncAfter(VarnixClient::kRetrySeconds, [] {
    serviceState().retryArmed = false;
    serviceState().lastProbeNanoseconds = INT64_MIN;
    VarnixClient::tryServiceAgainSoon();
  });
}

// What a call learnt of the service: it cannot work (begins the condition) or it answered (ends it).
// While it stands nothing more is logged or told; a try that answered lets the pages convert again,
// silently, and the first page that converts ends it.
void noteService(const VarnixClient::Conversion& conversion, bool answered) {
  ServiceState& st = serviceState();
  std::optional<std::string> told;
  bool begins = false, ends = false, offer = false, retry = false;
  VarnixClient::ConditionObserver observer;
  {
    std::lock_guard g(st.mutex);
    if (conversion.serviceCannotWork()) {
      if (!st.condition) {
        st.condition = conversion.serviceError;
        told = st.condition;
        begins = true;
      }
      st.pagesMayTry = false;
      retry = true;
    } else if (answered && st.condition) {
      if (conversion.probe) {
        offer = !st.pagesMayTry;
        st.pagesMayTry = true;
      } else {
        st.condition.reset();
        st.pagesMayTry = false;
        ends = true;
      }
    }
    observer = st.observer;
  }
  if (begins) Logger::setError(VarnixClient::serviceConditionReason(*told) + ": Mitsubishi pages wait until it works");
  if (ends) Logger::setError("The conversion service works again: Mitsubishi pages print again");
  if (retry) armRetry();
  if (observer && (begins || ends || offer)) observer(told);
}

bool conditionTold() {
  std::lock_guard g(serviceState().mutex);
  return bool(serviceState().condition);
}

// The error text of a reply, without the line feed some of them end with.
std::string errorText(const zelo::Error& e) {
  std::string t = e.localizedDescription;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

// A reply's error that is the service's own (its code -1) or the framework's failure to work at all
// (1: its data files); the framework's refusal of this page's data or size (201) is the page's.
// Out of memory (202) is the station's too: the print sizes are bounded, the memory free is not.
bool isServiceError(const zelo::Error& e) { return e.code == -1 || e.code == 1 || e.code == 202; }

// The service answered: an error of its own (not this page's) is its condition; any answer shows it runs.
void noteAnswer(VarnixClient::Conversion& conversion, const std::optional<zelo::Error>& error) {
  if (error && isServiceError(*error)) {
    conversion.outcome = VarnixClient::Outcome::ServiceFailed;
    conversion.serviceError = errorText(*error);
  }
  noteService(conversion, true);
}

struct Call {
  const char* operation;
  std::string uuid = varnix::freshUUID();  // names the files of the service's call
  std::shared_ptr<ServiceConnection> connection;
  std::shared_ptr<Release> release = std::make_shared<Release>();

  // While the service's condition stands, a call's failure is that condition, told already.
  bool quiet = conditionTold();

  explicit Call(const char* op) : operation(op) {
    connection = ServiceConnection::make(VarnixClient::serviceExecutable(), {varnix::kCallArgument, uuid});
    connection->setFailureToldByCaller(true);
    // A service that stops taking the raster is given up as one that does not answer.
    connection->setStallLimit(VarnixClient::answerSeconds());
    connection->setInterruptionHandler([r = release, op, quiet = quiet] {
      if (!quiet) Logger::setError(Format("%s interruptionHandler", op));
      r->release();
    });
    connection->setInvalidationHandler([r = release, op, quiet = quiet] {
      if (!quiet) Logger::setError(Format("%s invalidationHandler", op));
      dispatch::sleepFor(0.05);
      r->release();
    });
    connection->resume();
  }
  // After the wait: the client's own invalidation logs nothing.
  void close() {
    connection->setInvalidationHandler({});
    connection->invalidate();
  }

  // Why the service gave no answer, in its own words where the connection has them.
  std::string endedWhy() const {
    const std::string why = connection->failure();
    return why.empty() ? std::string("The conversion ended without an answer") : why;
  }

  // Waits for the answer to the request sent at `sent`; asks givenUp every quarter second. Converted
  // when the reply came.
  VarnixClient::Outcome await(const VarnixClient::Conversion& conversion, dispatch::TimePoint sent) {
    constexpr double kAskSeconds = 0.25;
    const double bound = VarnixClient::answerSeconds();
    const dispatch::TimePoint deadline = sent + dispatch::secondsToDuration(bound);
    for (;;) {
      const double left = std::chrono::duration<double>(deadline - dispatch::clock().now()).count();
      if (release->wait(std::clamp(left, 0.0, kAskSeconds)))
        return release->answered.load() ? VarnixClient::Outcome::Converted : VarnixClient::Outcome::Ended;
      if (conversion.givenUp && conversion.givenUp()) {
        Logger::setError(Format("%s: the conversion was given up before the service answered", operation));
        return VarnixClient::Outcome::GivenUp;
      }
      if (dispatch::clock().now() >= deadline) {
        if (!quiet)
          Logger::setError(Format("%s: the conversion service gave no answer in %.0f secs; it is ended", operation, bound));
        return VarnixClient::Outcome::NoAnswer;
      }
    }
  }
  // Waits for the answer; without one, the call is given up and its end is the service's condition,
  // never the page's fault. True when the service answered.
  bool answeredIn(VarnixClient::Conversion& conversion, dispatch::TimePoint sent) {
    const VarnixClient::Outcome o = await(conversion, sent);
    if (o == VarnixClient::Outcome::Converted) return true;
    conversion.outcome = o;
    conversion.serviceError = o == VarnixClient::Outcome::Ended ? endedWhy() : conversion.reason("");
    giveUp();
    noteService(conversion, false);
    return false;
  }
  // A call that ended without an answer: its service is ended and reaped, then the files its call
  // left (the unfinished ones of tens of megabytes included) are removed.
  void giveUp() {
    release->release();
    close();
    if (auto folder = varnix::temporaryFolder())
      if (int n = varnix::removeCallFiles(*folder, uuid))
        Logger::setError(Format("%s: removed %d files the conversion service left", operation, n));
  }
};

// Closes a call's connection on a global queue, so that ending and reaping the service goes on beside
// the reading of its result; the call does not end before it is closed.
class ClosingBeside {
 public:
  explicit ClosingBeside(Call& call) { group_.async(dispatch::Queue::global(), [&call] { call.close(); }); }
  ~ClosingBeside() { group_.wait(); }
  ClosingBeside(const ClosingBeside&) = delete;
  ClosingBeside& operator=(const ClosingBeside&) = delete;

 private:
  dispatch::Group group_;
};

double secondsSince(dispatch::TimePoint t) {
  return std::chrono::duration<double>(dispatch::clock().now() - t).count();
}

int64_t integerProperty(const WENDRO_RasterProperties& p, const char* key) {
  auto it = p.values.find(key);
  if (it == p.values.end() || !it->second.isInteger()) return 0;
  return it->second.asInt().value_or(0);
}

struct Rendered {
  Data raster;
  Value width, height;  // the very numbers the rendering reported
  int64_t w = 0, h = 0;
  bool hasSizes = false;
  double seconds = 0;
};

Rendered render(const VarnixClient::Render& fn) {
  Rendered r;
  WENDRO_RasterProperties props;
  auto start = dispatch::clock().now();
  Value v = fn ? fn(&props) : Value();
  r.seconds = secondsSince(start);
  if (Data* d = v.asData()) r.raster = std::move(*d);
  auto w = props.values.find("width"), h = props.values.find("height");
  r.hasSizes = w != props.values.end() && h != props.values.end();
  if (w != props.values.end()) r.width = w->second;
  if (h != props.values.end()) r.height = h->second;
  r.w = integerProperty(props, "width");
  r.h = integerProperty(props, "height");
  return r;
}

Value sizeOptions(const Rendered& r) {
  Value options = Value::dict();
  options.set("width", r.width);
  options.set("height", r.height);
  return options;
}

// The name of a result file the reply names, when it lies directly inside the service's folder.
std::optional<std::string> nameInFolder(const std::string& path, const std::string& folder) {
  const std::filesystem::path p(path);
  const std::string name = p.filename().string();
  if (p.parent_path().string() != folder || name.empty() || name == "." || name == "..") {
    Logger::setError(Format("Refused result file '%@': not in the conversion service's folder", path));
    return std::nullopt;
  }
  return name;
}

// A buffer for a result of that size, made while the service converts: its pages are touched then,
// so that taking the result once the reply has come costs one copy and no page faults.
Data preparedResult(int64_t bytes) { return zelo::service::populatedBuffer(size_t(std::max<int64_t>(bytes, 0))); }

// Reads the first size bytes of the file into p, in steps taken in turn by this thread and up to three
// helpers of the global queue: a copy of tens of megabytes out of the page cache ends sooner on several
// cores. A helper that starts late finds the steps taken and only returns; this thread waits for the
// steps under way, never for a helper to start. False when the file ends early or cannot be read.
bool readWhole(int fd, uint8_t* p, size_t size) {
  constexpr size_t kStep = size_t(4) << 20;
  struct Steps {
    std::atomic<size_t> next{0}, done{0};
    std::atomic<bool> failed{false};
  };
  auto steps = std::make_shared<Steps>();
  auto work = [steps, fd, p, size] {
    for (;;) {
      size_t at = steps->next.fetch_add(kStep);
      if (at >= size) return;
      const size_t end = std::min(size, at + kStep), length = end - at;
      while (at < end && !steps->failed.load()) {
        ssize_t r = ::pread(fd, p + at, end - at, off_t(at));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) steps->failed.store(true);
        else at += size_t(r);
      }
      steps->done.fetch_add(length);
      steps->done.notify_all();
    }
  };
  const size_t helpers = std::min<size_t>({3, size / kStep, std::max(1u, std::thread::hardware_concurrency()) - 1});
  for (size_t i = 0; i < helpers; ++i) dispatch::Queue::global()->async(work);
  work();
  for (size_t d = steps->done.load(); d < size; d = steps->done.load()) steps->done.wait(d);
  return !steps->failed.load();
}

enum class Refused { Keep, Delete };

// A result file named by a reply: only a regular file directly inside the service's folder, of the
// size the call must produce (a size below 0: none will do). Read files are deleted; a refused regular
// file inside the folder too when asked. Nothing is ever followed or deleted outside the folder.
std::optional<Data> takeResultFile(const std::string& path, int64_t expectedBytes, Refused refused, Data into = {}) {
  auto folder = varnix::temporaryFolder();
  auto name = folder ? nameInFolder(path, *folder) : std::nullopt;
  if (!name) return std::nullopt;
  int dir = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  std::optional<Data> result;
  int fd = ::openat(dir, name->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Logger::setError(Format("Refused result file '%@': not a regular file", path));
  } else if (int64_t(st.st_size) != expectedBytes) {
    if (expectedBytes >= 0)
      Logger::setError(Format("Refused result file '%@': %lld bytes, expected %lld", path, (long long)st.st_size,
                              (long long)expectedBytes));
  } else {
    Data d = into.size() == size_t(st.st_size) ? std::move(into) : Data(size_t(st.st_size));
    if (readWhole(fd, d.data(), d.size())) result = std::move(d);
    else Logger::setError(Format("Could not read result file '%@'", path));
  }
  const bool regular = fd >= 0 && S_ISREG(st.st_mode);
  const bool deleted = regular && (result || refused == Refused::Delete) && ::unlinkat(dir, name->c_str(), 0) == 0;
  // The last close of a deleted file gives its pages back, tens of megabytes: that need not hold up
  // the printer's queue.
  if (deleted) dispatch::Queue::global()->async([fd] { ::close(fd); });
  else if (fd >= 0) ::close(fd);
  ::close(dir);
  return result;
}

}  // namespace

std::string VarnixClient::serviceExecutable() {
  if (const char* v = std::getenv("ZELO_VARNIX"); v && *v) return v;
  return WENDRO_Resources::helperPath("varnix").value_or("varnix");
}

std::string VarnixClient::Conversion::reason(const std::string& fallback) const {
  switch (outcome) {
    case Outcome::NoAnswer:
      return Format("The conversion did not answer within %.0f seconds", VarnixClient::answerSeconds());
    case Outcome::Ended: return "The conversion ended without an answer";
    case Outcome::ServiceFailed: return serviceError;
    default: return fallback;
  }
}

std::optional<std::string> VarnixClient::serviceCondition() {
  std::lock_guard g(serviceState().mutex);
  if (serviceState().pagesMayTry) return std::nullopt;
  return serviceState().condition;
}

std::string VarnixClient::serviceConditionReason(const std::string& why) {
  return Format("The conversion service cannot work: %@", why);
}

void VarnixClient::setServiceConditionObserver(ConditionObserver observer) {
  std::lock_guard g(serviceState().mutex);
  serviceState().observer = std::move(observer);
}

void VarnixClient::resetServiceCondition() {
  std::lock_guard g(serviceState().mutex);
  serviceState().condition.reset();
  serviceState().pagesMayTry = false;
  serviceState().observer = nullptr;
}

void VarnixClient::tryServiceAgainSoon() {
  ServiceState& st = serviceState();
  if (!serviceCondition() || !observed()) return;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(dispatch::clock().now().time_since_epoch()).count();
  const int64_t last = st.lastProbeNanoseconds.load();
  // Every offer of a page asks; a try costs a process, so they are kRetrySeconds apart.
  if (last != INT64_MIN && now - last < int64_t(kRetrySeconds * 1e9)) return;
  if (st.probing.exchange(true)) return;
  st.lastProbeNanoseconds = now;
  dispatch::Queue::global()->async([] {
    // A small grey picture: enough for the service to start and the framework to read its data.
    constexpr int64_t kSide = 64;
    Conversion probe;
    probe.probe = true;
    (void)YMCData([](WENDRO_RasterProperties* p) {
      p->values["width"] = Value(kSide);
      p->values["height"] = Value(kSide);
      return Value(Data(size_t(kSide * kSide * 3), 0x80));
    }, probe);
    serviceState().probing = false;
    if (serviceCondition()) armRetry();
  });
}

double VarnixClient::answerSeconds() {
  const int64_t ns = answerNanoseconds.load();
  return ns > 0 ? double(ns) / 1e9 : kAnswerSeconds;
}

void VarnixClient::setAnswerSeconds(double seconds) {
  answerNanoseconds.store(seconds > 0 ? int64_t(std::min(seconds, 1e9) * 1e9) : 0);
}

std::optional<Data> VarnixClient::YMCData(const Render& renderPage, Conversion& conversion) {
  conversion.outcome = Outcome::Failed;
  Call call(kYMCDataName);
  Rendered r = render(renderPage);
  Logger::setDebug(Format("Received color bitmap data (%lu bytes) (%ldw x %ldh pixels) in %.2f secs",
                          (unsigned long)r.raster.size(), (long)r.w, (long)r.h, r.seconds));
  if (r.raster.empty() || r.w <= 0 || r.h <= 0) {
    Logger::setError(Format("%s FAILED to get valid bitmap data", kYMCDataName));
    call.close();
    return std::nullopt;
  }
  // Written by the reply on the connection's queue, read here after the wait.
  auto reply = std::make_shared<std::optional<std::string>>(std::string());
  auto replyError = std::make_shared<std::optional<zelo::Error>>();
  call.release->enter();
  const auto sent = dispatch::clock().now();
  varnix::RemoteProxy(call.connection)
      .cdp80OptionsReply(std::move(r.raster), sizeOptions(r),
                         [reply, replyError, sent, rel = call.release, quiet = call.quiet](
                             std::optional<std::string> path, std::optional<zelo::Error> error) {
                           Logger::setDebug(Format("Received ChangedImage data file in %.2f secs", secondsSince(sent)));
                           Logger::setDebug(Format("Result data: %@", path));
                           *reply = path;
                           *replyError = error;
                           rel->answered.store(true);
                           if (error && !(quiet && isServiceError(*error)))
                             Logger::setError(Format("%s FAILED to get valid bitmap data (%@)", kYMCDataName,
                                                     error->localizedDescription));
                           rel->release();
                         });
  const int64_t expected = varnix::resultFileBytes(int32_t(r.w), int32_t(r.h));
  Data prepared = preparedResult(expected);
  if (!call.answeredIn(conversion, sent)) return std::nullopt;
  ClosingBeside closing(call);
  noteAnswer(conversion, *replyError);
  const std::optional<std::string> resultPath = *reply;
  if (!resultPath || resultPath->empty()) return std::nullopt;
  auto result = takeResultFile(*resultPath, expected, Refused::Delete, std::move(prepared));
  if (result) conversion.outcome = Outcome::Converted;
  return result;
}

std::optional<std::vector<Data>> VarnixClient::panoramaData(const Render& renderPage, Conversion& conversion) {
  conversion.outcome = Outcome::Failed;
  Call call(kPanoramaDataName);
  Rendered r = render(renderPage);
  if (!r.hasSizes || r.raster.empty()) {
    Logger::setError("ERROR: get bitmapData failed");
    call.close();
    return std::nullopt;
  }
  Logger::setDebug(Format("Received bitmap data (%lu bytes) in %.2f secs", (unsigned long)r.raster.size(), r.seconds));
  if (r.w <= 0 || r.h <= 0) {
    call.close();
    return std::nullopt;
  }
  auto reply = std::make_shared<std::optional<std::vector<std::string>>>();
  auto replyError = std::make_shared<std::optional<zelo::Error>>();
  call.release->enter();
  const auto sent = dispatch::clock().now();
  varnix::RemoteProxy(call.connection)
      .cdp90PanoramaOptionsReply(
          std::move(r.raster), sizeOptions(r),
          [reply, replyError, sent, rel = call.release, quiet = call.quiet](
              std::optional<std::vector<std::string>> paths, std::optional<zelo::Error> error) {
            *replyError = error;
            rel->answered.store(true);
            if (paths) {
              Logger::setDebug(Format("Received ChangedImage data (%lu files) in %.2f secs",
                                      (unsigned long)paths->size(), secondsSince(sent)));
              Value list = Value::array();
              for (const auto& p : *paths) list.push(p);
              Logger::setError(Format("Result data: %@", list));
              *reply = std::move(paths);
            } else if (!(quiet && error && isServiceError(*error))) {
              Logger::setError(Format("%s FAILED to get valid bitmap data (%@)", kPanoramaDataName,
                                      error ? error->localizedDescription : std::string("(null)")));
            }
            rel->release();
          });
  const std::vector<int32_t> rows = varnix::panoramaSectionRows(int32_t(std::min<int64_t>(r.h, varnix::kMaxDimension)));
  std::vector<Data> prepared;
  if (rows.size() == 2 || rows.size() == 3)
    for (int32_t n : rows) prepared.push_back(preparedResult(varnix::resultFileBytes(int32_t(r.w), n)));
  if (!call.answeredIn(conversion, sent)) return std::nullopt;
  ClosingBeside closing(call);
  noteAnswer(conversion, *replyError);
  if (!*reply || (*reply)->empty()) return std::nullopt;
  const auto& paths = **reply;
  if (paths.size() != rows.size() || (rows.size() != 2 && rows.size() != 3)) {
    Logger::setError(Format("%s FAILED: %lu sections for a panorama of %ld rows", kPanoramaDataName,
                            (unsigned long)paths.size(), (long)r.h));
    for (const auto& p : paths) (void)takeResultFile(p, -1, Refused::Delete);
    return std::nullopt;
  }
  std::vector<Data> sections;
  bool complete = true;
  for (size_t i = 0; i < paths.size(); ++i) {
    auto d = takeResultFile(paths[i], varnix::resultFileBytes(int32_t(r.w), rows[i]), Refused::Keep,
                            std::move(prepared[i]));
    if (d) sections.push_back(std::move(*d));
    else complete = false;
  }
  if (!complete) return std::nullopt;
  conversion.outcome = Outcome::Converted;
  return sections;
}
