// The two conversion methods. Every path replies exactly once (unless the reply block is missing) and
// writes result files only after the framework has succeeded. A raster is refused before the framework
// sees it when it is shorter than what the framework would read or its sizes exceed the framework's fields.
#include "Varnix/Varnix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "Pixavon/Pixavon.h"
#include "platform/base/Format.h"
#include "platform/base/SignalStack.h"

using zelo::Error;
using zelo::Format;
using zelo::Value;

namespace varnix {
namespace {

std::mutex sinkMutex;
std::function<void(const std::string&)> sink;

}  // namespace

void log(const std::string& text) {
  {
    std::lock_guard g(sinkMutex);
    if (sink) return sink(text);
  }
  static std::once_flag opened;
  std::call_once(opened, [] { ::openlog("varnix", LOG_PID, LOG_USER); });
  ::syslog(LOG_NOTICE, "%s", text.c_str());
}

void setLogSink(std::function<void(const std::string&)> s) {
  std::lock_guard g(sinkMutex);
  sink = std::move(s);
}

int sweepFolder(const std::string& folder, double maxAgeSeconds) {
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  DIR* d = ::fdopendir(dir);
  if (!d) {
    ::close(dir);
    return 0;
  }
  const double now = double(std::time(nullptr));
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    struct stat st;
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - double(st.st_mtim.tv_sec) > maxAgeSeconds && ::unlinkat(dir, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace varnix

namespace {

constexpr const char* kCdp80Name = "-[Varnix cdp80:options:reply:]";
constexpr const char* kCdp90Name = "-[Varnix cdp90Panorama:options:reply:]";

// An option as the number it holds, truncated towards zero; none when missing or not a number.
std::optional<int64_t> number(const Value& options, const char* key) {
  const Value* v = options.find(key);
  if (!v || !v->isNumber()) return std::nullopt;
  if (auto i = v->asInt()) return *i;
  if (v->type() == Value::Type::UInt) return INT64_MAX;
  double d = v->asReal().value_or(0);
  if (std::isnan(d)) return 0;
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return int64_t(d);
}

// Sizes stay 64-bit here so that a value beyond 32 bits cannot wrap into a small one.
int64_t sizeOption(const Value& options, const char* key, int64_t fallback) {
  return number(options, key).value_or(fallback);
}
int16_t shortOption(const Value& options, const char* key, int16_t fallback) {
  auto v = number(options, key);
  return v ? int16_t(*v) : fallback;  // a 16-bit reading, as the number's short value
}
int16_t clampMode(int16_t v) { return v == -1 ? v : std::clamp<int16_t>(v, 257, 261); }

struct Sizes {
  int64_t width, height, widthOutput, heightOutput;
};

Sizes readSizes(const Value& options) {
  Sizes s{};
  s.width = sizeOption(options, "width", 0);
  s.height = sizeOption(options, "height", 0);
  int64_t wo = sizeOption(options, "widthOutput", 0), ho = sizeOption(options, "heightOutput", 0);
  s.widthOutput = wo == 0 ? s.width : wo;
  s.heightOutput = ho == 0 ? s.height : ho;
  return s;
}

// A pointer as the platform's log prints it: "0x0" for none.
std::string pointerText(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", (unsigned long long)(uintptr_t)p);
  return text;
}

Error posixError(int64_t code, std::string text) { return Error(zelo::kPOSIXErrorDomain, code, std::move(text)); }

// The checks before the framework reads the raster: sizes its 16-bit fields carry, and a raster holding
// at least the rows it will read (bytes beyond them are never read). An error to reply with, or none.
std::optional<Error> checkRaster(const char* method, const zelo::Data& raster, const Sizes& s) {
  if (s.width > varnix::kMaxDimension || s.height > varnix::kMaxDimension || s.widthOutput > varnix::kMaxDimension ||
      s.heightOutput > varnix::kMaxDimension) {
    std::string text = Format("Error(%s): width and height must be below 32768", method);
    varnix::log(text);
    return posixError(-1, text);
  }
  const long long expected = (long long)(s.width) * s.height * 3;
  if ((long long)(raster.size()) != expected) {
    std::string text = Format("Error: incorrect data length (%lu) ... expected %lld", (unsigned long)raster.size(),
                              expected);
    varnix::log(text);
    if ((long long)(raster.size()) < expected) return posixError(-1, text);
  }
  return std::nullopt;
}

tagCPAImageEffectParams effectParams(int16_t sharpness, int16_t gamma, int16_t printMode, int16_t overcoat) {
  tagCPAImageEffectParams p;
  std::memset(&p, 0, sizeof p);
  p.ver = 104;
  p.DLLColorTable = -1;
  p.sharpness0 = sharpness;
  p.gamma = gamma;
  p.printMode = printMode;
  p.overcoatMode = overcoat;
  return p;
}

tagCPDBandImageParams bandOver(uint8_t* bytes, const Sizes& s) {
  tagCPDBandImageParams band{};
  band.baseAddr = bytes;
  band.rowBytes = s.width * 3;
  band.rect = Rect{0, 0, int16_t(s.height), int16_t(s.width)};
  return band;
}

}  // namespace

class Varnix::PreparedOutput {
 public:
  PreparedOutput(std::string folder, std::string name, size_t bytes) : bytes_(bytes) {
    thread_ = std::thread([this, folder = std::move(folder), name = std::move(name)] {
      zelo::ensureSignalStack();
      try {
        files_ = std::make_unique<varnix::ResultFiles>(folder, std::vector<std::pair<std::string, size_t>>{{name, bytes_}},
                                                       /*deferPopulation=*/true);
      } catch (const std::bad_alloc&) {
      }
      ready_.set_value();
      // The conversion may already be writing: what it has not reached yet is mapped here meanwhile.
      if (files_) files_->populate();
    });
  }
  ~PreparedOutput() { thread_.join(); }  // the mapping outlives its population
  PreparedOutput(const PreparedOutput&) = delete;
  PreparedOutput& operator=(const PreparedOutput&) = delete;

  // The file, when it is of that size and could be had, as soon as its buffer may be written; it stays
  // this object's.
  varnix::ResultFiles* take(size_t bytes) {
    if (bytes != bytes_) return nullptr;
    readyFuture_.wait();
    return files_ && files_->allocated() ? files_.get() : nullptr;
  }

 private:
  size_t bytes_;
  std::unique_ptr<varnix::ResultFiles> files_;
  std::promise<void> ready_;
  std::future<void> readyFuture_ = ready_.get_future();
  std::thread thread_;
};

std::shared_ptr<Varnix::PreparedOutput> Varnix::prepareOutput(const std::string& folder, const Value& body) {
  if (body.string("method").value_or("") != kVarnixMethodCdp80) return nullptr;
  const Value* found = body.find("options");
  const Sizes s = readSizes(found && found->isDict() ? *found : Value::dict());
  if (s.widthOutput <= 0 || s.heightOutput <= 0 || s.widthOutput > varnix::kMaxDimension ||
      s.heightOutput > varnix::kMaxDimension)
    return nullptr;  // a call that fails before it needs one
  const size_t bytes = size_t(varnix::resultFileBytes(int32_t(s.widthOutput), int32_t(s.heightOutput)));
  try {
    return std::make_shared<PreparedOutput>(folder, varnix::freshUUID() + ".raw", bytes);
  } catch (const std::system_error&) {
    return nullptr;  // no thread for it: the call makes its own
  }
}

void Varnix::cdp80OptionsReply(zelo::Data raster, const Value& options, PathReply reply) {
  std::shared_ptr<PreparedOutput> prepared = std::move(prepared_);
  std::unique_ptr<varnix::ResultFiles> own;
  varnix::ResultFiles* out = nullptr;  // prepared's, or own
  // A failure removes the call's files before it replies: the client may end this process as soon as
  // the reply has come.
  auto fail = [&](Error e) {
    out = nullptr;
    prepared.reset();
    own.reset();
    reply(std::nullopt, std::move(e));
  };
  if (!reply) {
    varnix::log(Format("Error: %s incorrect arguments. 'reply' must be non-nil", kCdp80Name));
    return;
  }
  const Sizes s = readSizes(options);
  const int16_t sharpness = std::clamp<int16_t>(shortOption(options, "sharpness", 4), -1, 8);
  const int16_t gamma = clampMode(shortOption(options, "gamma", -1));
  const int16_t printMode = clampMode(shortOption(options, "printMode", 257));
  const int16_t overcoat = shortOption(options, "overcoat", 0);
  if (s.widthOutput <= 0 || s.heightOutput <= 0)
    return fail(posixError(-1, Format("Error(%s): both width and height must be > 0", kCdp80Name)));
  if (auto e = checkRaster(kCdp80Name, raster, s)) return fail(*e);

  const size_t bytes = size_t(varnix::resultFileBytes(int32_t(s.widthOutput), int32_t(s.heightOutput)));
  if (prepared) out = prepared->take(bytes);
  if (!out) {
    prepared.reset();
    own = std::make_unique<varnix::ResultFiles>(
        folder_, std::vector<std::pair<std::string, size_t>>{{varnix::freshUUID() + ".raw", bytes}});
    out = own.get();
  }
  if (!out->allocated()) {
    std::string text = Format("%s memory allocation failure", kCdp80Name);
    varnix::log(text);
    return fail(posixError(-1, text));
  }

  tagCPDBandImageParams band = bandOver(raster.data(), s);
  tagCPAImageEffectParams params = effectParams(sharpness, gamma, printMode, overcoat);
  const Point size{int16_t(s.heightOutput), int16_t(s.widthOutput)};
  varnix::log(Format("CPAImageEffectParams(ver(%lu), DLLColorTable(%d), pContTbl(%s), sharpness0(%d), gamma(%d), "
                     "pGammaTbl(%s), printMode(%d), overcoatMode(%d), pGammaTbl1(%s), pGammaTbl2(%s), "
                     "pGammaTbl3(%s), pGammaTbl4(%s))\n",
                     (unsigned long)params.ver, params.DLLColorTable, pointerText(params.pContTbl).c_str(), params.sharpness0,
                     params.gamma, pointerText(params.pGammaTbl).c_str(), params.printMode, params.overcoatMode,
                     pointerText(params.pGammaTbl1).c_str(), pointerText(params.pGammaTbl2).c_str(), pointerText(params.pGammaTbl3).c_str(),
                     pointerText(params.pGammaTbl4).c_str()));
  varnix::log(Format("printPixel(h(%d), v(%d))\n", size.h, size.v));

  uint8_t speed = 0;
  const int16_t code = CP80ChangeImage(&band, &params, size, out->data(0), &speed);
  const std::string result = Format("CP80ChangeImage ErrorCode = %d. speed = %02X\n", code, speed);
  varnix::log(result);
  if (code != 0) return fail(posixError(code, result));

  std::string failed;
  if (!out->commit(&failed)) {
    std::string text = Format("Error(%s): failed to write file to path '%@'", kCdp80Name, failed);
    varnix::log(text);
    return fail(posixError(-1, text));
  }
  reply(out->path(0), std::nullopt);
}

void Varnix::cdp90PanoramaOptionsReply(zelo::Data raster, const Value& options, PathListReply reply) {
  if (!reply) {
    varnix::log(Format("Error: %s incorrect arguments. 'reply' must be non-nil", kCdp90Name));
    return;
  }
  const Sizes s = readSizes(options);
  const int16_t printMode = clampMode(shortOption(options, "printMode", 261));
  std::optional<varnix::ResultFiles> sections;
  // As for a page: the call's files go before the reply.
  auto fail = [&](int64_t code, const std::string& text) {
    varnix::log(text);
    sections.reset();
    reply(std::nullopt, posixError(code, text));
  };
  if (s.widthOutput < 0)
    return fail(-1, Format("%s ERROR negative print width (%d)", kCdp90Name, int(std::max<int64_t>(s.widthOutput, INT32_MIN))));
  if (auto e = checkRaster(kCdp90Name, raster, s)) return reply(std::nullopt, e);

  // The call owns its raster, so the framework's writable band points into it without a copy.
  tagCPDBandImageParams band = bandOver(raster.data(), s);
  tagCPAImageEffectParams params = effectParams(0, -1, printMode, 0);
  const Point size{int16_t(s.heightOutput), int16_t(s.widthOutput)};
  varnix::log(Format("CPAImageEffectParams(ver(%lu), DLLColorTable(%d), pContTbl(%s), printMode(%d))\n",
                     (unsigned long)params.ver, params.DLLColorTable, pointerText(params.pContTbl).c_str(), params.printMode));
  varnix::log(Format("printPixel(h(%d), v(%d))\n", size.h, size.v));

  uint8_t combinationNum = 0;
  int16_t pixelY1 = 0, pixelY2 = 0;
  int16_t code = CP90PanoramaChangeImage(&band, &params, size, &combinationNum, &pixelY1, &pixelY2, nullptr, nullptr, nullptr);
  if (code != 0) return fail(code, Format("ERROR (%d) in first call to %s()", code, kCdp90Name));
  varnix::log(Format("sizes (combinationNum(%d), pixelY1(%d), pixelY2(%d))\n", combinationNum, pixelY1, pixelY2));

  // One UUID names all sections of the call.
  const std::string uuid = varnix::freshUUID();
  const size_t bytesA = size_t(varnix::resultFileBytes(int32_t(s.widthOutput), pixelY1));
  const size_t bytesB = size_t(varnix::resultFileBytes(int32_t(s.widthOutput), pixelY2));
  std::vector<std::pair<std::string, size_t>> files;
  files.emplace_back(uuid + ".0.raw", bytesA);
  if (combinationNum == 3) files.emplace_back(uuid + ".1.raw", bytesA);  // a copy of A: zeroes, as A
  files.emplace_back(uuid + "." + std::to_string(files.size()) + ".raw", bytesB);
  sections.emplace(folder_, files);
  if (!sections->allocated()) return fail(-1, Format("%s memory allocation failure", kCdp90Name));

  code = CP90PanoramaChangeImage(&band, &params, size, &combinationNum, &pixelY1, &pixelY2, sections->data(0),
                                 sections->data(1), files.size() > 2 ? sections->data(2) : nullptr);
  if (code != 0) return fail(code, Format("ERROR (%d) in second call to %s()", code, kCdp90Name));

  // Every section or none: a shorter list would describe another panorama.
  std::string failed;
  if (!sections->commit(&failed)) return fail(-1, Format("Error(%s): failed to write file to path '%@'", kCdp90Name, failed));
  std::vector<std::string> paths;
  for (size_t i = 0; i < files.size(); ++i) paths.push_back(sections->path(i));
  reply(std::move(paths), std::nullopt);
}

namespace {

// One connection's exported object: its messages decoded for its Varnix, each CP-D80 call handed the
// output file made ready while its raster arrived.
class Connection final : public zelo::service::ServiceExportedObject {
 public:
  explicit Connection(std::string folder)
      : folder_(std::move(folder)), varnix_(std::make_shared<Varnix>(folder_)), decode_(varnix_) {}

  void messageArriving(const Value& body) override {
    auto prepared = Varnix::prepareOutput(folder_, body);
    std::lock_guard g(m_);
    arriving_.push_back(std::move(prepared));
  }
  void handleMessage(zelo::service::Message request, zelo::service::ReplyBlock reply) override {
    std::shared_ptr<Varnix::PreparedOutput> prepared;
    {
      std::lock_guard g(m_);
      if (!arriving_.empty()) {
        prepared = std::move(arriving_.front());
        arriving_.pop_front();
      }
    }
    varnix_->setPreparedOutput(std::move(prepared));
    decode_.handleMessage(std::move(request), std::move(reply));
    varnix_->setPreparedOutput(nullptr);
  }

 private:
  std::string folder_;
  std::shared_ptr<Varnix> varnix_;
  varnix::ExportedObject decode_;
  std::mutex m_;
  std::deque<std::shared_ptr<Varnix::PreparedOutput>> arriving_;  // one a message, in order
};

}  // namespace

bool ServiceDelegate::shouldAcceptNewConnection(zelo::service::ServiceListener&,
                                                zelo::service::ServiceIncomingConnection& connection) {
  connection.setExportedObject(std::make_shared<Connection>(folder_));
  connection.resume();
  return true;
}
