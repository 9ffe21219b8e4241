/*
 * Backs the harnesses with a recursive comparison of property-list values, a round-trip check
 * built on it, and a temporary folder with an emulated set-up that keeps its settings there. A
 * broken invariant or a failed set-up step ends in abort, so callers get no error to handle. The
 * folder is one static object, shared by whatever asks for its path.
 */
#include "fuzz/FuzzSupport.h"

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/settings/Settings.h"

namespace fuzz {

namespace {
struct Scratch {
  std::string path;
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelo-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};
}  // namespace

bool sameValue(const zelo::Value& a, const zelo::Value& b, bool wholeSeconds) {
  using T = zelo::Value::Type;
  auto integer = [](T t) { return t == T::Int || t == T::UInt; };
  // Past this line both values have the same type, or are Int beside UInt, which reach the default
  // case; the cases below can therefore dereference b's accessor as well as a's.
  if (a.type() != b.type() && !(integer(a.type()) && integer(b.type()))) return false;
  switch (a.type()) {
    case T::Real: {
      double x = *a.asReal(), y = *b.asReal();
      // Comparing bytes tells 0.0 from -0.0, which == would call equal.
      return (std::isnan(x) && std::isnan(y)) || std::memcmp(&x, &y, sizeof x) == 0;
    }
    case T::Date: {
      double x = a.asDate()->unixTime(), y = b.asDate()->unixTime();
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      // Flooring makes 1.2 and 1.9 match but not 1.9 and 2.0, however close.
      return wholeSeconds ? std::floor(x) == std::floor(y) : a.asDate()->sinceReferenceDate == b.asDate()->sinceReferenceDate;
    }
    case T::Array: {
      const auto &x = *a.asArray(), &y = *b.asArray();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!sameValue(x[i], y[i], wholeSeconds)) return false;
      return true;
    }
    case T::Dict: {
      const auto &x = *a.asDict(), &y = *b.asDict();
      if (x.size() != y.size()) return false;
      // The size check above keeps j from running past its end, as only i is tested.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !sameValue(i->second, j->second, wholeSeconds)) return false;
      return true;
    }
    default:
      return a == b;
  }
}

bool hasExactForm(const zelo::Value& v, bool xml) {
  if (v.isNull() || v.isUid()) return false;
  // A NaN or infinite date fails this comparison too, so it has no exact form in xml.
  if (xml && v.isDate()) return std::fabs(v.asDate()->unixTime()) < 1e15;
  if (auto* a = v.asArray())
    for (const auto& e : *a)
      if (!hasExactForm(e, xml)) return false;
  if (auto* d = v.asDict())
    for (const auto& [k, e] : *d)
      if (!hasExactForm(e, xml)) return false;
  return true;
}

void checkRoundTrip(const zelo::Value& v, zelo::PlistFormat format, bool wholeSeconds) {
  zelo::Error err;
  auto written = zelo::writePlist(v, format, &err);
  FUZZ_CHECK(written, "a value read from a property list cannot be written: " + err.localizedDescription);
  auto back = zelo::readPlist(*written, &err);
  FUZZ_CHECK(back, "a written property list does not read: " + err.localizedDescription);
  FUZZ_CHECK(sameValue(v, *back, wholeSeconds), "the value changed in a round trip: " + v.description());
}

const std::string& scratchFolder() {
  // Abort skips static destructors, so a failed check leaves the folder on disk.
  static Scratch s;
  return s.path;
}

void copyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  // Flushing here brings out a late write error that the stream's destructor would swallow.
  if (!in || !out || !(out << in.rdbuf()) || !out.flush()) {
    std::fprintf(stderr, "cannot copy %s to %s\n", from.c_str(), to.c_str());
    std::abort();
  }
}

EmulatedBus useEmulatedBus() {
  setenv("HOME", scratchFolder().c_str(), 1);
  zelo::Settings::standard().pointAt(scratchFolder() + "/config");
  // The caller shares these very objects with the process-wide hooks, so advancing e.clock moves
  // the installed clock.
  EmulatedBus e{std::make_shared<dispatch::ManualClock>(), std::make_shared<usb::EmulatedBackend>()};
  dispatch::setClock(e.clock);
  usb::setSharedBackend(e.bus);
  return e;
}

}  // namespace fuzz
