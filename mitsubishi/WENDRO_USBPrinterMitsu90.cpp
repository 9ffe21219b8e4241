// The CP-D90DW driver's status and page output. Its guards: the copies byte carries no more than 255,
// so a page asking more goes as further jobs of the rest, and a count below one prints once; a
// panorama, which the printer cannot copy, is sent once per copy; a job-number request written twice
// is answered twice,
// so both answers are read and the next reply read is the one the next message asked for; a panorama
// whose sections do not make its length, or one of whose sections has no data, is not begun, and a
// section that cannot go out ends the panorama (the later sections would print a picture with a gap).
// Before a copy's first section the waits are those of a page; once it is on paper nothing is waited
// out: an error, a sleep, a missing reply or the printer leaving before the last section is confirmed
// ends the page as "may have printed part of it", for the sections left would go onto whatever roll
// is loaded next.
#include "mitsubishi/WENDRO_USBPrinterMitsu90.h"

#include <algorithm>
#include <chrono>

#include "core/WENDRO_ApplicationServices.h"
#include "core/WENDRO_PrintPage.h"
#include "mitsubishi/WENDRO_PrintPageMitsu1.h"
#include "platform/base/Format.h"
#include "platform/settings/Settings.h"
#include "support/Logger.h"
#include "support/WENDRO_ClassExtensions.h"
#include "support/WENDRO_Dispatch.h"

using zelo::Format;
using zelo::Value;

namespace {

constexpr double kMemoryPollSeconds = 0.25;
constexpr double kAfterFailedWriteSeconds = 0.75;
constexpr size_t kShortReply = 6;

const zelo::Data kItemListQuery{0x1B, 'G', 'D', '0', 0, 0, 0x0A, 0x1E, 0x0C, 0x0E, 0x13, 0x0D, 0x17, 0x1F, 0x16, 0x2A, 0x29};
const zelo::Data kJobIDRequest{0x1B, 'G', 'D', '0', 0, 0, 0x01, 0x28};

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(zelo::Data& d, size_t at, uint64_t v) {
  d[at] = static_cast<uint8_t>(v >> 8);
  d[at + 1] = static_cast<uint8_t>(v);
}
bool isPanorama(uint64_t multicut) { return multicut == 4232 || multicut == 6036; }
// A count below one prints once.
int64_t copiesOf(const WENDRO_PrintPage& page) { return std::max<int64_t>(page.copies(), 1); }
constexpr int64_t kMaxCopiesAJob = 255;

}  // namespace

std::string mitsu90_stringForErrorCode(uint8_t code) {
  switch (code) {
    case 33: return "End or Unknown Ribbon...";
    case 34: return "End of Paper...";
    case 35: return "Mismatch between ribbon and image size...";
    case 38: return "Illegal/MisMatch Ribbon ???";
    case 40: return "Missing paper scrap bin ???";
    case 41: return "Door Open???";
    case 48: case 49: case 50: case 51: case 52: case 54: case 55:
    case 58: case 59: case 60: case 61: case 62: case 63:
      return Format("Load Paper (0x0%02x) !!!", static_cast<unsigned>(code));
    case 53: return Format("Unknown Error: %x", static_cast<unsigned>(code));
    default: break;
  }
  // The rest reads as on the CP-D70DW/CP-D80DW.
  return mitsu1_stringForErrorCode(code);
}

// ---------------------------------------------------------------------------------------------------
// The class

WENDRO_SupportedDevices WENDRO_USBPrinterMitsu90::supportedDevices() { return {{mitsu::kVendor, {mitsu::kProductCPD90DW}}}; }

void WENDRO_USBPrinterMitsu90::registerClass() {
  WENDRO_PrinterClass cls;
  cls.name = kClassName;
  cls.supportedDevices = supportedDevices();
  cls.initWithIOKitObject = [](uint32_t iokitObject) -> WENDRO_USBPrinterPtr {
    return makeWithIOKitObject<WENDRO_USBPrinterMitsu90>(iokitObject);
  };
  registerPrinterClass(std::move(cls));
}

std::string WENDRO_USBPrinterMitsu90::makeAndModel() const {
  return idProduct() == mitsu::kProductCPD90DW ? mitsu::kModelCPD90DW : "";
}

std::set<uint64_t> WENDRO_USBPrinterMitsu90::compatibleModels() const {
  return {mitsu::kOldCodeCPD90DW, WENDRO_PrinterModelAny};
}

std::string WENDRO_USBPrinterMitsu90::stringForErrorCode(uint8_t code) const { return mitsu90_stringForErrorCode(code); }

bool WENDRO_USBPrinterMitsu90::needsConversionService(const WENDRO_PrintPageMitsu1& page) const {
  return isPanorama(page.multicut());
}

// ---------------------------------------------------------------------------------------------------
// The wire

bool WENDRO_USBPrinterMitsu90::pollStatus() {
  auto reply = exchange(kItemListQuery, "GD0", kItemListFieldsLength, kStatusReplyLength,
                        "-[WENDRO_USBPrinterMitsu90 inlineGetPrinterStatusCode]");
  if (!reply) return false;
  Logger::setVerbose(HexRepresentation::hexDump(*reply));
  return takeItemListReply(*reply);
}

std::string WENDRO_USBPrinterMitsu90::firmwareVersionFromBytes(const uint8_t* b) {
  std::string text;
  for (int e = 0; e < 3; ++e) {
    const uint8_t* entry = b + 8 * e;
    const std::string name = WENDRO_NSString::stringWithCString(entry, 6, 6, WENDRO_NSString::NSUTF8StringEncoding).value_or("");
    text += Format("%@:%02X%02X-", name, static_cast<unsigned>(entry[6]), static_cast<unsigned>(entry[7]));
  }
  text.pop_back();
  return text;
}

bool WENDRO_USBPrinterMitsu90::takeItemListReply(const zelo::Data& reply) {
  // A printer may stop after its last field: what it did not send reads as zero.
  if (!replyFits(reply, "GD0", kItemListFieldsLength)) return false;
  zelo::Data r = reply;
  r.resize(std::max(r.size(), kStatusReplyLength), 0);
  const std::string firmware = firmwareVersionFromBytes(r.data() + 5);
  auto self = shared_from_this();
  WENDRO_Dispatch::performSyncOnMainQueue(
      [&] { self->setObjectForKeyedSubscript(Value(firmware), WENDRO_PrinterFirmwareVersion); });
  Logger::setDebug(Format("mechastatus = 0x0%04x", static_cast<unsigned>(be16(r.data() + 37))));
  Logger::setDebug(Format("errorcode = 0x0%04x", static_cast<unsigned>(r[40])));
  setStatusCode(be16(r.data() + 37));
  setErrorCode(r[40]);
  setLowPower(r[4]);
  auto me = std::static_pointer_cast<WENDRO_USBPrinterMitsu90>(self);
  WENDRO_Dispatch::performSyncOnMainQueue([&] {
    me->setMediaBrand(r[51]);
    me->setMediaCode(r[52]);
    me->setMediaFull(be16(r.data() + 55));
    me->setMediaRemain(be16(r.data() + 57));
  });
  noteAnswered();
  return true;
}

uint16_t WENDRO_USBPrinterMitsu90::getJobID() {
  constexpr const char* kOperation = "-[WENDRO_USBPrinterMitsu90 getJobID]";
  readAwayWaitingReplies();
  if (!sendCommand(kJobIDRequest, kOperation)) return 0;
  const bool second = writeToInterfaceWithData(kJobIDRequest);
  // Each request is answered: the answer to the second is read too, or it would stand in for the
  // reply to the next message.
  std::optional<zelo::Data> reply = printerReplyOvik(kShortReply);
  if (second) {
    if (auto again = printerReplyOvik(kShortReply); replyFits(again, "GD0", kShortReply)) reply = again;
  }
  if (reply) Logger::setVerbose(HexRepresentation::hexDump(*reply));
  if (!replyFits(reply, "GD0", kShortReply)) {
    if (reply) readAwayWaitingReplies();
    return 0;
  }
  if (!second) return 0;
  const uint16_t id = be16(reply->data() + 4);
  Logger::setDebug(Format("Got job id %d", static_cast<int>(id)));
  return id;
}

uint32_t WENDRO_USBPrinterMitsu90::getJobStatus(uint16_t jobID) {
  zelo::Data request{0x1B, 'G', 'D', '1', 0, 0, 0, 0};
  put16(request, 6, jobID);
  readAwayWaitingReplies();
  if (!sendCommand(request, "-[WENDRO_USBPrinterMitsu90 getJobStatus:]")) return 0;
  const bool second = writeToInterfaceWithData(request);
  std::optional<zelo::Data> reply = printerReplyOvik(8);
  if (second) {
    if (auto again = printerReplyOvik(8); replyFits(again, "GD1", 8)) reply = again;
  }
  if (!replyFits(reply, "GD1", 8)) {
    if (reply) readAwayWaitingReplies();
    return 0;
  }
  const zelo::Data& r = *reply;
  if (r[4] == 144) Logger::setError(Format("job error %d %d", static_cast<int>(r[6]), static_cast<int>(r[7])));
  Logger::setDebug(Format("Got job status (%d,%d,%d,%d)", int(r[4]), int(r[5]), int(r[6]), int(r[7])));
  return uint32_t{r[4]} | uint32_t{r[5]} << 8 | uint32_t{r[6]} << 16 | uint32_t{r[7]} << 24;
}

// ---------------------------------------------------------------------------------------------------
// Blocks

zelo::Data WENDRO_USBPrinterMitsu90::preprintCommandForPage(const std::shared_ptr<WENDRO_PrintPageMitsu1>& page) const {
  zelo::Data b(kBlockLength, 0);
  b[0] = 0x1B;
  b[1] = 'G', b[2] = 'D', b[3] = '3';
  b[5] = 0x33;
  put16(b, 6, page->pixelsWide());
  put16(b, 8, page->pixelsHigh());
  // One byte carries the count (300 would wrap to 44): the rest go in further jobs (outputPage).
  b[13] = static_cast<uint8_t>(std::min<int64_t>(copiesOf(*page), kMaxCopiesAJob));
  if (page->multicut() == 5 || page->multicut() == 1) {
    b[15] = 0x01;
    put16(b, 16, page->multicut() == 5 ? 613 : 1214);
    b[18] = page->multicut() == 5 ? 1 : 0;
  }
  b[48] = page->overcoat() == 2 ? 2 : 0;
  b[49] = page->quality() == 4 ? 2 : 0;
  return b;
}

uint8_t WENDRO_USBPrinterMitsu90::checkPrinterMemoryBuffer(zelo::Data& block) {
  block[1] = 'G', block[2] = 'D', block[3] = '3';
  Logger::setDebug(Format("checkPrinterMemoryBuffer  = \n%@", HexRepresentation::hexDump(block)));
  auto r = exchange(block, "GD3", kShortReply, kShortReply, "-[WENDRO_USBPrinterMitsu90 checkPrinterMemoryBuffer:]");
  if (!r) return 255;
  const uint8_t a = (*r)[4], b = (*r)[5];
  if (a == 0 && b == 0) return 0;
  if (a == 255 || b == 255) return 255;
  if (a == 1) return 1;
  if (b == 1) return 2;
  return 255;
}

bool WENDRO_USBPrinterMitsu90::sendPrintSetting(zelo::Data& block) {
  block[1] = 'S', block[2] = 'P', block[3] = '0';
  readAwayWaitingReplies();
  if (!sendCommand(block, "-[WENDRO_USBPrinterMitsu90 sendPrintSetting:]")) return false;
  auto r = printerReplyOvik(kShortReply);
  Logger::setError(Format("response = %@", r ? HexRepresentation::hexString(*r) : std::string()));
  if (replyFits(r, "GD0", kShortReply)) {
    const int id = be16(r->data() + 4);
    Logger::setError(Format("%@-%@ ...sent print setting for jobID = 0x0%04x (%i)", className(), "sendPrintSetting:", id, id));
  } else {
    Logger::setError(Format("%@-%@ ...seems like got something back but not matchin data/memory check response header...???",
                            className(), "sendPrintSetting:"));
    // Not asked again: a second print setting would stand before the job of the first.
    if (r) readAwayWaitingReplies();
  }
  return true;
}

zelo::Data WENDRO_USBPrinterMitsu90::outputHeaderForPage(const std::shared_ptr<WENDRO_PrintPageMitsu1>& page) const {
  zelo::Data h(outputHeaderLength(), 0);
  h[0] = 0x1B, h[1] = 'Z', h[2] = 'T', h[3] = 0x01;
  h[5] = 0x09;
  put16(h, 10, page->pixelsWide());
  put16(h, 12, page->pixelsHigh());
  return h;
}

uint32_t WENDRO_USBPrinterMitsu90::sectionRows(size_t n, size_t S) {
  if (n < S) return kSectionRows;
  return S == 3 ? 2380 : 2404;
}

zelo::Data WENDRO_USBPrinterMitsu90::panoramaPrintSetting(size_t S) {
  zelo::Data b(kBlockLength, 0);
  b[0] = 0x1B;
  b[1] = 'G', b[2] = 'D', b[3] = '3';
  b[5] = 0x33;
  put16(b, 6, kPanoramaWidth);
  b[10] = 0xFF;
  b[49] = 0x02;
  b[58] = 0x01;
  b[60] = static_cast<uint8_t>(S);
  put16(b, 62, kSectionRows);
  put16(b, 64, sectionRows(S, S));
  put16(b, 68, kOverlapRows);
  b[71] = 0x0C;
  b[73] = 0x06;
  return b;
}

zelo::Data WENDRO_USBPrinterMitsu90::panoramaHeader() {
  zelo::Data h(512, 0);
  h[0] = 0x1B, h[1] = 'Z', h[2] = 'T', h[3] = 0x01;
  h[5] = 0x09;
  put16(h, 10, kPanoramaWidth);
  return h;
}

// ---------------------------------------------------------------------------------------------------
// The page

uint8_t WENDRO_USBPrinterMitsu90::waitForMemory(const PageRun& run, zelo::Data& block, const std::string& who) {
  for (bool first = true;; first = false) {
    const uint8_t memory = checkPrinterMemoryBuffer(block);
    if (memory == 0) return 0;
    if (memory != 1) {
      Logger::setError(Format("%@: Error %d with memorycheck", who, static_cast<int>(memory)));
      return memory;
    }
    if (first) {
      WENDRO_Dispatch::performSyncOnMainQueue([&] { run.page->setStatus(std::string("Waiting for free buffer")); });
      Logger::setDebug(Format("%@: waiting for free buffer %@", debugDescription(), printerStatus()));
    }
    if (!run.pause(kMemoryPollSeconds)) return 1;
  }
}

bool WENDRO_USBPrinterMitsu90::outputPage(const std::shared_ptr<WENDRO_PrintPage>& base) {
  constexpr const char* kOperation = "-[WENDRO_USBPrinterMitsu90 outputPage:]";
  const PageRun run{*this, base};
  auto page = std::dynamic_pointer_cast<WENDRO_PrintPageMitsu1>(base);
  if (!page) return run.fail(mitsu::kErrorNotMitsubishiPage, "The page is no Mitsubishi page");
  Logger::setError(Format("%s......", kOperation));
  inlineGetPrinterStatusCode();
  if (lowPower() != 0) {
    setPrinterStatus("Waking up printer\u2026");
    sendWakeUpCommand();
  }
  // Nothing of the page went out yet: a printer that needs the operator gives it back at once.
  if (auto error = operatorErrorBeforeStart()) return run.notSent(*error);
  if (isPanorama(page->multicut())) return outputPageForPano(page);

  std::string operatorError;
  if (!waitOutErrorAndSleep(run, nullptr, &operatorError)) return giveBack(run, operatorError);
  inlineGetPrinterStatusCode();
  zelo::Data block = preprintCommandForPage(page);
  const int64_t copies = copiesOf(*page);
  int64_t made = 0;  // copies the printer confirmed, of the jobs before
  // Nothing of a job that did not go out can print; once an earlier job printed, the page is part made.
  auto notSent = [&](const std::string& why) {
    if (made == 0) return run.notSent(why);
    return run.fail(mitsu::kErrorNotSent, Format("%@ (%ld of %ld copies printed)", why, static_cast<long>(made),
                                                 static_cast<long>(copies)));
  };
  // The memory wait and the job number, before each job of the page.
  const std::string who = Format("%@[%@]", className(), debugDescription());
  auto stopped = [&] {
    return notSent(run.left() ? "The printer was removed before the page was sent"
                                                : "The page was withdrawn from the printer");
  };
  auto nextJob = [&]() -> std::optional<bool> {
    if (auto shortRoll = rollShortFor(block[13])) return notSent(*shortRoll);
    // After the waits, before the memory check: a roll changed meanwhile is no refusal of the page.
    if (auto changed = rollNoLongerTakes(page)) return notSent(*changed);
    switch (waitForMemory(run, block, who)) {
      case 0: break;
      case 1: return stopped();
      case 2:
        // The count or the roll may have changed since the poll: neither is a refusal of the page.
        inlineGetPrinterStatusCode();
        if (auto shortRoll = rollShortFor(block[13])) return notSent(*shortRoll);
        if (auto changed = rollNoLongerTakes(page)) return notSent(*changed);
        return run.fail(mitsu::kErrorMemoryCheck, "The printer refused the page");
      default:
        // No answer from a printer that left: nothing of this job went out.
        if (run.stopped()) return stopped();
        noteSilence(mitsu::kNoMemoryCheckAnswer);
        // Nothing of the page went out before its first job: it waits again.
        if (made == 0) return run.notSent(mitsu::kNoMemoryCheckAnswer);
        return run.fail(mitsu::kErrorMemoryCheck, mitsu::kNoMemoryCheckAnswer);
    }
    page->setJobID(getJobID());
    return std::nullopt;
  };
  if (auto refused = nextJob()) return *refused;

  setPrinterStatus("Processing Print Data \u2026");
  WENDRO_RasterProperties props;
  const Value raster = page->rgb_8_chunky(&props);
  const zelo::Data* data = raster.asData();
  Logger::setError("Printer ready. Sending PrintSetting...");
  if (run.stopped()) return run.stop();
  if (!data || data->empty()) return run.fail(mitsu::kErrorNoPrintData, "Failed to render the page");

  if (!zelo::Settings::standard().boolForKey(kPrefActuallySendPrintCommand)) {
    Logger::setError("NOT Actually printing (DEBUG MODE)");
    updatePrinterStatusString();
    return true;
  }
  if (copies > kMaxCopiesAJob)
    Logger::setError(Format("%@: page asks %ld copies; the printer takes at most %ld a job, so they go as %ld jobs",
                            debugDescription(), static_cast<long>(copies), static_cast<long>(kMaxCopiesAJob),
                            static_cast<long>((copies + kMaxCopiesAJob - 1) / kMaxCopiesAJob)));
  for (int64_t left = copies; left > 0; left -= kMaxCopiesAJob) {
    block[13] = static_cast<uint8_t>(std::min(left, kMaxCopiesAJob));
    if (left != copies)
      if (auto refused = nextJob()) return *refused;
    setPrinterStatus("Receiving Data\u2026");
    if (!pageWillStart(base, printsLeftForRecord(), block[13]))
      return notSent(base->startRefusal(this).value_or("The page's start could not be recorded"));
    if (!sendPrintSetting(block)) return notSent("Failed to send the print setting to the printer");
    Logger::setError("Printer ready. get output header...");
    const zelo::Data header = outputHeaderForPage(page);
    Logger::setError(Format("%@-%@......headerdata = \n\n%@", debugDescription(), "outputPage:", HexRepresentation::hexDump(header)));
    switch (sendJob(header, *data, kOperation)) {
      case JobSent::Whole: break;
      case JobSent::NoHeader: return notSent("Failed to send the page's header to the printer");
      case JobSent::DataCutShort:
        return run.mayHavePrinted(mitsu::kErrorNotSent, "The page's data did not reach the printer whole");
    }
    const WordAfterData word = wordAfterData();
    if (word.kind != WordAfterData::Taken) {
      const std::string reason =
          made == 0 ? word.reason
                    : Format("%@ (%ld of %ld copies printed)", word.reason, static_cast<long>(made), static_cast<long>(copies));
      if (word.kind == WordAfterData::Refused) return run.fail(mitsu::kErrorNotPrinted, reason);
      return run.mayHavePrinted(mitsu::kErrorNotPrinted, reason);
    }
    made += block[13];
  }
  updatePrinterStatusString();
  return true;
}

WENDRO_USBPrinterMitsu90::JobSent WENDRO_USBPrinterMitsu90::sendJob(const zelo::Data& header, const zelo::Data& data,
                                                                   const char* operation) {
  const zelo::Data* pieces[] = {&header, &data};
  for (size_t i = 0; i < 2; ++i) {
    Logger::setError(Format("Sending %lu bytes to Printer ...", static_cast<unsigned long>(pieces[i]->size())));
    if (writeToInterfaceWithData(*pieces[i])) continue;
    Logger::setError(Format("%s Error sending data plane %lu", operation, static_cast<unsigned long>(i)));
    return i == 0 ? JobSent::NoHeader : JobSent::DataCutShort;
  }
  return JobSent::Whole;
}

bool WENDRO_USBPrinterMitsu90::outputPageForPano(const std::shared_ptr<WENDRO_PrintPageMitsu1>& page) {
  constexpr const char* kOperation = "-[WENDRO_USBPrinterMitsu90 outputPageForPano:]";
  const PageRun run{*this, page};
  Logger::setError(Format("%s......", kOperation));
  const bool actuallySend = zelo::Settings::standard().boolForKey(kPrefActuallySendPrintCommand);
  const auto start = std::chrono::steady_clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };

  setPrinterStatus("Processing Panorama Data \u2026");
  VarnixClient::Conversion conversion{[&run] { return run.stopped(); }};
  const std::optional<std::vector<zelo::Data>> sections = page->panoramaData(conversion);
  const size_t S = sections ? sections->size() : 0;
  Logger::setDebug(Format("Received total panorama data (%lu sections) in %.2f secs", static_cast<unsigned long>(S), seconds()));
  if (run.stopped()) return run.stop();
  // A service that cannot work is the station's condition: the page waits until it works.
  if (conversion.serviceCannotWork()) return run.notSent(VarnixClient::serviceConditionReason(conversion.serviceError));
  // The section count sets the rows of every section: a short list would print another panorama.
  const size_t needed = page->multicut() == 6036 ? 3 : 2;
  if (S != needed) {
    Logger::setError(Format("%s: %lu sections for a panorama of %lu rows, which needs %lu", kOperation,
                            static_cast<unsigned long>(S), static_cast<unsigned long>(page->multicut()),
                            static_cast<unsigned long>(needed)));
    return run.fail(mitsu::kErrorNoPrintData, conversion.reason("Failed to convert the panorama into its sections"));
  }
  for (size_t n = 1; n <= S; ++n)
    if ((*sections)[n - 1].empty())
      return run.fail(mitsu::kErrorNoPrintData, Format("panorama section %d of %lu: the conversion gave it no data",
                                                       static_cast<int>(n), static_cast<unsigned long>(S)));
  zelo::Data block = panoramaPrintSetting(S);
  zelo::Data header = panoramaHeader();

  // Whether a section of the page may be on paper: from then on a copy's first section that did not
  // go out, or that the printer refused, fails the page (it cannot wait again: an earlier copy is on
  // paper), and says so. Within a copy, past its first section, every end is cutShort below.
  bool anySectionOut = false;
  auto partly = [&](const std::string& why) { return Format("%@: the printer may have printed part of it", why); };
  auto notSent = [&](const std::string& why) {
    return anySectionOut ? run.fail(mitsu::kErrorNotSent, partly(why)) : run.notSent(why);
  };
  auto refused = [&](int64_t code, const std::string& why) { return run.fail(code, anySectionOut ? partly(why) : why); };
  // The printer makes no copies of a panorama: each copy is the sections sent again.
  const int64_t copies = copiesOf(*page);
  for (int64_t copy = 1; copy <= copies; ++copy) {
    if (copies > 1) Logger::setError(Format("%s: copy %ld of %ld", kOperation, static_cast<long>(copy), static_cast<long>(copies)));
    if (actuallySend) {
      if (auto shortRoll = rollShortFor(1)) return notSent(*shortRoll);
      // Before a copy's first section: a start refused leaves no section on its own in the printer.
      if (!pageWillStart(page, printsLeftForRecord(), 1))
        return notSent(page->startRefusal(this).value_or("The page's start could not be recorded"));
    }
    for (size_t n = 1; n <= S; ++n) {
      const std::string which = Format("panorama section %d of %lu", static_cast<int>(n), static_cast<unsigned long>(S));
      // Past a copy's first section the printer holds part of the picture: every end is this one.
      const bool midPanorama = actuallySend && n > 1;
      auto cutShort = [&](const std::string& why) { return run.mayHavePrinted(mitsu::kErrorNotPrinted, partly(why)); };
      const SectionSent sent = outputPanoSection(run, (*sections)[n - 1], n, S, block, header, actuallySend, midPanorama);
      if (sent.kind == SectionSent::Interrupted)
        return cutShort(Format("%@ after panorama section %d of %lu", sent.reason, static_cast<int>(n - 1),
                               static_cast<unsigned long>(S)));
      if (sent.kind != SectionSent::Whole && midPanorama) return cutShort(Format("%@: %@", which, sent.reason));
      switch (sent.kind) {
        case SectionSent::Whole: case SectionSent::Interrupted: break;
        case SectionSent::NotSent: return notSent(Format("%@: %@", which, sent.reason));
        case SectionSent::Refused: return refused(mitsu::kErrorNotSent, Format("%@: %@", which, sent.reason));
        case SectionSent::CutShort:
          return run.mayHavePrinted(mitsu::kErrorNotSent, Format("%@: %@", which, sent.reason));
      }
      if (!actuallySend) continue;
      // The printer's word on each section before the next: a section it did not make leaves a gap.
      // Its data went out, so part of it may be on paper whatever the printer says now: "failed"
      // would invite a reprint of what may already be there.
      const WordAfterData word = wordAfterData();
      const std::string reason = Format("%@ (%@)", word.reason, which);
      if (word.kind == WordAfterData::Refused || (word.kind == WordAfterData::Silent && midPanorama))
        return cutShort(reason);
      if (word.kind == WordAfterData::Silent) return run.mayHavePrinted(mitsu::kErrorNotPrinted, reason);
      anySectionOut = true;
    }
    // A jam or a roll end while the copy's last section printed shows only at the status after the
    // one that took it; unread, the picture without its end would be filed as printed.
    if (actuallySend && pollStatus() && errorCode() != 0)
      return run.mayHavePrinted(mitsu::kErrorNotPrinted,
                                partly(Format("The printer reports %@ after panorama section %lu of %lu",
                                              stringForErrorCode(errorCode()), static_cast<unsigned long>(S),
                                              static_cast<unsigned long>(S))));
  }
  Logger::setDebug(Format("Completed panorama print start->finish (%lu sections) in %.2f secs", static_cast<unsigned long>(S), seconds()));
  updatePrinterStatusString();
  // Sent for real, the poll after the last section was made above.
  if (!actuallySend && interface()) inlineGetPrinterStatusCode();
  return true;
}

WENDRO_USBPrinterMitsu90::SectionSent WENDRO_USBPrinterMitsu90::outputPanoSection(const PageRun& run, const zelo::Data& data,
                                                                                 size_t n, size_t S, zelo::Data& block,
                                                                                 zelo::Data& header, bool actuallySend,
                                                                                 bool midPanorama) {
  constexpr const char* kSection = "-[WENDRO_USBPrinterMitsu90 outputPanoSection:]";
  auto stopped = [&] {
    return SectionSent{SectionSent::NotSent, run.left() ? "the printer was removed"
                                                                                   : "the page was withdrawn from the printer"};
  };
  const bool answered = pollStatus();
  if (midPanorama) {
    // A jam or a roll end in the section before shows only now. Waited out, it would end with the
    // rest of the picture on a new roll.
    if (run.stopped())
      return {SectionSent::Interrupted, run.left() ? "The printer was removed" : "The page was withdrawn from the printer"};
    if (!answered) return {SectionSent::Interrupted, "No status reply"};
    if (errorCode() != 0) return {SectionSent::Interrupted, Format("The printer reports %@", stringForErrorCode(errorCode()))};
    if (lowPower() != 0) return {SectionSent::Interrupted, "The printer went to sleep"};
  } else if (!waitOutErrorAndSleep(run, "Waking up printer\u2026")) {
    return stopped();
  }
  put16(block, 8, sectionRows(n, S));
  block[61] = static_cast<uint8_t>(n);
  if (run.stopped()) return stopped();
  if (!actuallySend) {
    Logger::setError("NOT Actually printing (DEBUG MODE)");
    return {};
  }
  switch (waitForMemory(run, block, kSection)) {
    case 0: break;
    case 1: return stopped();
    case 2: return {SectionSent::Refused, "the printer refused it"};
    default:
      if (run.stopped()) return stopped();
      noteSilence(mitsu::kNoMemoryCheckAnswer);
      // Nothing of this section went out: the page waits again unless an earlier one may be on paper.
      return {SectionSent::NotSent, "the printer gave no answer to the memory check"};
  }
  WENDRO_Dispatch::performSyncOnMainQueue([&] {
    run.page->setStatus(Format("Preparing Panorama section %d of %lu", static_cast<int>(n), static_cast<unsigned long>(S)));
  });
  auto page = std::static_pointer_cast<WENDRO_PrintPageMitsu1>(run.page);
  page->setJobID(getJobID());
  Logger::setError(Format("Printer ready. Printer gave us page.jobID = %i...", static_cast<int>(page->jobID())));
  Logger::setError("Printer ready. Sending PrintSetting...");
  if (!sendPrintSetting(block)) return {SectionSent::NotSent, "failed to send its print setting to the printer"};
  Logger::setError("Printer ready. get output header...");
  put16(header, 12, sectionRows(n, S));
  Logger::setError(Format("%@-%@......headerdata = \n\n%@", debugDescription(), "outputPageForPano:", HexRepresentation::hexDump(header)));
  setPrinterStatus(Format("Receiving Pano Data for section %d of %lu...", static_cast<int>(n), static_cast<unsigned long>(S)));
  const JobSent sent = sendJob(header, data, kSection);
  if (sent != JobSent::Whole) groupOpenInterface().pause(kAfterFailedWriteSeconds);
  updatePrinterStatusString();
  if (sent == JobSent::NoHeader) return {SectionSent::NotSent, "failed to send its header to the printer"};
  if (sent == JobSent::DataCutShort) return {SectionSent::CutShort, "its data did not reach the printer whole"};
  return {};
}
