// The conversion service: its options, clamps and failures in-process, and the whole round trip with
// the service run as its own process by the real client.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "Pixavon/Pixavon.h"
#include "Varnix/Varnix.h"
#include "mitsubishi/VarnixClient.h"
#include "platform/dispatch/Dispatch.h"
#include "tests/support/LoggedBy.h"
#include "tests/support/WallClockWait.h"

namespace fs = std::filesystem;
using zelo::Data;
using zelo::Value;

namespace {

// Sets a variable for the life of the object, restoring what was there.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(const char* n, const std::string& v) : name(n) {
    if (const char* o = std::getenv(n)) old = o;
    ::setenv(n, v.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

Data raster(int w, int h, uint32_t seed = 1) {
  Data d(size_t(w) * h * 3);
  for (auto& b : d) b = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
  return d;
}

Value sizes(int64_t w, int64_t h) {
  Value o = Value::dict();
  o.set("width", w);
  o.set("height", h);
  return o;
}

Data inProcessCP80(Data pixels, int w, int h) {
  tagCPDBandImageParams band{pixels.data(), int64_t(w) * 3, Rect{0, 0, int16_t(h), int16_t(w)}};
  tagCPAImageEffectParams p{};
  p.ver = 104;
  p.DLLColorTable = -1;
  p.sharpness0 = 4;
  p.gamma = -1;
  p.printMode = 257;
  Data out(size_t(varnix::resultFileBytes(w, h)), 0);
  uint8_t speed = 0;
  EXPECT_EQ(CP80ChangeImage(&band, &p, Point{int16_t(h), int16_t(w)}, out.data(), &speed), 0);
  return out;
}

std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

class VarnixTest : public testing::Test {
 protected:
  std::string root = fs::temp_directory_path() / ("varnix-test-" + std::to_string(::getpid()));
  std::optional<ScopedEnv> runtime, service;
  std::string folder;

  void SetUp() override {
    fs::remove_all(root);
    fs::create_directories(root);
    runtime.emplace("XDG_RUNTIME_DIR", root);
    service.emplace("ZELO_VARNIX", ZELO_VARNIX_EXECUTABLE);
    folder = varnix::temporaryFolder().value();
    VarnixClient::resetServiceCondition();
  }
  void TearDown() override {
    VarnixClient::resetServiceCondition();
    varnix::setLogSink({});
    fs::remove_all(root);
  }

  VarnixClient::Render page(Data pixels, int w, int h) {
    return [pixels, w, h](WENDRO_RasterProperties* p) {
      p->values["width"] = Value(int64_t(w));
      p->values["height"] = Value(int64_t(h));
      return Value(pixels);
    };
  }
};

// The record lines the service logs are what it hands to the framework.
struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    varnix::setLogSink([this](const std::string& l) { lines.push_back(l); });
  }
  ~LogCapture() { varnix::setLogSink({}); }
  std::string find(const std::string& prefix) const {
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return l;
    return "";
  }
};

}  // namespace

TEST_F(VarnixTest, OptionsReachTheFrameworkWithTheirDefaultsAndClamps) {
  struct Case {
    Value options;
    const char* record;
    const char* size;
  } cases[] = {
      {sizes(8, 6), "sharpness0(4), gamma(-1), pGammaTbl(0x0), printMode(257), overcoatMode(0)", "h(8), v(6)"},
      {[] { Value o = sizes(8, 6); o.set("sharpness", 12); o.set("gamma", 0); o.set("printMode", 100); o.set("overcoat", 3); return o; }(),
       "sharpness0(8), gamma(257), pGammaTbl(0x0), printMode(257), overcoatMode(3)", "h(8), v(6)"},
      {[] { Value o = sizes(8, 6); o.set("sharpness", -5); o.set("gamma", 300); o.set("printMode", 999); return o; }(),
       "sharpness0(-1), gamma(261), pGammaTbl(0x0), printMode(261), overcoatMode(0)", "h(8), v(6)"},
      {[] { Value o = sizes(8, 6); o.set("gamma", -1); o.set("printMode", -1); o.set("widthOutput", 10); o.set("heightOutput", 0); return o; }(),
       "sharpness0(4), gamma(-1), pGammaTbl(0x0), printMode(-1), overcoatMode(0)", "h(10), v(6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    LogCapture log;
    Varnix service(folder);
    std::optional<std::string> path;
    service.cdp80OptionsReply(raster(8, 6), c.options, [&](auto p, auto e) {
      path = p;
      EXPECT_FALSE(e);
    });
    EXPECT_EQ(log.find("CPAImageEffectParams("),
              std::string("CPAImageEffectParams(ver(104), DLLColorTable(-1), pContTbl(0x0), ") + c.record +
                  ", pGammaTbl1(0x0), pGammaTbl2(0x0), pGammaTbl3(0x0), pGammaTbl4(0x0))\n");
    EXPECT_EQ(log.find("printPixel("), std::string("printPixel(") + c.size + ")\n");
    ASSERT_TRUE(path);
    fs::remove(*path);
  }
}

TEST_F(VarnixTest, EveryFailureRepliesItsCodeAndTextAndLeavesNoFile) {
  const std::string emptyData = root + "/no-data";
  fs::create_directories(emptyData);
  const char* cdp80 = "-[Varnix cdp80:options:reply:]";
  const char* cdp90 = "-[Varnix cdp90Panorama:options:reply:]";
  struct Case {
    bool panorama;
    Value options;
    Data raster;
    std::string folder;  // where results would go; empty: the service's own
    bool noData;         // the framework finds no data files
    int64_t code;
    std::string text;
  } cases[] = {
      {false, Value::dict(), {}, "", false, -1, std::string("Error(") + cdp80 + "): both width and height must be > 0"},
      {false, Value::dict(), raster(8, 6), "", false, -1, std::string("Error(") + cdp80 + "): both width and height must be > 0"},
      {false, sizes(8, 6), raster(8, 6, 1), "", true, 1, "CP80ChangeImage ErrorCode = 1. speed = 00\n"},
      {false, sizes(8, 6), raster(8, 6), root + "/missing", false, -1,
       std::string("Error(") + cdp80 + "): failed to write file to path '" + root + "/missing/"},
      {false, sizes(8, 6), Data(8 * 6 * 3 - 1), "", false, -1, "Error: incorrect data length (143) ... expected 144"},
      {false, sizes(32768, 1), Data(32768 * 3), "", false, -1, std::string("Error(") + cdp80 + "): width and height must be below 32768"},
      {true, [] { Value o = sizes(0, 0); o.set("widthOutput", -3); return o; }(), {}, "", false, -1,
       std::string(cdp90) + " ERROR negative print width (-3)"},
      {true, sizes(4, 4), Data(47), "", false, -1, "Error: incorrect data length (47) ... expected 48"},
      {true, sizes(1852, 2428), raster(1852, 2428), "", false, 201,
       std::string("ERROR (201) in first call to ") + cdp90 + "()"},
      {true, sizes(1852, 4232), raster(1852, 4232), "", true, 1, std::string("ERROR (1) in second call to ") + cdp90 + "()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<ScopedEnv> data;
    if (c.noData) data.emplace("PIXAVON_DATA_DIR", emptyData);
    LogCapture log;
    Varnix service(c.folder.empty() ? folder : c.folder);
    std::optional<zelo::Error> error;
    int replies = 0;
    auto check = [&](bool gotResult, std::optional<zelo::Error> e) {
      ++replies;
      EXPECT_FALSE(gotResult);
      error = e;
    };
    if (c.panorama)
      service.cdp90PanoramaOptionsReply(c.raster, c.options, [&](auto p, auto e) { check(bool(p), e); });
    else
      service.cdp80OptionsReply(c.raster, c.options, [&](auto p, auto e) { check(bool(p), e); });
    EXPECT_EQ(replies, 1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(error->code, c.code);
    EXPECT_EQ(error->localizedDescription.substr(0, c.text.size()), c.text);
    EXPECT_TRUE(filesIn(folder).empty());
  }
}

// Bytes beyond width x height x 3 are logged and never read: the page and the panorama convert as the
// exact raster does.
TEST_F(VarnixTest, ARasterLongerThanItsSizeIsConvertedFromItsRows) {
  struct Case {
    bool panorama;
    int w, h;
  } cases[] = {{false, 8, 6}, {true, 1852, 4232}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.panorama);
    const Data exact = raster(c.w, c.h, 3);
    Data longer = exact;
    longer.push_back(0xA5);
    const std::string expected = "Error: incorrect data length (" + std::to_string(longer.size()) + ") ... expected " +
                                 std::to_string(exact.size());
    auto convert = [&](Data pixels, LogCapture* log) {
      Varnix service(folder);
      std::vector<Data> out;
      auto take = [&](const std::string& path) {
        Data bytes(fs::file_size(path));
        std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
        out.push_back(std::move(bytes));
        fs::remove(path);
      };
      if (c.panorama)
        service.cdp90PanoramaOptionsReply(pixels, sizes(c.w, c.h), [&](auto paths, auto e) {
          EXPECT_FALSE(e);
          if (paths) for (const auto& p : *paths) take(p);
        });
      else
        service.cdp80OptionsReply(pixels, sizes(c.w, c.h), [&](auto path, auto e) {
          EXPECT_FALSE(e);
          if (path) take(*path);
        });
      if (log) {
        EXPECT_EQ(log->find("Error: incorrect data length"), expected);
      }
      return out;
    };
    std::vector<Data> fromExact = convert(exact, nullptr);
    LogCapture log;
    std::vector<Data> fromLonger = convert(longer, &log);
    ASSERT_FALSE(fromExact.empty());
    EXPECT_TRUE(fromLonger == fromExact);
  }
  EXPECT_TRUE(filesIn(folder).empty());
}

TEST_F(VarnixTest, AMissingReplyIsLoggedAndNothingElseHappens) {
  LogCapture log;
  Varnix service(folder);
  service.cdp80OptionsReply(raster(8, 6), sizes(8, 6), {});
  service.cdp90PanoramaOptionsReply({}, Value::dict(), {});
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "Error: -[Varnix cdp80:options:reply:] incorrect arguments. 'reply' must be non-nil",
                           "Error: -[Varnix cdp90Panorama:options:reply:] incorrect arguments. 'reply' must be non-nil"}));
  EXPECT_TRUE(filesIn(folder).empty());
}

TEST_F(VarnixTest, ThroughTheServiceEqualsTheConversionInProcess) {
  const int w = 1864, h = 1228;
  Data pixels = raster(w, h, 7);
  auto data = VarnixClient::YMCData(page(pixels, w, h));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), 13734912u);
  EXPECT_TRUE(*data == inProcessCP80(pixels, w, h));
  EXPECT_TRUE(filesIn(folder).empty());  // read and deleted
}

// On tmpfs (a desktop's runtime folder) the page's output file is only reserved before the conversion
// starts, and mapped while the framework already writes into it.
TEST_F(VarnixTest, OnTmpfsTooTheServiceEqualsTheConversionInProcess) {
  struct statfs st {};
  if (::statfs("/dev/shm", &st) != 0 || st.f_type != TMPFS_MAGIC) GTEST_SKIP() << "no tmpfs at /dev/shm";
  const std::string shm = "/dev/shm/varnix-test-" + std::to_string(::getpid());
  fs::create_directories(shm);
  struct Removed {
    std::string path;
    ~Removed() { fs::remove_all(path); }
  } removed{shm};
  ScopedEnv onTmpfs("XDG_RUNTIME_DIR", shm);
  const int w = 1864, h = 1228;
  Data pixels = raster(w, h, 11);
  auto data = VarnixClient::YMCData(page(pixels, w, h));
  ASSERT_TRUE(data);
  EXPECT_TRUE(*data == inProcessCP80(pixels, w, h));
  EXPECT_TRUE(filesIn(shm + "/com.corvane.Varnix").empty());
}

TEST_F(VarnixTest, APanoramaComesBackAsItsSectionsInOrder) {
  const int w = 1852, h = 6036;
  Data pixels = raster(w, h, 5);
  auto sections = VarnixClient::panoramaData(page(pixels, w, h));
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), 3u);
  const std::vector<size_t> bytes = {26981376, 26981376, 26446848};
  const std::vector<int> rows = {2428, 2428, 2380};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Data& s = (*sections)[i];
    ASSERT_EQ(s.size(), bytes[i]);
    // With the neutral data each section is its rows' samples, red first, as big-endian (255 - v) x 257,
    // then zeros to the end of the file.
    const size_t first = i * 1828 * size_t(w) * 3, data = size_t(w) * rows[i] * 6;
    bool same = true;
    for (size_t j = 0; j < data && same; j += 2) {
      const uint16_t v = uint16_t((255 - pixels[first + j / 2]) * 257);
      same = s[j] == v >> 8 && s[j + 1] == (v & 0xFF);
    }
    EXPECT_TRUE(same);
    EXPECT_TRUE(std::all_of(s.begin() + data, s.end(), [](uint8_t b) { return b == 0; }));
  }
  EXPECT_TRUE(filesIn(folder).empty());
}

// A page's result file is "UUID.raw"; a panorama's sections share one UUID, numbered from 0; the UUID
// is the call's own (the one a client gave the service for its first call, then fresh ones).
TEST_F(VarnixTest, ResultFilesAreNamedByTheCallsUUID) {
  const std::string given = "0B9A1C2D-0000-4000-8000-0000000000AB";
  varnix::setFirstUUID(given);
  Varnix service(folder);
  std::vector<std::string> paths;
  service.cdp80OptionsReply(raster(8, 6), sizes(8, 6), [&](auto p, auto) { paths.push_back(p.value_or("")); });
  service.cdp90PanoramaOptionsReply(raster(1852, 4232), sizes(1852, 4232), [&](auto p, auto) {
    for (const auto& path : p.value_or(std::vector<std::string>{})) paths.push_back(path);
  });
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], folder + "/" + given + ".raw");
  const std::string uuid = fs::path(paths[1]).stem().stem().string();
  EXPECT_TRUE(varnix::isCanonicalUUID(uuid)) << uuid;
  EXPECT_NE(uuid, given);
  EXPECT_EQ(paths[1], folder + "/" + uuid + ".0.raw");
  EXPECT_EQ(paths[2], folder + "/" + uuid + ".1.raw");
  for (const auto& p : paths) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(varnix::removeCallFiles(folder, uuid), 2);
  EXPECT_EQ(filesIn(folder), std::vector<std::string>{given + ".raw"});
}

TEST_F(VarnixTest, TwoConnectionsConvertSideBySide) {
  const int w = 96, h = 64;
  Data a = raster(w, h, 11), b = raster(w, h, 12);
  std::optional<Data> ra, rb;
  std::thread ta([&] { ra = VarnixClient::YMCData(page(a, w, h)); });
  std::thread tb([&] { rb = VarnixClient::YMCData(page(b, w, h)); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra && rb);
  EXPECT_TRUE(*ra == inProcessCP80(a, w, h));
  EXPECT_TRUE(*rb == inProcessCP80(b, w, h));
}

TEST_F(VarnixTest, FailuresGiveNoDataAndNeverHang) {
  ScopedEnv noData("PIXAVON_DATA_DIR", root + "/no-data");  // the service inherits it: the framework fails
  fs::create_directories(root + "/no-data");
  EXPECT_FALSE(VarnixClient::YMCData(page(raster(8, 6), 8, 6)));
  // The page gives no raster: the service is not asked.
  EXPECT_FALSE(VarnixClient::YMCData([](WENDRO_RasterProperties*) { return Value(); }));
  EXPECT_FALSE(VarnixClient::panoramaData([](WENDRO_RasterProperties*) { return Value(); }));
  {
    ScopedEnv gone("ZELO_VARNIX", root + "/no-such-service");
    EXPECT_FALSE(VarnixClient::YMCData(page(raster(8, 6), 8, 6)));
  }
  {
    ScopedEnv fake("ZELO_VARNIX", ZELO_FAKE_VARNIX_EXECUTABLE);
    ScopedEnv dies("ZELO_FAKE_VARNIX", "die");  // killed in mid-call
    EXPECT_FALSE(VarnixClient::YMCData(page(raster(8, 6), 8, 6)));
    EXPECT_FALSE(VarnixClient::panoramaData(page(raster(1852, 4232), 1852, 4232)));
  }
  EXPECT_TRUE(filesIn(folder).empty());
}

// A service that cannot start, ends without an answer, or answers for its own failure (its code -1,
// the framework without its data) is the station's condition, never the page's: it begins once, told
// once with the service's own words, and ends once at the first answer of a working service (a
// refusal of the page's data by the framework is such an answer, and stays the page's failure).
TEST_F(VarnixTest, TheServiceThatCannotWorkIsTheStationsConditionToldOnceAPageRefusalIsThePages) {
  fs::create_directories(root + "/no-data");
  using Outcome = VarnixClient::Outcome;
  const std::string missing = root + "/no-such-service";
  struct Case {
    const char* name;
    std::string service, fake, dataDir;
    bool panorama;
    Outcome outcome;
    std::string serviceError;  // empty: the page's own failure, or none
    std::optional<std::string> condition;  // after the call
  } cases[] = {
      {"cannot start", missing, "", "", false, Outcome::Ended, "cannot start " + missing + ": No such file or directory",
       "cannot start " + missing + ": No such file or directory"},
      {"framework without its data", ZELO_VARNIX_EXECUTABLE, "", root + "/no-data", false, Outcome::ServiceFailed,
       "CP80ChangeImage ErrorCode = 1. speed = 00", "cannot start " + missing + ": No such file or directory"},
      {"the framework refuses the page", ZELO_FAKE_VARNIX_EXECUTABLE,
       "error:201:ERROR (201) in second call to -[Varnix cdp90Panorama:options:reply:]()", "", true, Outcome::Failed, "",
       std::nullopt},
      {"the service's own failure", ZELO_FAKE_VARNIX_EXECUTABLE, "error:-1:Error(x): failed to write file to path '/y'\n",
       "", false, Outcome::ServiceFailed, "Error(x): failed to write file to path '/y'",
       "Error(x): failed to write file to path '/y'"},
      {"dies in mid-call", ZELO_FAKE_VARNIX_EXECUTABLE, "die", "", true, Outcome::Ended,
       std::string(ZELO_FAKE_VARNIX_EXECUTABLE) + " ended without an answer", "Error(x): failed to write file to path '/y'"},
      {"works", ZELO_VARNIX_EXECUTABLE, "", "", false, Outcome::Converted, "", std::nullopt},
  };
  std::string log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv service("ZELO_VARNIX", c.service), fake("ZELO_FAKE_VARNIX", c.fake);
    std::optional<ScopedEnv> data;
    if (!c.dataDir.empty()) data.emplace("PIXAVON_DATA_DIR", c.dataDir);
    VarnixClient::Conversion conversion;
    bool gotData = false;
    log += loggedBy([&] {
      gotData = c.panorama ? bool(VarnixClient::panoramaData(page(raster(1852, 4232), 1852, 4232), conversion))
                           : bool(VarnixClient::YMCData(page(raster(8, 6), 8, 6), conversion));
    });
    EXPECT_EQ(gotData, c.outcome == Outcome::Converted);
    EXPECT_EQ(int(conversion.outcome), int(c.outcome));
    EXPECT_EQ(conversion.serviceCannotWork(), !c.serviceError.empty());
    if (!c.serviceError.empty()) {
      EXPECT_EQ(conversion.serviceError, c.serviceError);
    }
    EXPECT_EQ(VarnixClient::serviceCondition(), c.condition);
  }
  // Each begin and each end told once, with the service's words.
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("The conversion service cannot work: "), 2u) << log;
  EXPECT_EQ(count("The conversion service cannot work: cannot start " + missing + ": No such file or directory"), 1u);
  EXPECT_EQ(count("The conversion service cannot work: Error(x): failed to write file to path '/y'"), 1u);
  EXPECT_EQ(count("The conversion service works again"), 2u) << log;
  EXPECT_TRUE(filesIn(folder).empty());
}

// A framework that converts the service's small try but fails every real page for itself (its data
// partly missing, its memory short): the try lets the pages convert again, silently; only a page that
// converts ends the condition. Begun once, ended once, however often the pages meet it again.
TEST_F(VarnixTest, ATryThatConvertsLetsThePagesTryOnlyAPageThatConvertsEndsTheCondition) {
  using Outcome = VarnixClient::Outcome;
  struct Step {
    const char* name;
    std::string fake;  // empty: the real service
    bool probe;
    Outcome outcome;
    bool pagesTake;  // the printers take pages after it
  } steps[] = {
      {"a real page fails for the framework", "error:1:CP80ChangeImage ErrorCode = 1. speed = 00", false,
       Outcome::ServiceFailed, false},
      {"the try converts", "", true, Outcome::Converted, true},
      {"the page fails again", "error:1:CP80ChangeImage ErrorCode = 1. speed = 00", false, Outcome::ServiceFailed,
       false},
      {"the try converts again", "", true, Outcome::Converted, true},
      {"out of memory is the station's too", "error:202:CP80ChangeImage ErrorCode = 202. speed = 00", false,
       Outcome::ServiceFailed, false},
      {"the try converts once more", "", true, Outcome::Converted, true},
      {"a page converts", "", false, Outcome::Converted, true},
  };
  std::string log;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    ScopedEnv service("ZELO_VARNIX", st.fake.empty() ? ZELO_VARNIX_EXECUTABLE : ZELO_FAKE_VARNIX_EXECUTABLE),
        fake("ZELO_FAKE_VARNIX", st.fake);
    VarnixClient::Conversion conversion;
    conversion.probe = st.probe;
    log += loggedBy([&] { (void)VarnixClient::YMCData(page(raster(8, 6), 8, 6), conversion); });
    EXPECT_EQ(int(conversion.outcome), int(st.outcome));
    EXPECT_EQ(!VarnixClient::serviceCondition(), st.pagesTake);
  }
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("The conversion service cannot work: "), 1u) << log;
  EXPECT_EQ(count("The conversion service works again"), 1u) << log;
  // The failures met while the condition stands add nothing to the log.
  EXPECT_EQ(count("FAILED to get valid bitmap data"), 1u) << log;
  EXPECT_TRUE(filesIn(folder).empty());
}

// The service processes this test process has, by their state letter (T: stopped, Z: not reaped).
std::vector<char> servicesRunning() {
  std::vector<char> states;
  std::error_code ec;
  for (auto e = fs::directory_iterator("/proc", ec); !ec && e != fs::directory_iterator(); e.increment(ec)) {
    // Read with plain calls: the file of a process that ends meanwhile fails to read.
    char buffer[512] = {};
    int fd = ::open((e->path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    const std::string stat(buffer, size_t(std::max<ssize_t>(got, 0)));
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(zelo-fake-varn") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid()) states.push_back(state);
  }
  return states;
}

// A service that stops answering, dies or is given up in mid-call: the call ends with its outcome
// (the stopped one only when the bound on the process clock has passed), the service is ended and
// reaped, and the unfinished file of its call is removed; a file of another call stays. A service
// that keeps giving no answer is told so once, not again at every call while its condition stands.
TEST_F(VarnixTest, AServiceThatStopsOrDiesInMidCallIsEndedAndLeavesNothing) {
  ScopedEnv fake("ZELO_VARNIX", ZELO_FAKE_VARNIX_EXECUTABLE);
  auto clock = std::make_shared<dispatch::ManualClock>();
  dispatch::setClock(clock);
  std::ofstream(folder + "/.0B9A1C2D-0000-4000-8000-000000000000.raw.part") << "another call's";
  using Outcome = VarnixClient::Outcome;
  std::string said;
  struct Case {
    const char* mode;
    bool panorama, giveUp;
    Outcome outcome;
  } cases[] = {
      {"stop-part-way", false, false, Outcome::NoAnswer}, {"stop-part-way", true, false, Outcome::NoAnswer},
      {"stop-part-way", false, true, Outcome::GivenUp},   {"die-part-way", false, false, Outcome::Ended},
      {"die-part-way", true, false, Outcome::Ended},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.panorama ? " panorama" : " page") + (c.giveUp ? " given up" : ""));
    ScopedEnv mode("ZELO_FAKE_VARNIX", c.mode);
    std::atomic<bool> givenUp{false}, done{false};
    VarnixClient::Conversion conversion{[&] { return givenUp.load(); }};
    bool gotData = true;
    std::thread call([&] {
      said += loggedBy([&] {
        gotData = c.panorama ? bool(VarnixClient::panoramaData(page(raster(1852, 4232), 1852, 4232), conversion))
                             : bool(VarnixClient::YMCData(page(raster(8, 6), 8, 6), conversion));
      });
      done = true;
    });
    // The call has reached the service, which left its unfinished file and stopped or died.
    EXPECT_TRUE(waitUntil([&] { return filesIn(folder).size() == 2 || done; }, 60)) << filesIn(folder).size();
    if (std::string(c.mode).starts_with("stop")) {
      EXPECT_TRUE(waitUntil([] { return servicesRunning() == std::vector<char>{'T'}; }, 60))
          << std::string(servicesRunning().begin(), servicesRunning().end());
      dispatch::advanceAndSettle(*clock, c.giveUp ? 1.0 : VarnixClient::kAnswerSeconds - 1);
      EXPECT_EQ(done.load(), false) << "ended before the bound";
      givenUp = c.giveUp;
      dispatch::advanceAndSettle(*clock, c.giveUp ? 0.5 : 2.0);
    }
    EXPECT_TRUE(waitUntil([&] { return done.load(); }, 60));
    call.join();
    EXPECT_FALSE(gotData);
    EXPECT_EQ(int(conversion.outcome), int(c.outcome));
    EXPECT_EQ(filesIn(folder), std::vector<std::string>{".0B9A1C2D-0000-4000-8000-000000000000.raw.part"});
    EXPECT_TRUE(servicesRunning().empty());
  }
  // Both stopped calls gave no answer; the second met the condition the first began.
  size_t told = 0;
  for (size_t at = said.find("gave no answer in"); at != std::string::npos; at = said.find("gave no answer in", at + 1)) ++told;
  EXPECT_EQ(told, 1u) << said;
  const VarnixClient::Conversion noAnswer{{}, Outcome::NoAnswer}, ended{{}, Outcome::Ended};
  EXPECT_EQ(noAnswer.reason("x"), "The conversion did not answer within 60 seconds");
  EXPECT_EQ(ended.reason("x"), "The conversion ended without an answer");
  dispatch::setClock(nullptr);
}

// A service that takes nothing of the raster: the write gives up once the answer's bound has passed
// without a byte taken, the service is ended and the call ends as one without an answer, the
// station's condition; nothing waits for good.
TEST_F(VarnixTest, AServiceThatTakesNothingIsEndedAndTheCallEnds) {
  ScopedEnv fake("ZELO_VARNIX", ZELO_FAKE_VARNIX_EXECUTABLE), deaf("ZELO_FAKE_VARNIX", "deaf");
  VarnixClient::setAnswerSeconds(1);
  VarnixClient::Conversion conversion;
  const auto began = std::chrono::steady_clock::now();
  // Far larger than the socket takes at once.
  EXPECT_FALSE(VarnixClient::panoramaData(page(raster(1852, 4232), 1852, 4232), conversion));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  VarnixClient::setAnswerSeconds(0);
  EXPECT_LT(took, 20) << "the write waited for the service to end by itself (40 s)";
  EXPECT_TRUE(conversion.serviceCannotWork()) << int(conversion.outcome);
  EXPECT_TRUE(servicesRunning().empty());
}

TEST_F(VarnixTest, ForgedRepliesAreRefusedAndNothingOutsideTheFolderIsDeleted) {
  ScopedEnv fake("ZELO_VARNIX", ZELO_FAKE_VARNIX_EXECUTABLE);
  const int w = 8, h = 6;
  const size_t good = size_t(varnix::resultFileBytes(w, h));
  auto write = [](const std::string& path, size_t n) { std::ofstream(path, std::ios::binary) << std::string(n, 'x'); };
  const std::string outside = root + "/outside.raw";
  write(outside, good);
  fs::create_symlink(outside, folder + "/link.raw");
  write(folder + "/short.raw", good - 1);
  for (const std::string& forged :
       {outside, folder + "/../outside.raw", folder + "/link.raw", folder + "/short.raw", folder + "/none.raw"}) {
    SCOPED_TRACE(forged);
    ScopedEnv reply("ZELO_FAKE_VARNIX", "reply:" + forged);
    EXPECT_FALSE(VarnixClient::YMCData(page(raster(w, h), w, h)));
  }
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::is_symlink(folder + "/link.raw"));
  EXPECT_FALSE(fs::exists(folder + "/short.raw"));  // a result of ours, of no use

  // A panorama of 4,232 rows has two sections: three are refused, and their files do not stay.
  const size_t section0 = size_t(varnix::resultFileBytes(1852, 2428));
  std::string list;
  for (int i = 0; i < 3; ++i) {
    write(folder + "/p." + std::to_string(i) + ".raw", section0);
    list += (i ? "," : "") + folder + "/p." + std::to_string(i) + ".raw";
  }
  ScopedEnv reply("ZELO_FAKE_VARNIX", "reply:" + list);
  EXPECT_FALSE(VarnixClient::panoramaData(page(raster(1852, 4232), 1852, 4232)));
  EXPECT_EQ(filesIn(folder), std::vector<std::string>{"link.raw"});
}

TEST_F(VarnixTest, TheServiceSweepsStaleResultsAtItsStart) {
  auto write = [](const std::string& path) { std::ofstream(path) << "old"; };
  auto age = [](const std::string& path, int seconds) {
    struct timespec t[2] = {{std::time(nullptr) - seconds, 0}, {std::time(nullptr) - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
  };
  write(folder + "/stale.raw");
  age(folder + "/stale.raw", 120);
  write(folder + "/.stale.raw.part");
  age(folder + "/.stale.raw.part", 61);
  write(folder + "/fresh.raw");
  age(folder + "/fresh.raw", 30);
  const std::string outside = root + "/old-target";
  write(outside);
  age(outside, 120);
  fs::create_symlink(outside, folder + "/old-link");
  age(folder + "/old-link", 120);
  ASSERT_TRUE(VarnixClient::YMCData(page(raster(8, 6), 8, 6)));
  auto left = filesIn(folder);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"fresh.raw", "old-link"}));
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(VarnixTest, TheTemporaryFolderIsPrivate) {
  struct stat st;
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(folder, root + "/com.corvane.Varnix");
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(varnix::temporaryFolder());
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove_all(folder);
  fs::create_symlink(root, folder);  // not a folder of its own
  EXPECT_FALSE(varnix::temporaryFolder());
}

TEST_F(VarnixTest, ResultFilesAppearWholeAndAllOrNone) {
  auto listed = [&] {
    auto names = filesIn(folder);
    std::sort(names.begin(), names.end());
    return names;
  };
  {
    varnix::ResultFiles files(folder, {{"a.0.raw", 5000}, {"a.1.raw", 3}});
    ASSERT_TRUE(files.allocated());
    std::fill_n(files.data(0), 5000, 'x');
    files.data(1)[2] = 'y';
    for (const auto& name : listed()) EXPECT_EQ(name[0], '.') << name;  // nothing under its name yet
    std::string failed;
    ASSERT_TRUE(files.commit(&failed));
    EXPECT_EQ(listed(), (std::vector<std::string>{"a.0.raw", "a.1.raw"}));
  }
  std::ifstream in(folder + "/a.1.raw", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string("\0\0y", 3));
  EXPECT_EQ(fs::file_size(folder + "/a.0.raw"), 5000u);
  fs::remove(folder + "/a.0.raw");
  fs::remove(folder + "/a.1.raw");

  {
    varnix::ResultFiles dropped(folder, {{"b.raw", 100}});  // never committed: a failed call
  }
  EXPECT_TRUE(listed().empty());

  // The second file cannot be put in place: the first does not stay either.
  fs::create_directories(folder + "/c.1.raw/in-the-way");
  {
    varnix::ResultFiles files(folder, {{"c.0.raw", 100}, {"c.1.raw", 100}});
    std::string failed;
    EXPECT_FALSE(files.commit(&failed));
    EXPECT_EQ(failed, folder + "/c.1.raw");
  }
  EXPECT_EQ(listed(), std::vector<std::string>{"c.1.raw"});
}
