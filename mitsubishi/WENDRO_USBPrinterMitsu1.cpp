// The CP-D70DW/CP-D80DW driver's model, capabilities, scoring and status. What a change of the
// polled state sets off:
// - state code, sleep flag: a new status text;
// - error code: a new status text, and the waiting pages are offered again when an error is raised or
//   cleared (not when one error follows another);
// - media code: the media name in the record, the layouts computed again, the waiting pages offered
//   again;
// - a whole status reply after a silence (noteSilence): the printer takes pages again, and the waiting
//   pages are offered again;
// - prints left: "mediaQuantity" in the record, "-" while the printer does not know.
// The record is written on the main queue only.
#include "mitsubishi/WENDRO_USBPrinterMitsu1.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/WENDRO_PrintPage.h"
#include "mitsubishi/WENDRO_PrintPageMitsu1.h"
#include "platform/base/Format.h"
#include "support/Logger.h"
#include "support/WENDRO_ClassExtensions.h"
#include "support/WENDRO_Dispatch.h"

using zelo::Format;
using zelo::Value;

namespace {

constexpr uint32_t kReplyTimeoutMs = 15000;
// Reading away what waits: a reply already sent comes at once, so a short quiet ends it.
constexpr uint32_t kReadAwayQuietMs = 1;
constexpr size_t kReadAwayChunk = 512;
constexpr size_t kReadAwayMostBytes = 64 * 1024;
constexpr size_t kReadAwayLogged = 32;
const zelo::Data kStatusQuery{0x1B, 'V', '2', '1'};
const zelo::Data kWakeUp{0x1B, 'E', 'W', 'U'};

uint16_t be16(const zelo::Data& d, size_t at) { return static_cast<uint16_t>(d[at] << 8 | d[at + 1]); }

}  // namespace

// ---------------------------------------------------------------------------------------------------
// The class

WENDRO_SupportedDevices WENDRO_USBPrinterMitsu1::supportedDevices() {
  return {{mitsu::kVendor, {mitsu::kProductCPD80DW, mitsu::kProductCPD70DW}}};
}

void WENDRO_USBPrinterMitsu1::registerClass() {
  WENDRO_PrinterClass cls;
  cls.name = kClassName;
  cls.supportedDevices = supportedDevices();
  cls.initWithIOKitObject = [](uint32_t iokitObject) -> WENDRO_USBPrinterPtr {
    return makeWithIOKitObject<WENDRO_USBPrinterMitsu1>(iokitObject);
  };
  registerPrinterClass(std::move(cls));
  WENDRO_PrintPageMitsu1::registerClass();
}

std::shared_ptr<WENDRO_USBPrinterMitsu1> WENDRO_USBPrinterMitsu1::mitsuSelf() {
  return std::static_pointer_cast<WENDRO_USBPrinterMitsu1>(shared_from_this());
}

// ---------------------------------------------------------------------------------------------------
// Model and capabilities

std::string WENDRO_USBPrinterMitsu1::makeAndModel() const {
  switch (idProduct()) {
    case mitsu::kProductCPD70DW: return mitsu::kModelCPD70DW;
    case mitsu::kProductCPD80DW: return mitsu::kModelCPD80DW;
    default: return "";
  }
}

uint64_t WENDRO_USBPrinterMitsu1::oldZeloModel() const {
  switch (idProduct()) {
    case mitsu::kProductCPD70DW: return mitsu::kOldCodeCPD70DW;
    case mitsu::kProductCPD80DW: return mitsu::kOldCodeCPD80DW;
    case mitsu::kProductCPD90DW: return mitsu::kOldCodeCPD90DW;
    default: return 0;
  }
}

void WENDRO_USBPrinterMitsu1::configurePrintPage(const std::shared_ptr<WENDRO_PrintPage>& page) {
  auto p = std::dynamic_pointer_cast<WENDRO_PrintPageMitsu1>(page);
  if (!p) return;
  p->setMediaSize(mediaCode());
  p->setMulticut(defaultMulticut());
  p->setPrinterModel(oldZeloModel());
}

uint64_t WENDRO_USBPrinterMitsu1::defaultMulticut() const {
  const uint64_t preferred = mitsu_defaultMulticutForMedia(mediaCode());
  const IndexSet modes = multicutModes().value_or(IndexSet{});
  // A model that cuts nothing from its media leaves the page to the models that do.
  if (modes.empty() || modes.contains(static_cast<int64_t>(preferred))) return preferred;
  // Else the model's largest single print on the media (a CP-D80DW's 6 x 8 on the 6 x 9 roll).
  uint64_t best = 0, bestRows = 0;
  for (int64_t m : modes) {
    const uint64_t rows = mitsu_printSizeForMulticut(static_cast<uint64_t>(m), oldZeloModel()).height;
    if (!mitsu::isTwoUp(static_cast<uint64_t>(m)) && rows > bestRows) best = static_cast<uint64_t>(m), bestRows = rows;
  }
  return best ? best : static_cast<uint64_t>(*modes.begin());
}

std::set<uint64_t> WENDRO_USBPrinterMitsu1::compatibleModels() const {
  return {mitsu::kOldCodeCPD80DW, mitsu::kOldCodeCPD70DW, WENDRO_PrinterModelAny};
}

std::optional<WENDRO_USBPrinter::IndexSet> WENDRO_USBPrinterMitsu1::multicutModes() const {
  std::lock_guard g(cacheMutex_);
  if (!multicutModes_) {
    IndexSet modes = mitsu::multicutModesForProduct(idProduct());
    const IndexSet allowed = mitsu_multicutModesForMedia(mediaCode()).value_or(IndexSet{});
    std::erase_if(modes, [&](int64_t m) { return !allowed.contains(m); });
    multicutModes_ = std::move(modes);
  }
  return multicutModes_;
}

std::string WENDRO_USBPrinterMitsu1::printScoreReasonModelMismatch(const std::shared_ptr<WENDRO_PrintPage>& page) {
  auto p = std::dynamic_pointer_cast<WENDRO_PrintPageMitsu1>(page);
  const std::optional<std::string> media = p ? WENDRO_PrintPageMitsu1::mediaNameForCode(p->mediaSize()) : std::nullopt;
  return Format("No %@ with %@ media%@", page ? page->requiredModel().value_or("printer") : std::string("printer"),
                media.value_or("(null)"), "");
}

int32_t WENDRO_USBPrinterMitsu1::mediaMatchPrintScoreForPage(const std::shared_ptr<WENDRO_PrintPage>& page) {
  const int32_t score = rollMatchScoreForPage(page);
  auto p = std::dynamic_pointer_cast<WENDRO_PrintPageMitsu1>(page);
  if (score >= 256 || !p || !needsConversionService(*p)) return score;
  if (auto why = VarnixClient::serviceCondition()) {
    p->setReason(VarnixClient::serviceConditionReason(*why));
    // A page that arrives, or is offered again, asks whether the service works by now.
    VarnixClient::tryServiceAgainSoon();
    return 256;
  }
  return score;
}

int32_t WENDRO_USBPrinterMitsu1::rollMatchScoreForPage(const std::shared_ptr<WENDRO_PrintPage>& page) {
  auto p = std::dynamic_pointer_cast<WENDRO_PrintPageMitsu1>(page);
  if (!p) return 256;
  // The media alone does not say whether this model can cut the layout (a 6 x 20 on a CP-D80DW's
  // 6 x 8 roll): a page the model cannot print waits for one that can, rather than failing here.
  const auto layout = static_cast<int64_t>(p->multicut());
  if (!multicutModes().value_or(IndexSet{}).contains(layout)) {
    // A model that never cuts the layout says which do: its media may well be the page's.
    const std::vector<std::string> models = p->modelsThatCutItsLayout();
    if (mitsu::multicutModesForProduct(idProduct()).contains(layout) || models.empty()) {
      p->setReason(printScoreReasonModelMismatch(page));
    } else {
      std::string names;
      for (const std::string& m : models) names += (names.empty() ? "" : " or ") + m;
      p->setReason(Format("Waiting for a printer that cuts %@: %@", p->layoutName(), names));
    }
    return 256;
  }
  const uint8_t m = mediaCode();
  if (mitsu_mediaCodeForMultiCut(p->multicut()) == m || p->mediaSize() == m) {
    p->setReason(std::string());
    return 0;
  }
  const auto allowed = mitsu_multicutModesForMedia(m);
  if (!p->requiresIdealMedia() && allowed && allowed->contains(static_cast<int64_t>(p->multicut()))) return 128;
  p->setReason(printScoreReasonModelMismatch(page));
  return 256;
}

std::optional<int64_t> WENDRO_USBPrinterMitsu1::printsLeftForRecord() const {
  if (mediaRemain() == mitsu::kRemainUnknown) return std::nullopt;
  return mediaRemain();
}

int32_t WENDRO_USBPrinterMitsu1::mediaCount() const {
  if (mediaRemain() == mitsu::kRemainUnknown) return std::numeric_limits<int32_t>::max();
  return WENDRO_USBPrinter::mediaCount();
}

void WENDRO_USBPrinterMitsu1::configureAtStartup() {
  inlineGetPrinterStatusCode();
  auto self = mitsuSelf();
  WENDRO_Dispatch::performSyncOnMainQueue([&] { self->updatePrinterStatusString(); });
  std::weak_ptr<WENDRO_USBPrinterMitsu1> weak = self;
  setPrinterStatusUpdateBlock([weak] {
    auto p = weak.lock();
    if (!p) return;
    Logger::setVerbose(Format("%@-%@.....checking again.....", p->description(), "configureAtStartup"));
    p->inlineGetPrinterStatusCode();
  });
}

// ---------------------------------------------------------------------------------------------------
// The wire

std::optional<zelo::Data> WENDRO_USBPrinterMitsu1::printerReplyOvik(uint32_t count) {
  auto itf = interface();
  if (!itf) return std::nullopt;
  zelo::Data buf(count, 0);
  uint32_t got = count;
  const IOReturn r = itf->readPipeTO(bulkIN(), buf.data(), got, kReplyTimeoutMs, kReplyTimeoutMs);
  setLastStatusRead(r);
  Logger::setVerbose(Format("reading backchannel for %u bytes on %@", got, debugDescription()));
  if (r != kIOReturnSuccess) {
    Logger::setDebug(Format("bad read (%s) on backchannel of %@", strForIOReturn(r), debugDescription()));
    return std::nullopt;
  }
  // A reply cut short stays short here: its reader decides whether it holds what it reads.
  buf.resize(std::min(got, count));
  Logger::setDebug(HexRepresentation::hexDump(buf));
  return buf;
}

bool WENDRO_USBPrinterMitsu1::sendCommand(const zelo::Data& message, const char* operation) {
  if (writeToInterfaceWithData(message)) return true;
  Logger::setError(Format("%s ERROR sending command data", operation));
  return false;
}

void WENDRO_USBPrinterMitsu1::readAwayWaitingReplies() {
  auto itf = interface();
  if (!itf) return;
  zelo::Data chunk(kReadAwayChunk), first;
  size_t total = 0;
  // Bounded: a printer that never stops sending must not hold the queue.
  while (total < kReadAwayMostBytes) {
    uint32_t n = static_cast<uint32_t>(chunk.size());
    if (itf->readPipeTO(bulkIN(), chunk.data(), n, kReadAwayQuietMs, kReadAwayQuietMs) != kIOReturnSuccess || n == 0) break;
    if (first.size() < kReadAwayLogged)
      first.insert(first.end(), chunk.begin(), chunk.begin() + std::min<size_t>(n, kReadAwayLogged - first.size()));
    total += n;
  }
  if (total == 0) return;
  Logger::setError(Format("%@: read away %lu bytes that no command asked for: %@", debugDescription(),
                          static_cast<unsigned long>(total), HexRepresentation::hexString(first)));
}

bool WENDRO_USBPrinterMitsu1::replyFits(const std::optional<zelo::Data>& reply, std::string_view letters, size_t needed) {
  if (!reply || reply->size() < std::max(needed, letters.size() + 1) || (*reply)[0] != 0xE4) return false;
  return std::equal(letters.begin(), letters.end(), reply->begin() + 1);
}

std::optional<zelo::Data> WENDRO_USBPrinterMitsu1::exchange(const zelo::Data& message, std::string_view letters,
                                                          size_t needed, size_t length, const char* operation,
                                                          bool askAgain) {
  for (int attempt = 0; attempt < (askAgain ? 2 : 1); ++attempt) {
    readAwayWaitingReplies();
    if (!sendCommand(message, operation)) return std::nullopt;
    std::optional<zelo::Data> reply = printerReplyOvik(static_cast<uint32_t>(length));
    // No answer in time: the printer may still give it; it is read away before the next command.
    if (!reply) return std::nullopt;
    if (replyFits(reply, letters, needed)) {
      reply->resize(length, 0);
      return reply;
    }
    Logger::setError(Format("%@: %s: refused a reply of %lu bytes that does not answer %@: %@", debugDescription(),
                            operation, static_cast<unsigned long>(reply->size()), std::string(letters),
                            HexRepresentation::hexString(zelo::Data(reply->begin(), reply->begin() + std::min<size_t>(reply->size(), kReadAwayLogged)))));
    readAwayWaitingReplies();
  }
  return std::nullopt;
}

bool WENDRO_USBPrinterMitsu1::sendWakeUpCommand() {
  return sendCommand(kWakeUp, "-[WENDRO_USBPrinterMitsu1 sendWakeUpCommand]");
}

bool WENDRO_USBPrinterMitsu1::pollStatus() {
  auto reply = exchange(kStatusQuery, "V21", kStatusFieldsLength, kStatusReplyLength,
                        "-[WENDRO_USBPrinterMitsu1 inlineGetPrinterStatusCode]");
  return reply && takeStatusReply(*reply);
}

std::string WENDRO_USBPrinterMitsu1::serialNumberFromBytes(const uint8_t* bytes24) {
  // A printer pads a short serial with zero units or blanks: kept, it would match no label typed.
  size_t units = 0;
  while (units < 12 && (bytes24[2 * units] != 0 || bytes24[2 * units + 1] != 0)) ++units;
  std::string serial = WENDRO_NSString::stringFromUTF16LittleEndian(bytes24, 2 * units);
  while (!serial.empty() && serial.back() == ' ') serial.pop_back();
  return serial;
}

bool WENDRO_USBPrinterMitsu1::takeStatusReply(const zelo::Data& reply) {
  if (!replyFits(reply, "V21", kStatusFieldsLength)) return false;
  zelo::Data r = reply;
  r.resize(std::max(r.size(), kStatusReplyLength), 0);
  setStatusCode(r[128]);
  setErrorCode(r[131]);
  setLowPower(r[5]);
  const std::string serial = serialNumberFromBytes(r.data() + 40);
  auto self = mitsuSelf();
  WENDRO_Dispatch::performSyncOnMainQueue([&] {
    self->setObjectForKeyedSubscript(Value(serial), WENDRO_PrinterSerialNumber);
    self->setMemoryStatus(r[4]);
    self->setMediaBrand(r[144]);
    self->setMediaCode(r[145]);
    self->setMediaFull(be16(r, 148));
    self->setMediaRemain(be16(r, 150));
  });
  noteAnswered();
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Status

void WENDRO_USBPrinterMitsu1::setStatusCode(uint16_t v) {
  if (statusCode_.exchange(v) != v) updatePrinterStatusString();
}

void WENDRO_USBPrinterMitsu1::setLowPower(uint8_t v) {
  if (lowPower_.exchange(v) != v) updatePrinterStatusString();
}

void WENDRO_USBPrinterMitsu1::setErrorCode(uint8_t v) {
  const uint8_t old = errorCode_.exchange(v);
  if (old == v) return;
  updatePrinterStatusString();
  if (old == 0 || v == 0)
    if (auto b = configurationUpdated()) b(shared_from_this());
}

void WENDRO_USBPrinterMitsu1::setMediaCode(uint8_t v) {
  // The first code is named too, even the one the printer starts with: the record holds none until then.
  if (mediaCode_.exchange(v) == v && !objectForKeyedSubscript(WENDRO_PrinterMediaName).isNull()) return;
  {
    std::lock_guard g(cacheMutex_);
    multicutModes_.reset();
  }
  setObjectForKeyedSubscript(Value(mitsu1_nameForMediaCode(v)), WENDRO_PrinterMediaName);
  if (auto b = configurationUpdated()) b(shared_from_this());
}

void WENDRO_USBPrinterMitsu1::setMediaRemain(uint16_t v) {
  // The first count is stored too: the record holds none until then.
  const uint16_t old = mediaRemain_.exchange(v);
  if (old == v && !objectForKeyedSubscript(WENDRO_PrinterMediaQty).isNull()) return;
  setObjectForKeyedSubscript(Value(v == mitsu::kRemainUnknown ? std::string("-") : std::to_string(v)),
                             WENDRO_PrinterMediaQty);
}

std::optional<std::string> WENDRO_USBPrinterMitsu1::silence() const {
  std::lock_guard g(silenceMutex_);
  return silence_;
}

void WENDRO_USBPrinterMitsu1::noteSilence(const std::string& why) {
  {
    std::lock_guard g(silenceMutex_);
    if (silence_) return;
    silence_ = why;
  }
  // Its last status would still say "Idle": it would win back the page it just gave back.
  Logger::setError(Format("%@: %@: it takes no page until it answers a status request", debugDescription(), why));
  updatePrinterStatusString();
}

void WENDRO_USBPrinterMitsu1::noteAnswered() {
  std::optional<std::string> was;
  {
    std::lock_guard g(silenceMutex_);
    was = std::exchange(silence_, std::nullopt);
  }
  if (!was) return;
  Logger::setError(Format("%@ answers again: it takes pages again", debugDescription()));
  updatePrinterStatusString();
  // The pages it gave back wait for no other event.
  if (auto b = configurationUpdated()) b(shared_from_this());
}

std::string WENDRO_USBPrinterMitsu1::statusString() const {
  // What the printer said last no longer holds while it says nothing.
  if (auto why = silence()) return *why;
  const uint16_t state = statusCode();
  const uint8_t error = errorCode(), sleep = lowPower();
  if (state == 0 && error == 0) return sleep ? "Sleeping (standby mode)" : "Idle";
  if (error != 0) return stringForErrorCode(error);
  if (auto text = mitsu::stringForStateCode(state)) return *text;
  return Format("code=%x;err=%x;sleep=%d", static_cast<unsigned>(state), static_cast<unsigned>(error),
                static_cast<int>(sleep));
}

void WENDRO_USBPrinterMitsu1::updatePrinterStatusString() {
  // One key per printer: two printers' bursts must not swallow each other's text.
  const std::string key = std::string(WENDRO_PrinterStatus) + "-" + printerSerialNumber();
  std::weak_ptr<WENDRO_USBPrinter> weak = shared_from_this();
  WENDRO_Coalesce::runOnceForKeyAfterWaiting(key, nullptr, 0.005, [weak] {
    auto p = std::dynamic_pointer_cast<WENDRO_USBPrinterMitsu1>(weak.lock());
    if (p) p->setObjectForKeyedSubscript(Value(p->statusString()), WENDRO_PrinterStatus);
  });
}
