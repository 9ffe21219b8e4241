// The output of one page on a DNP printer: the layout check, the waits for a wake printer with room
// for the page, the setting commands, the three ink planes and the start command.
#include <algorithm>
#include <cstdlib>

#include "core/WENDRO_ApplicationServices.h"
#include "dnp/WENDRO_PrintPageDNP.h"
#include "dnp/WENDRO_USBPrinterDNP.h"
#include "dnp/dnp-photo.h"
#include "platform/base/Date.h"
#include "platform/base/Format.h"
#include "platform/settings/Settings.h"
#include "support/Logger.h"
#include "support/WENDRO_Dispatch.h"

using zelo::Format;
using zelo::Value;

namespace {

using namespace dnp::code;

constexpr int64_t kErrorUnsupportedMulticut = -5;
constexpr int64_t kErrorNoPrintableImage = -6;
constexpr int64_t kErrorOutputStopped = -7;
constexpr int64_t kErrorNotSent = -8;
constexpr int64_t kErrorNotEnoughMedia = -9;

constexpr double kPollSeconds = 0.5;
constexpr const char* kSleeping = "Sleeping (standby mode)";

zelo::Data ascii(const std::string& s) { return zelo::Data(s.begin(), s.end()); }

bool contains(const std::vector<std::string>& set, const std::string& s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// The setting commands

bool WENDRO_USBPrinterDNP::inlineSetPrintCopies(const std::shared_ptr<WENDRO_PrintPage>& page) {
  int64_t copies = page->copies();
  const std::optional<int32_t> left = knownMediaCount();
  // As many copies as prints are left can all be made; with the count unknown the printer judges.
  if (copies < 2 || (left && copies > *left)) {
    Logger::setError(Format("%@: ALERT: overriding \"printQuantity\" to 1 (job requested %d copies with %d media remaining)",
                            debugDescription(), static_cast<int>(copies), left.value_or(0)));
    copies = 1;
    page->setCopies(1);
  }
  Logger::setError(Format("%@: sending print quantity %d", debugDescription(), static_cast<int>(copies)));
  return sendPrinterCommandWithPayload(kQuantity, ascii(Format("%08d", static_cast<int>(copies))));
}

bool WENDRO_USBPrinterDNP::inlineSetPrinterOvercoat(int32_t overcoat) {
  if (!supportsOvercoat(overcoat)) {
    Logger::setError(
        Format("%@: ALERT: NOT sending overcoat %d (value not supported by printer)", debugDescription(), overcoat));
    return true;
  }
  Logger::setError(Format("%@: sending overcoat %d", debugDescription(), overcoat));
  return sendPrinterCommandWithPayload(kOvercoat, ascii(Format("%08ld", static_cast<long>(overcoat))));
}

bool WENDRO_USBPrinterDNP::inlineSetPrintSpeed(int32_t value) {
  if (!supportsPrintSpeed(value)) {
    Logger::setError(Format("%@: ALERT: NOT sending setPrintSpeed( %d ) command (value not supported by printer)",
                            debugDescription(), value));
    return true;
  }
  Logger::setError(Format("%@: sending print speed %d", debugDescription(), value));
  return sendPrinterCommandWithPayload(kPrintSpeed, ascii(Format("%08ld", static_cast<long>(value))));
}

bool WENDRO_USBPrinterDNP::inlineSetCutterOption(int32_t cutMode) {
  Logger::setDebug(Format("requested to set cutmode %d for printer headwidth %d", cutMode, static_cast<int>(headWidth())));
  if (!((cutMode == 120 && firmwareCanCut2Inch()) || cutMode == 1000)) return true;
  Logger::setError(Format("%@: sending cutmode %d", debugDescription(), cutMode));
  return sendPrinterCommandWithPayload(kCutter, ascii(Format("%08d", cutMode)));
}

bool WENDRO_USBPrinterDNP::inlineSetPrintRetry(bool on) {
  if (!on) return true;
  Logger::setError(Format("%@: sending print retry on error (%s)", debugDescription(), "YES"));
  return sendPrinterCommandWithPayload(kBufferControl, ascii(Format("%08d", 1)));
}

bool WENDRO_USBPrinterDNP::inlineSetDecurl(bool on) {
  if (!on || !supportsDecurl()) return true;
  Logger::setError(Format("%@: sending print retry DECURL", debugDescription()));
  return sendPrinterCommandWithPayload(kDecurl, ascii("010000000001"));
}

int32_t WENDRO_USBPrinterDNP::normalizedMulticut(int32_t multicut) {
  switch (multicut) {
    case 66: return 2;
    case 68:
    case 95:
    case 96: return 4;
    default: return multicut;
  }
}

bool WENDRO_USBPrinterDNP::inlineSetMultiCutMode(int32_t multicut) {
  const int32_t m = normalizedMulticut(multicut);
  Logger::setError(Format("%@: sending multicut mode %d", debugDescription(), m));
  return sendPrinterCommandWithPayload(kMulticut, ascii(Format("%08d", m)));
}

int32_t WENDRO_USBPrinterDNP::inlineGetPrinterFreeBufferCount() {
  auto answer = inlineSendPrinterCommandWithPayloadGetReply(kFreeBuffer, {}, true);
  if (!answer || answer->rfind("FPB", 0) != 0) return 0;
  return static_cast<int32_t>(std::strtol(answer->c_str() + 3, nullptr, 10));
}

bool WENDRO_USBPrinterDNP::inlinePrinterReadyForPage(const std::shared_ptr<WENDRO_PrintPage>& page) {
  const int32_t free = inlineGetPrinterFreeBufferCount();
  // Two buffers are all a printer has; a larger count has at least as much room.
  if (free >= 2) return true;
  if (free < 1 || !overcoatOK()) return false;
  if (page->outputResolution().height == 300) return true;
  auto dnpPage = std::dynamic_pointer_cast<WENDRO_PrintPage_DNP>(page);
  const bool overcoat = dnpPage && dnpPage->overcoat() != 0;
  const int64_t height = static_cast<int64_t>(page->outputSize().height);
  switch (headWidth()) {
    case 1920: return overcoat ? height <= 1240 : height < 2139;
    case 2560: return overcoat ? height <= 3402 : true;
    default: return false;
  }
}

std::optional<int32_t> WENDRO_USBPrinterDNP::knownMediaCount() const {
  if (objectForKeyedSubscript(WENDRO_PrinterMediaQty).isNull()) return std::nullopt;
  return mediaCount();
}

std::string WENDRO_USBPrinterDNP::glossyKey() const { return printerSerialNumber() + "-lastWasGlossy"; }

bool WENDRO_USBPrinterDNP::inlineStartPrintingPage(const std::shared_ptr<WENDRO_PrintPage>& page) {
  if (!zelo::Settings::standard().boolForKey(kPrefActuallySendPrintCommand) || page->printer().get() != this) {
    Logger::setError(Format("%@: NOT SENDING print command", debugDescription()));
    return true;
  }
  auto dnpPage = std::dynamic_pointer_cast<WENDRO_PrintPage_DNP>(page);
  const bool glossy = !dnpPage || dnpPage->overcoat() == 0;
  Logger::setError(Format("%@: starting page with overcoat %s at %@", debugDescription(), glossy ? "Glossy" : "Matte",
                          zelo::Date::now()));
  zelo::Settings::standard().setValue(Value(glossy), glossyKey());
  // The count the page's copies were checked against, read for this page: what a restart compares.
  if (!pageWillStart(page, knownMediaCount(), std::max<int64_t>(1, page->copies()))) return false;
  const bool sent = sendPrinterCommandWithPayload(kStart);
  groupOpenInterface().pause(1.0);
  return sent;
}

// ---------------------------------------------------------------------------------------------------
// The page

bool WENDRO_USBPrinterDNP::outputPage(const std::shared_ptr<WENDRO_PrintPage>& base) {
  auto self = shared_from_this();
  auto report = [&](int64_t code, const std::string& text) {
    if (auto result = base->resultBlock()) result(false, zelo::Error(className(), code, text));
  };
  // Every failure after the waits leaves the page marked as failed, with its reason.
  auto fail = [&](int64_t code, const std::string& text) {
    Logger::setError(Format("%@: page %@ failed: %@", debugDescription(), base, text));
    WENDRO_Dispatch::performSyncOnMainQueue([&] {
      base->setStatus(std::string("Error Printing"));
      base->setIsPrinting(false);
    });
    report(code, text);
    return false;
  };
  // The waits end when the printer leaves (removed, released) or the page is taken from it.
  auto stopped = [&] { return isReleased() || !interface() || base->printer() != self; };
  auto stop = [&] {
    return fail(kErrorOutputStopped, isReleased() || !interface() ? "The printer was removed before the page was sent"
                                                                   : "The page was withdrawn from the printer");
  };

  auto page = std::dynamic_pointer_cast<WENDRO_PrintPage_DNP>(base);
  const int32_t multicut = page ? page->multicut() : 0;
  auto modes = multicutModes();
  if (!page || (multicut != 0 && (!modes || !modes->contains(multicut)))) {
    Logger::setError("Unsupported multicut size");
    report(kErrorUnsupportedMulticut, "Unsupported multicut size");
    return false;
  }

  Logger::setError(Format("%@: begin page %@", debugDescription(), base));
  const std::optional<std::string> media = inlineSendPrinterCommandWithPayloadGetReply(kMedia, {}, true);
  Logger::setError(Format("%@: media type %@", debugDescription(), media));

  std::string status = inlineGetPrinterStatus();
  if (status == kSleeping) {
    Logger::setError(Format("%@: waiting for printer to exit standby mode", debugDescription()));
    setPrinterStatus("Waking up\u2026");
  }
  inlineUpdatePrinterSensors();
  status = inlineGetPrinterStatus();

  for (bool first = true; !inlinePrinterReadyForPage(base); first = false) {
    if (first) Logger::setError("waiting for adequate printer buffers");
    if (stopped()) return stop();
    groupOpenInterface().pause(kPollSeconds);
    if (stopped()) return stop();
  }
  const auto receiving = dnp_waitCodesAcceptableForReceiving();
  for (bool first = true; !contains(receiving, status); first = false) {
    if (first) {
      WENDRO_Dispatch::performSyncOnMainQueue(
          [&] { base->setStatus(Format("waiting to resolve printer status: %@", status)); });
      Logger::setError(Format("%@: waiting to resolve status %@", debugDescription(), status));
    }
    if (stopped()) return stop();
    groupOpenInterface().pause(kPollSeconds);
    if (stopped()) return stop();
    status = inlineGetPrinterStatus();
  }
  WENDRO_Dispatch::performSyncOnMainQueue([&] { base->setStatus(std::string("Printing")); });

  if (page->multicut() == 0) page->setMulticut(dnp_defaultMulticutForMedia(media.value_or("")));
  std::optional<std::vector<zelo::Data>> planes = page->YMCDataPlanes();
  if (!planes || planes->size() < 3) return fail(kErrorNoPrintableImage, "Failed to generate Printable Image");

  updatePrinterMediaQuantity();
  // The count is stored on the main queue; what the printer just said is what the copies rule needs.
  WENDRO_Dispatch::performSyncOnMainQueue([] {});
  if (const std::optional<int32_t> left = knownMediaCount(); left && base->copies() > 1 && base->copies() > *left)
    return fail(kErrorNotEnoughMedia, Format("Not enough media for %ld copies (%d prints left)",
                                             static_cast<long>(base->copies()), *left));

  struct Step {
    const char* what;
    std::function<bool()> send;
  };
  const Step settings[] = {
      {"print quantity", [&] { return inlineSetPrintCopies(base); }},
      {"overcoat", [&] { return inlineSetPrinterOvercoat(page->overcoat()); }},
      {"print speed", [&] { return inlineSetPrintSpeed(page->quality()); }},
      {"cut mode", [&] { return inlineSetCutterOption(page->cutMode()); }},
      {"print retry", [&] { return inlineSetPrintRetry(printRetry()); }},
      {"decurl", [&] { return inlineSetDecurl(page->decurl()); }},
      {"multicut mode", [&] { return inlineSetMultiCutMode(page->multicut()); }},
  };
  for (const auto& s : settings)
    if (!s.send()) return fail(kErrorNotSent, Format("Failed to send the %s to the printer", s.what));

  setPrinterStatus("Receiving Data\u2026");
  static constexpr struct {
    const char* name;
    uint64_t code;
  } kPlanes[] = {{"Y", kPlaneY}, {"M", kPlaneM}, {"C", kPlaneC}};
  for (size_t i = 0; i < 3; ++i) {
    Logger::setError(Format("%@: sending %s plane", debugDescription(), kPlanes[i].name));
    if (!sendPrinterCommandWithPayload(kPlanes[i].code, (*planes)[i]))
      return fail(kErrorNotSent, Format("Failed to send the %s plane to the printer", kPlanes[i].name));
    inlineGetPrinterFreeBufferCount();
  }
  // A page taken from this printer while its data went out is not printed here, so not reported so.
  if (stopped()) return stop();
  if (!inlineStartPrintingPage(base)) return fail(kErrorNotSent, "Failed to send the start command to the printer");

  inlineGetPrinterStatus();
  updatePrinterMediaQuantity();
  return true;
}
