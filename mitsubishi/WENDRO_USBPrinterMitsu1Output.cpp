// The output of one copy of a page on a CP-D70DW or CP-D80DW: the waits for a printer without error,
// awake and with memory for the job, then the conversion, the 512-byte job header and the print data
// as the service made it. The waits have no limit of their own, but end when the printer leaves or
// the page is taken from it. Each exit is decided by what the printer said: nothing sent that could
// print (the printer left or gave no answer to the memory check, a roll an earlier page left short, a
// refused start, the header not written) waits again; a refusal fails the page with the printer's
// reason; the page counts printed only when the status read after its data shows no error; data cut
// short or no status after it is "may have printed".
#include <algorithm>

#include "core/WENDRO_ApplicationServices.h"
#include "core/WENDRO_PrintPage.h"
#include "mitsubishi/WENDRO_PrintPageMitsu1.h"
#include "mitsubishi/WENDRO_USBPrinterMitsu1.h"
#include "platform/base/Format.h"
#include "platform/settings/Settings.h"
#include "support/Logger.h"
#include "support/WENDRO_Dispatch.h"

using zelo::Format;

namespace {

constexpr double kErrorPollSeconds = 0.5;
constexpr double kWakePollSeconds = 0.0005;
constexpr double kMemoryPollSeconds = 0.25;
constexpr int kMemoryPassesAPoll = 8;  // the status is read every 2 s of a memory wait
constexpr double kAfterDataSeconds = 0.025;
constexpr int kAfterDataTries = 3;

void put16(zelo::Data& d, size_t at, uint64_t v) {
  d[at] = static_cast<uint8_t>(v >> 8);
  d[at + 1] = static_cast<uint8_t>(v);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// A page's run

bool WENDRO_USBPrinterMitsu1::PageRun::left() const {
  return printer.isReleased() || !printer.interface() || printer.lastStatusWrite() == kIOReturnNoDevice ||
         printer.lastStatusRead() == kIOReturnNoDevice;
}

bool WENDRO_USBPrinterMitsu1::PageRun::stopped() const { return left() || page->printer().get() != &printer; }

bool WENDRO_USBPrinterMitsu1::PageRun::fail(int64_t code, const std::string& reason) const {
  Logger::setError(Format("%@: page %@ failed: %@", printer.debugDescription(), page, reason));
  printer.updatePrinterStatusString();
  return printer.pageFailed(page, code, reason);
}

bool WENDRO_USBPrinterMitsu1::PageRun::notSent(const std::string& why) const {
  printer.updatePrinterStatusString();
  return printer.pageNotSent(page, why);
}

bool WENDRO_USBPrinterMitsu1::PageRun::mayHavePrinted(int64_t code, const std::string& reason) const {
  Logger::setError(Format("%@: page %@ may have printed: %@", printer.debugDescription(), page, reason));
  printer.updatePrinterStatusString();
  return printer.pageMayHavePrinted(page, code, reason);
}

bool WENDRO_USBPrinterMitsu1::PageRun::stop() const {
  return notSent(left() ? "The printer was removed before the page was sent"
                                                              : "The page was withdrawn from the printer");
}

bool WENDRO_USBPrinterMitsu1::PageRun::pause(double seconds) const {
  if (stopped()) return false;
  printer.groupOpenInterface().pause(seconds);
  return !stopped();
}

bool WENDRO_USBPrinterMitsu1::waitUntilReady(const PageRun& run, std::string* operatorError) {
  inlineGetPrinterStatusCode();
  return waitOutErrorAndSleep(run, nullptr, operatorError);
}

bool WENDRO_USBPrinterMitsu1::waitOutErrorAndSleep(const PageRun& run, const char* wakeText, std::string* operatorError) {
  auto giveBackForError = [&] {
    if (!operatorError) return false;
    auto e = operatorErrorBeforeStart();
    if (e) *operatorError = *e;
    return e.has_value();
  };
  if (giveBackForError()) return false;
  // Ends when the printer reports no error (or it left, or the page was taken).
  for (bool first = true; errorCode() != 0; first = false) {
    if (first) {
      // The state the poll just read: the record's text follows only 5 ms later on the main queue.
      const std::string status = statusString();
      WENDRO_Dispatch::performSyncOnMainQueue(
          [&] { run.page->setStatus(Format("waiting to resolve printer status: %@", status)); });
      Logger::setDebug(Format("%@: waiting to resolve status %@", debugDescription(), status));
    }
    if (!run.pause(kErrorPollSeconds)) return false;
    inlineGetPrinterStatusCode();
  }
  // Ends when the printer is awake (or it left, or the page was taken).
  while (lowPower() != 0) {
    if (run.stopped()) return false;
    if (wakeText) setPrinterStatus(wakeText);
    sendWakeUpCommand();
    if (!run.pause(kWakePollSeconds)) return false;
    inlineGetPrinterStatusCode();
    if (giveBackForError()) return false;
  }
  return true;
}

std::optional<std::string> WENDRO_USBPrinterMitsu1::operatorErrorBeforeStart() {
  if (errorCode() == 0) return std::nullopt;
  // The state the poll just read: the record's text follows only 5 ms later on the main queue.
  const std::string status = statusString();
  Logger::setError(Format("%@: %@: the page is given back until the operator mends it", debugDescription(), status));
  return status;
}

std::optional<std::string> WENDRO_USBPrinterMitsu1::rollNoLongerTakes(const std::shared_ptr<WENDRO_PrintPage>& page) {
  std::optional<std::string> why;
  // The page's reason is the windows' to read: it is written on the main queue.
  WENDRO_Dispatch::performSyncOnMainQueue([&] {
    if (rollMatchScoreForPage(page) >= 256) why = page->reason().value_or("The roll loaded now does not take the page");
  });
  return why;
}

WENDRO_USBPrinterMitsu1::WordAfterData WENDRO_USBPrinterMitsu1::wordAfterData() {
  bool answered = false;
  for (int i = 0; i < kAfterDataTries && !answered; ++i) answered = pollStatus();
  // Unconfirmed is not printed: only the printer could tell, and it did not.
  if (!answered) return {WordAfterData::Silent, "The printer did not confirm the page: no status reply after its data"};
  // Any error code stops the printer with the job unprinted; busy or printing states take it.
  if (errorCode() != 0)
    return {WordAfterData::Refused, Format("The printer did not print the page: %@", stringForErrorCode(errorCode()))};
  return {};
}

std::optional<std::string> WENDRO_USBPrinterMitsu1::rollShortFor(int64_t copies) const {
  const std::optional<int64_t> left = printsLeftForRecord();
  copies = std::max<int64_t>(copies, 1);
  if (!left || *left >= copies) return std::nullopt;
  return Format("The roll has %ld prints left, the page needs %ld", static_cast<long>(*left), static_cast<long>(copies));
}

// ---------------------------------------------------------------------------------------------------
// Memory check and job header

uint8_t WENDRO_USBPrinterMitsu1::checkPrinterMemoryBufferForPage(const std::shared_ptr<WENDRO_PrintPageMitsu1>& page) {
  zelo::Data request{0x1B, 'V', '3', 0x00, 0, 0, 0, 0, page->overcoat(), 0x00};
  put16(request, 4, page->pixelsWide());
  put16(request, 6, page->pixelsHigh());
  auto reply = exchange(request, "V3", kMemoryReplyLength, kMemoryReplyLength,
                        "-[WENDRO_USBPrinterMitsu1 checkPrinterMemoryBufferForPage:]");
  if (!reply) return 255;
  if ((*reply)[4] != 0) {
    Logger::setError(Format("bad page size for job %d", static_cast<int>(page->jobID())));
    return 2;
  }
  if ((*reply)[3] != 0) {
    Logger::setDebug(Format("memory buffers full ... job %d is waiting", static_cast<int>(page->jobID())));
    return 1;
  }
  return 0;
}

zelo::Data WENDRO_USBPrinterMitsu1::outputHeaderForPage(const std::shared_ptr<WENDRO_PrintPageMitsu1>& page) const {
  zelo::Data h(outputHeaderLength(), 0);
  h[0] = 0x1B;
  h[1] = 'Z';
  h[2] = 'T';
  h[3] = 0x01;
  put16(h, ohi_jobID(), page->jobID());
  put16(h, ohi_width(), page->pixelsWide());
  put16(h, ohi_height(), page->pixelsHigh());
  const bool matte = page->overcoat() != 0;
  h[ohi_quality()] = !matte ? 0 : page->quality() == 4 ? 4 : 3;
  h[ohi_mecha()] = 0x01;
  h[ohi_overcoat()] = matte ? 2 : 0;
  h[ohi_multicut()] = static_cast<uint8_t>(page->multicut());
  return h;
}

// ---------------------------------------------------------------------------------------------------
// The page

bool WENDRO_USBPrinterMitsu1::outputPage(const std::shared_ptr<WENDRO_PrintPage>& base) {
  const PageRun run{*this, base};
  auto page = std::dynamic_pointer_cast<WENDRO_PrintPageMitsu1>(base);
  if (!page) return run.fail(mitsu::kErrorNotMitsubishiPage, "The page is no Mitsubishi page");

  std::string operatorError;
  if (!waitUntilReady(run, &operatorError)) return giveBack(run, operatorError);
  if (auto shortRoll = rollShortFor(1)) return run.notSent(*shortRoll);

  // Ends when the printer has room (or refuses, gives no answer, left, or the page was taken).
  for (int pass = 0;; ++pass) {
    const bool first = pass == 0;
    // After every wait, before the memory check: a roll changed meanwhile is no refusal of the page.
    if (auto changed = rollNoLongerTakes(page)) return run.notSent(*changed);
    const uint8_t memory = checkPrinterMemoryBufferForPage(page);
    if (memory == 0) break;
    // No answer from a printer that left: nothing went out.
    if (memory == 255 && run.stopped()) return run.stop();
    if (memory != 1) {
      Logger::setError(Format("%@: Error %d with memorycheck", debugDescription(), static_cast<int>(memory)));
      if (memory == 2) {
        // The roll may have been changed since the last poll: a roll that does not take the page is
        // no refusal of it.
        inlineGetPrinterStatusCode();
        if (auto changed = rollNoLongerTakes(page)) return run.notSent(*changed);
        return run.fail(mitsu::kErrorMemoryCheck, "The printer refused the page size");
      }
      // Nothing went out: the page waits again, for another printer or for this one once it answers.
      noteSilence(mitsu::kNoMemoryCheckAnswer);
      return run.notSent(mitsu::kNoMemoryCheckAnswer);
    }
    if (first) {
      WENDRO_Dispatch::performSyncOnMainQueue([&] { page->setStatus(std::string("Waiting for free buffer")); });
      Logger::setDebug(Format("%@: waiting for free buffer %@", debugDescription(), printerStatus()));
    }
    if (!run.pause(kMemoryPollSeconds)) return run.stop();
    // Memory stays full behind a printer that stopped for the operator: its status says so.
    if (pass % kMemoryPassesAPoll == kMemoryPassesAPoll - 1) {
      inlineGetPrinterStatusCode();
      if (!waitOutErrorAndSleep(run, nullptr, &operatorError)) return giveBack(run, operatorError);
    }
  }

  Logger::setError("Printer ready. Sending data...");
  const zelo::Data header = outputHeaderForPage(page);
  VarnixClient::Conversion conversion{[&run] { return run.stopped(); }};
  const std::optional<zelo::Data> data = page->YMCData(conversion);
  // A page taken from this printer while it was converted is not printed here, so not reported so.
  if (run.stopped()) return run.stop();
  // A service that cannot work is the station's condition: the page waits until it works.
  if (conversion.serviceCannotWork()) return run.notSent(VarnixClient::serviceConditionReason(conversion.serviceError));
  if (!data || data->empty())
    return run.fail(mitsu::kErrorNoPrintData, conversion.reason("Failed to convert the page into print data"));

  const bool actuallySend = zelo::Settings::standard().boolForKey(kPrefActuallySendPrintCommand);
  if (!actuallySend) {
    Logger::setError("NOT Actually printing (DEBUG MODE)");
    groupOpenInterface().pause(kAfterDataSeconds);
    if (interface()) inlineGetPrinterStatusCode();
    updatePrinterStatusString();
    return true;
  }
  // Before the job's header, so that a start refused leaves the printer waiting for no data.
  if (!pageWillStart(base, printsLeftForRecord(), 1))
    return run.notSent(base->startRefusal(this).value_or("The page's start could not be recorded"));
  setPrinterStatus("Receiving Data\u2026");
  const zelo::Data* pieces[] = {&header, &*data};
  for (size_t i = 0; i < 2; ++i) {
    if (writeToInterfaceWithData(*pieces[i])) continue;
    Logger::setError(Format("%s Error sending data plane %lu", "-[WENDRO_USBPrinterMitsu1 outputPage:]",
                            static_cast<unsigned long>(i)));
    groupOpenInterface().pause(kAfterDataSeconds);
    if (interface()) inlineGetPrinterStatusCode();
    // Without its header the printer has no job to print; data cut short may still have made one.
    if (i == 0) return run.notSent("Failed to send the page's header to the printer");
    return run.mayHavePrinted(mitsu::kErrorNotSent, "The page's data did not reach the printer whole");
  }
  groupOpenInterface().pause(kAfterDataSeconds);
  const WordAfterData word = wordAfterData();
  if (word.kind == WordAfterData::Refused) return run.fail(mitsu::kErrorNotPrinted, word.reason);
  if (word.kind == WordAfterData::Silent) return run.mayHavePrinted(mitsu::kErrorNotPrinted, word.reason);
  updatePrinterStatusString();
  return true;
}
