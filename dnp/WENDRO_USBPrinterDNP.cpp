/*
 * Talks to DNP photo printers over USB and decides which pages the connected one can print.
 * Commands are framed and written to the bulk pipe; an answer comes back as an eight-character
 * length followed by a body, and both are gathered under a time limit. The product id gives the
 * model, and static tables per model, narrowed by firmware and loaded media, give the finishes,
 * qualities, layouts and cuts. Those lists are cached behind one mutex, and the page score uses
 * the same tables to return 0, 128 or 256, with a reason on the page when it is refused.
 */
#include "dnp/WENDRO_USBPrinterDNP.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/WENDRO_PrintPage.h"
#include "core/WENDRO_Resources.h"
#include "dnp/DnpPolling.h"
#include "dnp/WENDRO_PrintPageDNP.h"
#include "dnp/dnp-photo.h"
#include "platform/base/Format.h"
#include "platform/base/Unicode.h"
#include "support/Logger.h"
#include "support/WENDRO_ClassExtensions.h"

using zelo::Format;

namespace {

// Default limit for one stage of a reply. The length and the body are each given this much, so a
// slow answer can take about twice as long.
constexpr uint32_t kReplyTimeoutMs = 15000;
// Serves both as the limit of a quick reply and as the silence that ends the draining of an
// unreadable one.
constexpr uint32_t kReplyQuickTimeoutMs = 100;
constexpr size_t kLengthFieldSize = 8;
// Largest body accepted. A longer announced length is drained and reported as an error, not
// stored.
constexpr int64_t kLongestReply = 4096;
// Starting size only: the buffer grows when a body and its terminator need more.
constexpr size_t kReplyBufferSize = 256;


// The printer writes its length as decimal digits ("%08d"); leading blanks are tolerated. Anything
// else is not a length: the bytes are noise.
std::optional<int64_t> lengthField(const uint8_t* p) {
  size_t i = 0;
  while (i < kLengthFieldSize && p[i] == ' ') ++i;
  // Eight blanks hold no number, which is different from a length of 0 and is refused.
  if (i == kLengthFieldSize) return std::nullopt;
  int64_t v = 0;
  // Blanks are skipped only in front: "      12" gives 12, while "12      " is refused at its
  // first blank. With eight digits at most the value stays within 0 to 99999999, so the sum cannot
  // overflow.
  for (; i < kLengthFieldSize; ++i) {
    if (p[i] < '0' || p[i] > '9') return std::nullopt;
    v = v * 10 + (p[i] - '0');
  }
  return v;
}

// The leading decimal number of a text ("1.30" -> 1.3, "x" -> 0).
double leadingNumber(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && dnp_isBlank(s[i])) ++i;
  size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool digits = false, dot = false;
  // A second point ends the number, so "1.2.3" is read as 1.2.
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') digits = true;
    else if (s[i] == '.' && !dot) dot = true;
    else break;
  }
  // A sign or a point alone is no number, so "-" and "." give 0 as well.
  if (!digits) return 0;
  return zelo::parseReal(s.substr(start, i - start).c_str());
}

// Milliseconds left until deadline, rounded up; 0 once it has passed.
uint32_t msUntil(dispatch::TimePoint deadline) {
  auto left = deadline - dispatch::clock().now();
  if (left <= dispatch::Duration::zero()) return 0;
  // With 0.2 ms left this gives 1. Rounding down would give 0, which the callers take as an
  // expired deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<uint32_t>(std::min<int64_t>(ms, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// The class

WENDRO_SupportedDevices WENDRO_USBPrinterDNP::supportedDevices() {
  // Vendor ids, each with its product ids. A product added here also needs a case in
  // modelOfProduct(), or it is accepted as Model::Unknown with no head width and no layouts.
  return {{0x1343, {3, 4, 8, 5}}, {0x1452, {0x8B01, 0x9001, 0x9201}}};
}

// Registers the printer class together with its page class, so that a program which knows the
// printer can also look up the pages made for it.
void WENDRO_USBPrinterDNP::registerClass() {
  WENDRO_PrinterClass cls;
  cls.name = kClassName;
  cls.supportedDevices = supportedDevices();
  cls.initWithIOKitObject = [](uint32_t iokitObject) -> WENDRO_USBPrinterPtr {
    return makeWithIOKitObject<WENDRO_USBPrinterDNP>(iokitObject);
  };
  registerPrinterClass(std::move(cls));
  WENDRO_PrintPage_DNP::registerClass();
}

// The list of layouts is computed for the loaded media, so observers of it must be told when the
// media type changes.
std::set<std::string> WENDRO_USBPrinterDNP::keyPathsForValuesAffectingMulticutModes(const std::string&) {
  return {WENDRO_PrinterMediaType};
}

// ---------------------------------------------------------------------------------------------------
// Transport

bool WENDRO_USBPrinterDNP::sendPrinterCommandWithPayload(uint64_t code, const zelo::Data& payload) {
  // A frame that cannot be built returns false with no printer error raised here; a failed write
  // also raises "Communication error".
  std::optional<zelo::Data> frame = dnp_printerCommandData(code, payload);
  if (!frame) return false;  // the builder has logged the refused size
  auto sending = [&] {
    return Format("sending printer command %@ with payload size %u", dnp_stringForCommandCode(code),
                  static_cast<unsigned>(payload.size()));
  };
  // While a page prints, every command it sends is in the log.
  if (auto page = currentPage(); page && page->isPrinting()) Logger::setError(sending());
  else if (Logger::logLevel() > 1) Logger::setVerbose(sending());
  // At most the first 64 bytes are dumped, so an image plane sent as payload does not fill the
  // log.
  if (Logger::logLevel() > 0) Logger::setDebug(dumpForLog(frame->data(), std::min<size_t>(64, frame->size())));
  if (writeToInterfaceWithData(*frame)) return true;
  Logger::setError(Format("ERROR: writeToInterfaceWithData: [%x] (%s)", static_cast<unsigned>(lastStatusWrite()),
                          strForIOReturn(lastStatusWrite())));
  errorWithString("Communication error", 0);
  return false;
}

std::optional<zelo::Data> WENDRO_USBPrinterDNP::printerReply() { return printerReplyWithTimeout(kReplyTimeoutMs); }
std::optional<zelo::Data> WENDRO_USBPrinterDNP::printerReplyQuick() { return printerReplyWithTimeout(kReplyQuickTimeoutMs); }

namespace {
std::atomic<uint64_t> gDumpsForLog{0};
}  // namespace

std::string WENDRO_USBPrinterDNP::dumpForLog(const uint8_t* bytes, size_t size) {
  // Counts the dumps made, which shows whether any were formatted. Both callers in the transport
  // test the log level first, so a silent log costs no formatting.
  ++gDumpsForLog;
  return HexRepresentation::hexDump(zelo::Data(bytes, bytes + size));
}

uint64_t WENDRO_USBPrinterDNP::dumpsForLogMade() { return gDumpsForLog.load(); }

// Reads until want bytes are in buf, or until a body shows its carriage return. room is the most
// that buf may receive and must be at least want; got tells how many bytes were kept, also when an
// error is returned.
IOReturn WENDRO_USBPrinterDNP::gatherReply(uint8_t* buf, uint32_t want, uint32_t room, uint32_t& got, uint8_t pipe,
                                           uint32_t timeoutMs, Gather part) {
  // A read gives what one transfer brought, or what an earlier one left over: a reply that arrives
  // in pieces, or whose length and body came in one packet, is gathered until it is whole.
  auto itf = interface();
  got = 0;
  if (!itf) return kIOReturnNoDevice;
  // One deadline covers the whole gathering. Each further read waits only for the time that is
  // left, so a printer sending single bytes cannot stretch the limit.
  const dispatch::TimePoint deadline = dispatch::deadlineAfter(timeoutMs / 1000.0);
  uint32_t wait = std::max(timeoutMs, 1u);  // a time-out of 0 would wait without end
  for (;;) {
    // n goes in as the space left and comes back as the number of bytes read. The space is at
    // least 1 here, because a full buffer has already satisfied want.
    uint32_t n = room - got;
    IOReturn r = itf->readPipeTO(pipe, buf + got, n, wait, wait);
    setLastStatusRead(r);
    if (r != kIOReturnSuccess) return r;
    // Keeps a reported count above the request from moving the write position past the buffer.
    n = std::min(n, room - got);
    // A successful read without data ends the gathering, since repeating it could spin until the
    // deadline.
    if (n == 0) return kIOReturnUnderrun;
    uint8_t* in = buf + got;
    uint32_t kept = n;
    // Line ends are dropped only before the first kept byte of a length. If "\r0000001" arrives,
    // seven bytes are kept and the next read asks for one more; if only "\r" arrives, got stays 0
    // and the loop goes on.
    if (part == Gather::Length && got == 0) {
      // A printer whose length does not count the body's carriage return leaves it after the body.
      uint32_t skip = 0;
      while (skip < n && (in[skip] == '\r' || in[skip] == '\n')) ++skip;
      // Source and target overlap, which memmove allows and memcpy does not.
      std::memmove(in, in + skip, n - skip);
      kept = n - skip;
    }
    // A carriage return completes a body even when fewer than want bytes have come, so a count
    // that is too high does not cost a time-out.
    const bool ended = part == Gather::Body && std::find(in, in + kept, '\r') != in + kept;
    got += kept;
    if (got >= want || ended) return kIOReturnSuccess;
    wait = msUntil(deadline);
    if (wait == 0) return kIOUSBTransactionTimeout;
  }
}

// Reads and discards up to the given number of bytes. It stops early on a failed or empty read,
// after quietMs of silence, or when timeoutMs has passed in all. The outcome is not recorded as
// the last read status, so the status of the read that led here stays.
void WENDRO_USBPrinterDNP::drain(uint8_t pipe, uint64_t bytes, uint32_t timeoutMs, uint32_t quietMs) {
  auto itf = interface();
  if (!itf) return;
  zelo::Data scratch(4096);
  uint64_t left = bytes;
  const dispatch::TimePoint deadline = dispatch::deadlineAfter(timeoutMs / 1000.0);
  while (left > 0) {
    uint32_t wait = std::min(quietMs, msUntil(deadline));
    if (wait == 0) return;
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, scratch.size()));
    if (itf->readPipeTO(pipe, scratch.data(), n, wait, wait) != kIOReturnSuccess || n == 0) return;
    left -= std::min<uint64_t>(n, left);
  }
}

// Reads one whole answer and returns its body ended by a zero byte. The size of the result is not
// the length of the text: without a carriage return the buffer keeps its full size, so callers
// must stop at the first zero.
std::optional<zelo::Data> WENDRO_USBPrinterDNP::printerReplyWithTimeout(uint32_t timeoutMs) {
  if (!interface()) return std::nullopt;
  const uint8_t pipe = bulkIN();
  zelo::Data buffer(kReplyBufferSize, 0);
  auto badRead = [&](IOReturn r) {
    if (Logger::logLevel() > 0)
      Logger::setDebug(Format("bad read (%s) on backchannel of %@", strForIOReturn(r), debugDescription()));
    return std::nullopt;
  };

  uint32_t got = 0;
  // want and room are both eight, so the read cannot take bytes of the body along with the length.
  IOReturn r = gatherReply(buffer.data(), kLengthFieldSize, kLengthFieldSize, got, pipe, timeoutMs, Gather::Length);
  if (Logger::logLevel() > 1)
    Logger::setVerbose(Format("reading backchannel for %u bytes on %@", got, debugDescription()));
  if (r != kIOReturnSuccess) return badRead(r);
  std::optional<int64_t> length = lengthField(buffer.data());
  if (!length) {
    // Whatever else came with the noise is read away, so that the next reply starts in step.
    Logger::setError(Format("unreadable reply on backchannel of %@:%@", debugDescription(),
                            HexRepresentation::hexDump(zelo::Data(buffer.begin(), buffer.begin() + kLengthFieldSize))));
    // The noise has no known length, so the count is unlimited and 100 ms of silence, or timeoutMs
    // in all, ends the draining.
    drain(pipe, UINT64_MAX, timeoutMs, kReplyQuickTimeoutMs);
    return std::nullopt;
  }
  // Checked before the buffer is sized: eight digits can announce almost 100 million bytes.
  if (*length > kLongestReply) {
    errorWithString(Format("Internal error 4 L%d", 669), 0);
    // Here the length is known, so exactly that many bytes are discarded, and a pause may last as
    // long as the whole time limit.
    drain(pipe, static_cast<uint64_t>(*length), timeoutMs, timeoutMs);
    return std::nullopt;
  }
  const auto bodySize = static_cast<uint32_t>(*length);
  std::fill(buffer.begin(), buffer.begin() + kLengthFieldSize, 0);  // the body takes the length's place
  // The extra byte holds an uncounted carriage return or the ending zero. A body of 255 fits the
  // first 256 bytes; one of 256 needs 257.
  if (buffer.size() < bodySize + 1u) buffer.resize(bodySize + 1u, 0);
  got = 0;
  // A length of 0 skips the read, since there may be nothing to wait for. The result is then an
  // empty text and not a failure.
  if (bodySize > 0) {
    // The answer is whole at its carriage return, counted or not: the read takes the one byte past
    // the count that a printer not counting it sends, and waits for nothing once it has come.
    r = gatherReply(buffer.data(), bodySize, bodySize + 1, got, pipe, timeoutMs, Gather::Body);
    if (r != kIOReturnSuccess) return badRead(r);
  }
  // Takes in the byte past the count if it was read. For "1.30\r" the carriage return is found at
  // index 4 whether the printer announced 4 or 5, and the result is the five bytes "1.30" and a
  // zero.
  auto end = buffer.begin() + std::max(got, bodySize);
  auto cr = std::find(buffer.begin(), end, '\r');
  if (cr != end) {
    *cr = 0;
    // Cuts off anything behind the carriage return, which is not part of this answer.
    buffer.erase(cr + 1, buffer.end());
  } else {
    buffer[bodySize] = 0;  // a byte past the count that was no carriage return is not the answer's
  }
  if (Logger::logLevel() > 0) Logger::setDebug(dumpForLog(buffer.data(), buffer.size()));
  return buffer;
}

// Sends a command and turns the answer into trimmed text. The result is nullopt when no reply was
// asked for, none came, or its bytes are not valid UTF-8. The reply is read right after the
// command because answers carry nothing here that ties them to a command.
std::optional<std::string> WENDRO_USBPrinterDNP::inlineSendPrinterCommandWithPayloadGetReply(uint64_t code,
                                                                                             const zelo::Data& payload,
                                                                                             bool getReply) {
  sendPrinterCommandWithPayload(code, payload);
  if (!getReply) return std::nullopt;
  std::optional<zelo::Data> reply = printerReply();
  if (!reply || reply->empty()) return std::nullopt;
  // Stops at the first zero, because the buffer may be followed by unused zero bytes.
  std::string text(reply->begin(), std::find(reply->begin(), reply->end(), 0));
  if (!zelo::isValidUtf8(text)) return std::nullopt;
  return dnp_trimmed(text);
}

// ---------------------------------------------------------------------------------------------------
// Model

WENDRO_USBPrinterDNP::Model WENDRO_USBPrinterDNP::dnpModel() const { return modelOfProduct(idProduct()); }

// Judged by the product id alone; the vendor id is not looked at.
WENDRO_USBPrinterDNP::Model WENDRO_USBPrinterDNP::modelOfProduct(uint32_t product) {
  switch (product) {
    case 3: return Model::DS40;
    case 4: return Model::DS80;
    case 8: return Model::DS80DX;
    case 5: return Model::RX1;
    case 0x8B01: return Model::DS620;
    case 0x9001: return Model::DS820;
    case 0x9201: return Model::QW410;
    default: return Model::Unknown;
  }
}

std::string WENDRO_USBPrinterDNP::makeAndModel() const { return nameOfModel(dnpModel()); }

// These names are also keys: a page's required model is compared with them letter by letter, and
// dnp_mediaForModel() is asked with them. Changing one changes which pages match.
std::string WENDRO_USBPrinterDNP::nameOfModel(Model model) {
  switch (model) {
    case Model::DS40: return "DNP DS40";
    case Model::DS80: return "DNP DS80";
    case Model::DS80DX: return "DNP DP-DS80D";
    case Model::RX1: return "DNP RX1";
    case Model::DS620: return "DNP DS620";
    case Model::DS820: return "DNP DS820";
    case Model::QW410: return "DNP QW410";
    case Model::Unknown: break;
  }
  return "";
}

// Pixels across the print head, which is also the row width of the ink planes. 0 means the model
// is unknown, so a caller must not divide by it.
uint32_t WENDRO_USBPrinterDNP::headWidth() const {
  switch (dnpModel()) {
    case Model::DS40:
    case Model::RX1:
    case Model::DS620: return 1920;
    case Model::DS80:
    case Model::DS80DX:
    case Model::DS820: return 2560;
    case Model::QW410: return 1408;
    case Model::Unknown: break;
  }
  return 0;
}

std::optional<std::string> WENDRO_USBPrinterDNP::image() const {
  if (auto base = WENDRO_USBPrinter::image()) return base;
  const char* artwork = nullptr;
  switch (dnpModel()) {
    case Model::DS40:
    case Model::DS80: artwork = "DNP_DS_Series"; break;
    case Model::DS80DX: artwork = "DS80DX"; break;
    case Model::RX1: artwork = "DNP_RX_Series"; break;
    case Model::DS620: artwork = "D620A_LSide"; break;
    case Model::DS820: artwork = "DS820"; break;
    case Model::QW410:
    case Model::Unknown: return std::nullopt;  // the information list's front image, which the base gave
  }
  if (auto png = WENDRO_Resources::pathForResource(artwork, "png")) return png;
  return WENDRO_Resources::pathForResource(artwork, "");
}

// Reads the number in the last word, so "DS620 1.30" gives 1.3. Versions compare as decimal
// numbers: 2.06 is below 2.1. An unknown version gives 0, which fails every minimum tested in this
// class.
double WENDRO_USBPrinterDNP::installedFirmwareVersion() const {
  std::optional<std::string> text = firmwareVersion();
  if (!text) return 0;
  // Trimmed first, or a trailing blank would make the last word empty and the version 0.
  std::string t = dnp_trimmed(*text);
  size_t blank = t.rfind(' ');
  return leadingNumber(blank == std::string::npos ? t : t.substr(blank + 1));
}

// ---------------------------------------------------------------------------------------------------
// Capabilities

WENDRO_USBPrinter::IndexSet WENDRO_USBPrinterDNP::qualitiesOfModel(Model model) {
  // Only what a page can be given: High Quality by resolution, High Density by PRINTSPEED. Low Speed
  // (20) has no command that would carry it and would print at the printer's own speed.
  IndexSet q{0, 10};
  if (model == Model::DS820) q.insert(30);
  // Leaves {0, 30}. Quality 10 needs the higher resolution, and this is the one model for which
  // supports600DPI() is false.
  if (model == Model::QW410) {
    q.erase(10);
    q.insert(30);
  }
  return q;
}

// Depends on the model alone, so the cached set is kept without a key, unlike the finishes and
// layouts.
std::optional<WENDRO_USBPrinter::IndexSet> WENDRO_USBPrinterDNP::printQualities() const {
  std::lock_guard g(cacheMutex_);
  if (!printQualities_) printQualities_ = qualitiesOfModel(dnpModel());
  return printQualities_;
}

WENDRO_USBPrinter::IndexSet WENDRO_USBPrinterDNP::computeOvercoats() const {
  // Only what the OVERCOAT command takes: a finish offered and not sent would print in the printer's
  // own finish. Light Matte (31) is taken by no model.
  IndexSet o{0, 1};
  // Uses the same test that later judges a page, so the list offers nothing the score would
  // refuse. A DS620 at 1.2 gets {0, 1, 21}, and at 1.3 also 22.
  const double fw = installedFirmwareVersion();
  for (int32_t finish : {21, 22, 31})
    if (modelTakesOvercoat(dnpModel(), fw, finish)) o.insert(finish);
  return o;
}

// The cache is valid for one firmware text; when the printer first tells its version, the next
// call computes again. The lock is not held while computing, so two threads may both do the work
// and the later one's set stays.
std::optional<WENDRO_USBPrinter::IndexSet> WENDRO_USBPrinterDNP::overcoats() const {
  std::optional<std::string> fw = firmwareVersion();
  {
    std::lock_guard g(cacheMutex_);
    if (overcoats_ && overcoats_->firmware == fw) return overcoats_->value;
  }
  IndexSet o = computeOvercoats();
  std::lock_guard g(cacheMutex_);
  // The media field stays empty because finishes do not depend on the roll.
  overcoats_ = Cached{fw, {}, o};
  return o;
}

// Every layout the model could cut at some firmware and on some roll. It is only the candidate
// list; multicutModeIsAvailableForMedia() narrows it.
WENDRO_USBPrinter::IndexSet WENDRO_USBPrinterDNP::layoutsOfModel(Model model) {
  static const IndexSet kDS80{6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21};
  IndexSet candidates;
  switch (model) {
    case Model::DS40: candidates = {1, 2, 3, 4, 5, 12, 22, 27}; break;
    case Model::DS80: candidates = kDS80; break;
    case Model::DS80DX:
      candidates = kDS80;
      candidates.insert({25, 26, 28});
      break;
    case Model::RX1: candidates = {1, 2, 3, 4, 12, 22, 27, 29}; break;
    case Model::DS620: candidates = {1, 2, 3, 4, 5, 12, 22, 27, 29, 30, 31, 66, 68, 91, 93, 95, 96}; break;
    case Model::DS820:
      candidates = kDS80;
      candidates.insert({32, 33, 34, 35, 37, 38, 39, 40, 41, 43});
      break;
    case Model::QW410: candidates = {47, 48, 49, 50, 51, 52}; break;
    case Model::Unknown: break;
  }
  return candidates;
}

// A layout is kept only if the model lists it, the media allows it and the firmware is new enough.
// Unknown models have no candidates and get an empty set.
WENDRO_USBPrinter::IndexSet WENDRO_USBPrinterDNP::computeMulticutModes(const std::string& media) const {
  const IndexSet candidates = layoutsOfModel(dnpModel());
  IndexSet modes;
  for (int64_t m : candidates)
    if (multicutModeIsAvailableForMedia(static_cast<int32_t>(m), media)) modes.insert(m);
  return modes;
}

std::optional<WENDRO_USBPrinter::IndexSet> WENDRO_USBPrinterDNP::multicutModes() const {
  // Keyed on the media as well: a reader racing a media change must not keep the old media's modes.
  std::optional<std::string> fw = firmwareVersion();
  const std::string media = mediaType();
  {
    std::lock_guard g(cacheMutex_);
    if (multicutModes_ && multicutModes_->firmware == fw && multicutModes_->mediaType == media)
      return multicutModes_->value;
  }
  // Computed for the media text read above, and stored under that same text, so the key and the
  // modes belong together even if the roll changes meanwhile.
  IndexSet modes = computeMulticutModes(media);
  std::lock_guard g(cacheMutex_);
  multicutModes_ = Cached{fw, media, modes};
  return modes;
}

// Replaces the computed set. The given modes hold only while firmware and media stay as they are
// now; nullopt clears the cache, and the next read computes afresh.
void WENDRO_USBPrinterDNP::setMulticutModes(std::optional<IndexSet> modes) {
  std::optional<std::string> fw = firmwareVersion();
  const std::string media = mediaType();
  std::lock_guard g(cacheMutex_);
  if (modes) multicutModes_ = Cached{fw, media, std::move(*modes)};
  else multicutModes_.reset();
}

bool WENDRO_USBPrinterDNP::multicutModeIsAvailable(int32_t mode) const {
  return multicutModeIsAvailableForMedia(mode, mediaType());
}

// Tests the media and the firmware, but not whether the model lists the layout at all: for most
// models anything the media allows returns true. Callers needing that check go through
// multicutModes().
bool WENDRO_USBPrinterDNP::multicutModeIsAvailableForMedia(int32_t mode, const std::string& media) const {
  // Must come before the cast, which would turn -1 into a huge unsigned number.
  if (mode < 0) return false;
  if (!dnp_multicutModesForMediaType(media).contains(static_cast<uint64_t>(mode))) return false;
  const double fw = installedFirmwareVersion();
  // Layouts that need a minimum firmware. An RX1 at 2.0 cuts 22, which needs 1.2, but not 27 or
  // 29, which need 2.06.
  switch (dnpModel()) {
    case Model::DS40:
      if (mode == 22) return fw >= 1.5;
      if (mode == 27) return fw >= 1.61;
      break;
    case Model::RX1:
      if (mode == 22) return fw >= 1.2;
      if (mode == 27 || mode == 29) return fw >= 2.06;
      break;
    case Model::DS620:
      if (mode == 5 || mode == 30 || mode == 31) return fw >= 1.1;
      break;
    default: break;
  }
  return true;
}

// Each refusal writes to the error log, so modelMakesCut() is the one to use for a silent test.
bool WENDRO_USBPrinterDNP::firmwareCanCut2Inch() const {
  const bool can = modelMakesCut(dnpModel(), installedFirmwareVersion(), 120);
  if (!can) Logger::setError("2-inch cut not supported");
  return can;
}

// Takes model and firmware as arguments, so it can also answer for printers that are not connected
// or for a firmware not yet known.
bool WENDRO_USBPrinterDNP::modelMakesCut(Model model, double firmware, int32_t cutMode) {
  switch (cutMode) {
    case 0:     // none asked: the printer's own
    case 1000: return true;
    case 120:  // the 2-inch cut
      switch (model) {
        case Model::DS40: return firmware >= 1.4;
        case Model::RX1: return firmware >= 1.1;
        case Model::DS620:
        case Model::DS820:
        case Model::QW410: return true;
        default: return false;
      }
    default: return false;  // no command carries it
  }
}

bool WENDRO_USBPrinterDNP::supportsMediaClass() const {
  return dnpModel() == Model::DS820 || dnpModel() == Model::QW410;
}

bool WENDRO_USBPrinterDNP::supportsDecurl() const { return dnpModel() == Model::QW410; }

// Ties speed 30 to the models of supportsMediaClass(). They are the same two that
// qualitiesOfModel() gives quality 30, and the two must stay in step.
bool WENDRO_USBPrinterDNP::supportsPrintSpeed(int32_t value) const { return value == 30 && supportsMediaClass(); }

bool WENDRO_USBPrinterDNP::supportsOvercoat(int32_t overcoat) const {
  return modelTakesOvercoat(dnpModel(), installedFirmwareVersion(), overcoat);
}

// The single rule for finishes, used for the offered list, for the connected printer and for the
// question whether any model could do it. Codes 101, 121 and 122 are accepted here although
// computeOvercoats() does not offer them.
bool WENDRO_USBPrinterDNP::modelTakesOvercoat(Model model, double firmware, int32_t overcoat) {
  switch (overcoat) {
    case 0:
    case 1: return true;
    case 21:
    case 101:
    case 121: return model == Model::DS820 || (model == Model::DS620 && firmware >= 1.2);
    case 22:
    case 122: return model == Model::DS820 || (model == Model::DS620 && firmware >= 1.3);
    default: return false;
  }
}

namespace {
// Prefers the name from the operator's list and falls back to dnp_nameForOvercoat() for a code
// which that list leaves without a name.
std::string finishName(int32_t overcoat) {
  auto listed = dnp_overcoatNamesForValues({static_cast<uint64_t>(overcoat)});
  if (!listed.empty() && !listed.front().empty()) return listed.front();
  return dnp_nameForOvercoat(overcoat);
}
std::string cutName(int32_t cutMode) {
  return cutMode == 120 ? std::string("2-inch cut") : Format("cut mode %d", cutMode);
}
}  // namespace

namespace {
// Higher than every minimum in the tables, so a test with it asks whether some firmware could
// allow the setting.
constexpr double kAnyFirmware = 1e9;
constexpr const char* kWaitsForFirmware = "waits for the printer to tell its firmware version";
}  // namespace

bool WENDRO_USBPrinterDNP::firmwareKnown() const {
  return dnp_answerKeepsEntry(std::nullopt, objectForKeyedSubscript(WENDRO_PrinterFirmwareVersion));
}

// Returns the reason for the first setting refused, in the order finish, quality, cut; nullopt
// means all three can be given. With the firmware unknown, finish 22 waits on a DS620, which takes
// it from 1.3, but is refused outright on a DS40.
std::optional<std::string> WENDRO_USBPrinterDNP::settingThisPrinterCannotGive(int32_t overcoat, int32_t quality,
                                                                              int32_t cutMode) const {
  if (!supportsOvercoat(overcoat)) {
    // Read as firmware 0 until the printer answers: what a later firmware gives is not refused for good.
    if (!firmwareKnown() && modelTakesOvercoat(dnpModel(), kAnyFirmware, overcoat))
      return Format("The %@ finish %s", finishName(overcoat), kWaitsForFirmware);
    return Format("This printer cannot give the %@ finish", finishName(overcoat));
  }
  // Qualities do not depend on firmware, so there is no waiting case here.
  if (quality < 0 || !qualitiesOfModel(dnpModel()).contains(static_cast<uint64_t>(quality)))
    return Format("This printer cannot give the %@ quality", dnp_nameForQuality(quality));
  if (!modelMakesCut(dnpModel(), installedFirmwareVersion(), cutMode)) {
    if (!firmwareKnown() && modelMakesCut(dnpModel(), kAnyFirmware, cutMode))
      return Format("The %@ %s", cutName(cutMode), kWaitsForFirmware);
    return Format("This printer cannot make the %@", cutName(cutMode));
  }
  return std::nullopt;
}

// The page's own layout wins; with 0 the default for its media is taken. Scoring and its messages
// both use this, so they judge the same layout.
int32_t WENDRO_USBPrinterDNP::layoutOfPage(const WENDRO_DNPPageSettings& page) {
  const int32_t own = page.multicut();
  return own != 0 ? own : dnp_defaultMulticutForMediaCode(page.mediaSize());
}

std::optional<std::string> WENDRO_USBPrinterDNP::layoutThisPrinterCannotCut(int32_t layout) const {
  if (layout == 0) return std::nullopt;  // no layout and no media of its own: the media score decides
  auto modes = multicutModes();
  // An available layout is accepted before any message is considered.
  if (layout > 0 && modes && modes->contains(static_cast<uint64_t>(layout))) return std::nullopt;
  // Waiting makes sense only if the firmware is all that stands in the way, so both the model and
  // the loaded media must already allow the layout.
  if (layout > 0 && !firmwareKnown() && layoutsOfModel(dnpModel()).contains(static_cast<uint64_t>(layout)) &&
      dnp_multicutModesForMediaType(mediaType()).contains(static_cast<uint64_t>(layout)))
    return Format("%@ (multicut %d) %s", dnp_paperNameForMulticut(layout), layout, kWaitsForFirmware);
  return Format("Unsupported multicut size: %@ (multicut %d) cannot be printed on the loaded %@ media",
                dnp_paperNameForMulticut(layout), layout, mediaName());
}

// Asks whether any known model, at any firmware, could give the settings. The flags are gathered
// separately: with no model required, nullopt means that each setting has some model for it, not
// that one model has them all. An empty layout leaves the layout unjudged.
std::optional<std::string> WENDRO_USBPrinterDNP::settingNoPrinterCanEverGive(int32_t overcoat, int32_t quality,
                                                                             int32_t cutMode, std::optional<int32_t> layout,
                                                                             const std::optional<std::string>& requiredModel) {
  bool finish = false, speed = false, cut = false, cutter = false;
  std::string who = "No printer";
  for (Model m : {Model::DS40, Model::DS80, Model::DS80DX, Model::RX1, Model::DS620, Model::DS820, Model::QW410}) {
    // A page for another family's model is not ours to judge.
    if (requiredModel && !requiredModel->empty()) {
      // With a required model only its own entry counts, and the messages then begin with, for
      // example, "No DNP DS620".
      if (*requiredModel != nameOfModel(m)) continue;
      who = Format("No %@", *requiredModel);
    }
    finish = finish || modelTakesOvercoat(m, kAnyFirmware, overcoat);
    speed = speed || (quality >= 0 && qualitiesOfModel(m).contains(static_cast<uint64_t>(quality)));
    cutter = cutter || modelMakesCut(m, kAnyFirmware, cutMode);
    // A layout is cut from a roll: one of the model's own rolls must allow it.
    if (layout && *layout > 0 && layoutsOfModel(m).contains(static_cast<uint64_t>(*layout)))
      for (uint64_t media : dnp_mediaForModel(nameOfModel(m)))
        cut = cut || dnp_multicutModesForMedia(static_cast<int32_t>(media)).contains(static_cast<uint64_t>(*layout));
  }
  // who is still unchanged only if the required name matched none of the models, so the page
  // belongs to another family.
  if (requiredModel && !requiredModel->empty() && who == "No printer") return std::nullopt;
  // True only for a layout that is present and 0; an empty optional does not compare equal to 0.
  if (layout == 0) return std::string("The page names neither a layout nor a media");
  if (layout && !cut)
    return Format("%@ can print the %@ layout (multicut %d)", who, dnp_paperNameForMulticut(*layout), *layout);
  if (!finish) return Format("%@ can give the %@ finish", who, finishName(overcoat));
  if (!speed) return Format("%@ can give the %@ quality", who, dnp_nameForQuality(quality));
  if (!cutter) return Format("%@ can make the %@", who, cutName(cutMode));
  return std::nullopt;
}

bool WENDRO_USBPrinterDNP::supports600DPI() const { return dnpModel() != Model::QW410; }

// ---------------------------------------------------------------------------------------------------
// What the base asks

std::set<uint64_t> WENDRO_USBPrinterDNP::compatibleModels() const {
  // The old printer codes of the DNP models, and the code of a page that names no model.
  return {45, 46, 54, 55, 48, 58, std::numeric_limits<uint64_t>::max()};
}

// Compares status texts, so it depends on the stored status coming from dnp_stringForStatus(),
// here for code "1". No status counts as not printing.
bool WENDRO_USBPrinterDNP::isPrinting() const {
  auto status = printerStatus();
  return status && *status == dnp_stringForStatus(std::string("1"));
}

bool WENDRO_USBPrinterDNP::isAcceptingJobs() const {
  auto status = printerStatus();
  if (!status) return false;
  auto set = dnp_waitCodesAcceptableForQueueing();
  return std::find(set.begin(), set.end(), *status) != set.end();
}

std::vector<std::string> WENDRO_USBPrinterDNP::printerStatusAcceptableForQueuing() const {
  return dnp_waitCodesAcceptableForQueueing();
}

// ---------------------------------------------------------------------------------------------------
// Pages and their score

namespace {
// Casts from the page base across to the settings base of the same object. The result is null for
// a null page or one without these settings; it owns nothing and is valid only while the page
// lives.
WENDRO_DNPPageSettings* dnpSettingsOf(const std::shared_ptr<WENDRO_PrintPage>& page) {
  return dynamic_cast<WENDRO_DNPPageSettings*>(page.get());
}
}  // namespace

// Fits the page to the loaded roll by setting both its media and that media's default layout.
// Pages without DNP settings are left untouched.
void WENDRO_USBPrinterDNP::configurePrintPage(const std::shared_ptr<WENDRO_PrintPage>& page) {
  auto* settings = dnpSettingsOf(page);
  if (!settings) return;
  const std::string media = mediaType();
  settings->setMediaSize(dnp_mediaCodeForType(media));
  settings->setMulticut(dnp_defaultMulticutForMedia(media));
}

// 0 means the loaded roll is the page's own, 128 that its layout can still be cut from this roll,
// and 256 that it cannot be printed here. The roll is judged first, then the layout, then the
// finish, quality and cut, and the first refusal sets the reason.
int32_t WENDRO_USBPrinterDNP::mediaMatchPrintScoreForPage(const std::shared_ptr<WENDRO_PrintPage>& page) {
  auto* settings = dnpSettingsOf(page);
  if (!settings) return 256;
  const int32_t loaded = dnp_mediaCodeForType(mediaType());
  // 0 is no known media: a printer that could not say what it holds matches no page.
  int32_t score = 256;
  // Judged in the layout the output will print.
  const int32_t multicut = layoutOfPage(*settings);
  // Either the layout's media or the page's own media code may match the roll. Failing both, 128
  // is possible only if the page does not insist on its ideal media.
  if (loaded != 0 && (dnp_mediaCodeForMultiCut(multicut) == loaded || settings->mediaSize() == loaded)) score = 0;
  else if (!page->requiresIdealMedia() && multicut >= 0 &&
           dnp_multicutModesForMedia(loaded).contains(static_cast<uint64_t>(multicut)))
    score = 128;
  if (score == 256) {
    page->setReason(printScoreReasonModelMismatch(page));
    return score;
  }
  // The roll fits; so must the layout at this firmware (a printer whose firmware is not known yet
  // cuts none of the layouts that depend on it, and the page waits for its answer).
  if (auto cannot = layoutThisPrinterCannotCut(layoutOfPage(*settings))) {
    page->setReason(*cannot);
    return 256;
  }
  // And the finish, the quality and the cut, or the page would print as it did not ask.
  if (auto dnpPage = std::dynamic_pointer_cast<WENDRO_PrintPage_DNP>(page))
    if (auto refused = settingThisPrinterCannotGive(dnpPage->overcoat(), dnpPage->quality(), dnpPage->cutMode())) {
      page->setReason(*refused);
      return 256;
    }
  // Only a full match clears the reason; a score of 128 leaves the page's present one as it is.
  if (score == 0) page->setReason(std::string());
  return score;
}

std::string WENDRO_USBPrinterDNP::printScoreReasonModelMismatch(const std::shared_ptr<WENDRO_PrintPage>& page) {
  auto* settings = dnpSettingsOf(page);
  if (!settings) return WENDRO_USBPrinter::printScoreReasonModelMismatch(page);
  std::optional<std::string> model = page->requiredModel();
  // An empty model name means none is required, so the text says "No printer" instead of leaving a
  // gap.
  if (model && model->empty()) model.reset();
  return Format("No %@ with %@ media%@", model.value_or("printer"), dnp_mediaNameForSize(settings->mediaSize()), "");
}
