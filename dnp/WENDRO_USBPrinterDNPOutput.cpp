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
constexpr int64_t kErrorRefused = -10;

// A lost answer to the STATUS after START is asked again; this many in a row leave the page unconfirmed.
constexpr int kStartConfirmationTries = 3;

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
    // Left out, the page would print in the printer's own finish: it is not sent at all.
    Logger::setError(
        Format("%@: ALERT: NOT sending overcoat %d (value not supported by printer)", debugDescription(), overcoat));
    return false;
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
  if (cutMode == 0) return true;
  // Left out, the page would be cut the printer's own way: it is not sent at all.
  if (!((cutMode == 120 && firmwareCanCut2Inch()) || cutMode == 1000)) {
    Logger::setError(Format("%@: ALERT: NOT sending cutmode %d (value not supported by printer)", debugDescription(), cutMode));
    return false;
  }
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

bool WENDRO_USBPrinterDNP::startsPrinting(const std::shared_ptr<WENDRO_PrintPage>& page) const {
  return zelo::Settings::standard().boolForKey(kPrefActuallySendPrintCommand) && page->printer().get() == this;
}

bool WENDRO_USBPrinterDNP::inlineStartPrintingPage(const std::shared_ptr<WENDRO_PrintPage>& page) {
  if (!startsPrinting(page)) {
    Logger::setError(Format("%@: NOT SENDING print command", debugDescription()));
    // Taken from this printer since its data went out: not printed here, so not reported so.
    if (zelo::Settings::standard().boolForKey(kPrefActuallySendPrintCommand))
      return pageNotSent(page, "The page was withdrawn from the printer");
    return true;
  }
  auto dnpPage = std::dynamic_pointer_cast<WENDRO_PrintPage_DNP>(page);
  const bool glossy = !dnpPage || dnpPage->overcoat() == 0;
  Logger::setError(Format("%@: starting page with overcoat %s at %@", debugDescription(), glossy ? "Glossy" : "Matte",
                          zelo::Date::now()));
  zelo::Settings::standard().setValue(Value(glossy), glossyKey());
  // The printer's own count, read for this page (the record's is net of the prints in its buffers):
  // what a restart compares.
  std::optional<int64_t> counted;
  WENDRO_Dispatch::performSyncOnMainQueue([&] { counted = printsInFlight_.lastCount; });
  if (!counted) counted = knownMediaCount();
  if (!pageWillStart(page, counted, std::max<int64_t>(1, page->copies()))) return false;
  const bool sent = sendPrinterCommandWithPayload(kStart);
  groupOpenInterface().pause(1.0);
  return sent;
}

void WENDRO_USBPrinterDNP::inlineReadLoadedMedia() {
  updatePrinterMediaName();
  // The layouts of these models depend on their firmware as well.
  switch (dnpModel()) {
    case Model::DS40:
    case Model::RX1:
    case Model::DS620: updatePrinterFirmwareVersion(); break;
    default:
      if (!firmwareKnown())
        updatePrinterFirmwareVersion();
      break;
  }
  // The answers are stored on the main queue: the checks that follow read the record.
  WENDRO_Dispatch::performSyncOnMainQueue([] {});
}

bool WENDRO_USBPrinterDNP::inlineConfirmStart(const std::shared_ptr<WENDRO_PrintPage>& page,
                                              const std::function<bool(int64_t, const std::string&)>& fail) {
  std::string status;
  for (int i = 0; i < kStartConfirmationTries; ++i) {
    if (i > 0) groupOpenInterface().pause(kPollSeconds);
    status = inlineGetPrinterStatus();
    switch (dnp_verdictForStatusAfterStart(status)) {
      case DnpStartVerdict::Taken: {
        const int64_t copies = page->copies();
        WENDRO_Dispatch::performSyncOnMainQueue([&] { printsInFlight_.taken(copies); });
        return true;
      }
      case DnpStartVerdict::Refused:
        Logger::setError(Format("%@: the printer did not take page %@: %@", debugDescription(), page, status));
        return fail(kErrorRefused, status);
      case DnpStartVerdict::Unknown:
        Logger::setError(Format("%@: the printer answered page %@ with a status it has no word for: %@",
                                debugDescription(), page, status));
        return pageMayHavePrinted(page, kErrorRefused, Format("The printer answered %@ after the start", status));
      case DnpStartVerdict::Unanswered:
        if (isReleased() || !interface())
          return pageMayHavePrinted(page, kErrorOutputStopped,
                                    "The printer was removed before it said whether it took the page");
        break;
    }
  }
  return pageMayHavePrinted(page, kErrorRefused, "The printer did not say whether it took the page");
}

// ---------------------------------------------------------------------------------------------------
// The page

bool WENDRO_USBPrinterDNP::outputPage(const std::shared_ptr<WENDRO_PrintPage>& base) {
  auto self = shared_from_this();
  // Every exit is one of the four outcomes of a try: not sent (waits again), failed, may have printed,
  // or printed (true). The printer's own word decides which.
  auto fail = [&](int64_t code, const std::string& text) {
    Logger::setError(Format("%@: page %@ failed: %@", debugDescription(), base, text));
    return pageFailed(base, code, text);
  };
  // A page this printer cannot serve now, though it or another could later, goes back before anything
  // printable is sent: it waits, offered again at once to every printer.
  auto giveBack = [&](const std::string& why) {
    Logger::setError(Format("%@: page %@ goes back to waiting: %@", debugDescription(), base, why));
    return pageNotSent(base, why);
  };
  // The waits end when the printer leaves (removed, released) or the page is taken from it.
  auto stopped = [&] { return isReleased() || !interface() || base->printer() != self; };
  auto stop = [&] {
    return giveBack(isReleased() || !interface() ? "The printer was removed before the page was sent"
                                                 : "The page was withdrawn from the printer");
  };

  // A printer whose firmware never answered would be judged as firmware 0: asked again first.
  if (!firmwareKnown()) {
    updatePrinterFirmwareVersion();
    WENDRO_Dispatch::performSyncOnMainQueue([] {});
  }
  auto page = std::dynamic_pointer_cast<WENDRO_PrintPage_DNP>(base);
  if (!page) return fail(kErrorUnsupportedMulticut, "Unsupported multicut size");
  // A layout this printer cannot cut now (its roll, its firmware not known yet) another printer, or
  // this one later, may: nothing is sent and the page waits. One no printer could ever cut failed
  // when it was read.
  if (page->multicut() != 0)
    if (auto cannot = layoutThisPrinterCannotCut(page->multicut())) return giveBack(*cannot);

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

  const auto receiving = dnp_waitCodesAcceptableForReceiving();
  const auto queueing = dnp_waitCodesAcceptableForQueueing();
  // Outside the statuses that take pages (cover open, paper end, a jam, a cool-down) the printer waits
  // for the operator, for as long as that takes: nothing went out yet, so the page goes back at once,
  // to print on any other printer, and this one is offered pages again once its status comes back.
  // Only standby is waited out here: the printer wakes by itself.
  auto needsOperator = [&] { return !contains(queueing, status); };
  std::string shown;
  // The page shows what it waits for; the record, and the pages queued behind it, follow every status.
  auto showWaiting = [&] {
    if (contains(receiving, status) || status == shown) return;
    shown = status;
    WENDRO_Dispatch::performSyncOnMainQueue(
        [&] { base->setStatus(Format("waiting to resolve printer status: %@", status)); });
    Logger::setError(Format("%@: waiting to resolve status %@", debugDescription(), status));
  };
  // Both waits must hold at once: room counted while the printer was in trouble is counted again
  // once it can receive, since a page sent into full buffers is dropped without a word.
  for (bool firstWait = true, statusWaited = false; firstWait || statusWaited; firstWait = false) {
    if (needsOperator()) return pageNotSent(base, status);
    // A status read before the last free-buffer count: an error met while the buffers are full is seen.
    // Ends when a page's sheet leaves the buffers, or at the operator's error, or when the printer leaves.
    for (bool first = true; !inlinePrinterReadyForPage(base); first = false) {
      if (first) Logger::setError("waiting for adequate printer buffers");
      if (stopped()) return stop();
      groupOpenInterface().pause(kPollSeconds);
      if (stopped()) return stop();
      status = inlineGetPrinterStatus();
      if (needsOperator()) return pageNotSent(base, status);
      showWaiting();
    }
    statusWaited = false;
    // Ends when the printer has woken, or at the operator's error, or when the printer leaves.
    while (!contains(receiving, status)) {
      if (needsOperator()) return pageNotSent(base, status);
      statusWaited = true;
      showWaiting();
      if (stopped()) return stop();
      groupOpenInterface().pause(kPollSeconds);
      if (stopped()) return stop();
      status = inlineGetPrinterStatus();
    }
  }
  WENDRO_Dispatch::performSyncOnMainQueue([&] { base->setStatus(std::string("Printing")); });

  // The roll may have been changed while the page waited: the page is checked against what is loaded
  // now, and one that no longer fits fails rather than print on the wrong roll.
  inlineReadLoadedMedia();
  // A page without a layout prints its own media's, never the loaded roll's: a 6x8 page is no 6x4.
  if (page->multicut() == 0) page->setMulticut(layoutOfPage(*page));
  if (page->multicut() == 0) return fail(kErrorUnsupportedMulticut, "The page names neither a layout nor a media");
  if (auto cannot = layoutThisPrinterCannotCut(page->multicut())) return giveBack(*cannot);

  std::optional<std::vector<zelo::Data>> planes = page->YMCDataPlanes();
  if (!planes || planes->size() < 3) return fail(kErrorNoPrintableImage, "Failed to generate Printable Image");

  updatePrinterMediaQuantity();
  // The count is stored on the main queue; what the printer just said is what the copies rule needs.
  WENDRO_Dispatch::performSyncOnMainQueue([] {});
  // The count is of the prints left once those in the printer's buffers are made; a printer with
  // fewer scores no such page, so it waits for another, or for a new roll.
  if (const std::optional<int32_t> left = knownMediaCount(); left && base->copies() > *left)
    return giveBack(Format("Not enough media for %ld copies (%d prints left)", static_cast<long>(base->copies()), *left));

  // Scored before the firmware said what it gives, or given it since: the page waits for a printer
  // that gives what it asks.
  if (auto refused = settingThisPrinterCannotGive(page->overcoat(), page->quality(), page->cutMode()))
    return giveBack(*refused);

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
  // A setting or plane that did not go out leaves the printer without a start: nothing of it prints.
  for (const auto& s : settings)
    if (!s.send()) return giveBack(Format("Failed to send the %s to the printer", s.what));

  setPrinterStatus("Receiving Data\u2026");
  static constexpr struct {
    const char* name;
    uint64_t code;
  } kPlanes[] = {{"Y", kPlaneY}, {"M", kPlaneM}, {"C", kPlaneC}};
  for (size_t i = 0; i < 3; ++i) {
    Logger::setError(Format("%@: sending %s plane", debugDescription(), kPlanes[i].name));
    if (!sendPrinterCommandWithPayload(kPlanes[i].code, (*planes)[i]))
      return giveBack(Format("Failed to send the %s plane to the printer", kPlanes[i].name));
    inlineGetPrinterFreeBufferCount();
  }
  // A page taken from this printer while its data went out is not printed here, so not reported so.
  if (stopped()) return stop();
  const bool starts = startsPrinting(base);
  if (!inlineStartPrintingPage(base)) {
    // Not started because its start could not be recorded: it waits (noted so by pageWillStart).
    if (base->startRefusal(this)) return false;
    // A start command that may have arrived in part: only the printer could tell, and it did not.
    return pageMayHavePrinted(base, kErrorNotSent, "The start command did not reach the printer whole");
  }

  // Printed only on the printer's word, read after START; in the test mode no print is made.
  if (starts) {
    if (!inlineConfirmStart(base, fail)) return false;
  } else {
    inlineGetPrinterStatus();
  }
  updatePrinterMediaQuantity();
  return true;
}
