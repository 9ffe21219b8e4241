#pragma once
// The client of the conversion service: a Mitsubishi page's print data made in the service's process.
// Each call renders the page once at 8-bit RGB, opens a connection of its own, sends the raster and
// its size, and waits until the reply comes, the connection breaks (the service died, or could not be
// started), the caller gives the call up, or the service has not answered within answerSeconds() on
// the process clock. A call that ends without an answer ends its service and removes the files that
// service's call left. It reads only regular files of the expected size inside the service's
// temporary folder, and deletes nothing outside it.
//
// The Mitsubishi page's `YMCData` and `panoramaData` are these two calls over its own rgb_8_chunky.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/WENDRO_RasterFormats.h"
#include "platform/plist/Value.h"

class VarnixClient {
 public:
  // The page's rendering at 8-bit RGB, packed, top row first (its rgb_8_chunky).
  using Render = std::function<zelo::Value(WENDRO_RasterProperties* properties)>;

  enum class Outcome {
    Converted,  // print data came
    Failed,     // no raster, an error reply, or a result that is not what the call makes
    NoAnswer,       // the service neither answered nor ended within the bound: it was ended
    Ended,          // the service ended (or never started) without an answer
    ServiceFailed,  // the service answered for its own failure (its code -1, or the framework's 1: its data)
    GivenUp,        // the caller gave the call up while it waited
  };
  // One conversion: what may end its wait early, and how it ended.
  struct Conversion {
    // Asked while the call waits (on the waiting thread, every 0.25 s of the process clock): true ends it.
    std::function<bool()> givenUp;
    Outcome outcome = Outcome::Converted;
    // The service's own words on why it could not work (NoAnswer, Ended, ServiceFailed).
    std::string serviceError = {};
    // A try of the service with a small picture: its answer lets the waiting pages try, but only a
    // page's own answer ends the condition (a framework whose data is partly missing converts a small
    // picture and fails real pages).
    bool probe = false;
    // The conversion failed for the station, not for the page: no page fails for it.
    bool serviceCannotWork() const {
      return outcome == Outcome::NoAnswer || outcome == Outcome::Ended || outcome == Outcome::ServiceFailed;
    }
    // The page's reason for a conversion that gave no data; otherwise fallback.
    std::string reason(const std::string& fallback) const;
  };

  // The condition of the service, for every Mitsubishi printer at once: set by a call that found the
  // service unable to work, ended by a page the service answered (a try that answers only lets the
  // pages try again, silently). It is told once when it begins and once when it ends ("The conversion service cannot work: <its reason>"); while it stands and is
  // observed, the service is tried again every kRetrySeconds and whenever tryServiceAgainSoon is
  // asked. Any thread.
  static constexpr double kRetrySeconds = 5;
  static std::optional<std::string> serviceCondition();
  // The reason a page that needs the service waits while the condition stands.
  static std::string serviceConditionReason(const std::string& why);
  // Told on each begin (the reason) and end (none) of the condition, after its log line; one observer,
  // on the thread of the call that found the change.
  using ConditionObserver = std::function<void(const std::optional<std::string>& why)>;
  static void setServiceConditionObserver(ConditionObserver observer);
  // A try of the service with a small picture, on a global queue, unless one ran within the last
  // kRetrySeconds or runs now; nothing while the service works.
  static void tryServiceAgainSoon();
  // For tests: the condition as the process starts, and no observer.
  static void resetServiceCondition();

  // The bound on the wait for an answer: well above the slowest conversion (a 6 x 20 panorama with
  // full seam tables takes about 2 s in a release build).
  static constexpr double kAnswerSeconds = 60;
  static double answerSeconds();
  static void setAnswerSeconds(double seconds);  // for tests; 0 or less restores the default

  // CP-D70DW/CP-D80DW print data: three big-endian 16-bit planes, each padded to 512-byte blocks.
  // None when the page gives no raster or the service gives no usable result.
  static std::optional<zelo::Data> YMCData(const Render& render, Conversion& conversion);
  // CP-D90DW panorama print data: one buffer a section, in order (2 sections for up to 4,256 rows,
  // 3 beyond). None on any failure, never a list of another length.
  static std::optional<std::vector<zelo::Data>> panoramaData(const Render& render, Conversion& conversion);
  static std::optional<zelo::Data> YMCData(const Render& render) {
    Conversion c;
    return YMCData(render, c);
  }
  static std::optional<std::vector<zelo::Data>> panoramaData(const Render& render) {
    Conversion c;
    return panoramaData(render, c);
  }

  // The service executable: $ZELO_VARNIX when set, else "varnix" in the program's own folder.
  static std::string serviceExecutable();
};
