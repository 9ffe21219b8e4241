/*
 * Turns the raw answers of a DNP printer into changes of its property record. A reply first
 * becomes text or nothing, then the rule of its property maps that text to a store, remove or keep
 * change for the caller to apply. Sensor answers are split into codes and numbers, and a separate
 * check decides which codes may enter the record. Status texts are compared with earlier ones to
 * decide what happens to jobs and queued pages. Apart from DnpPrintsInFlight, which carries its
 * counts from call to call, nothing here keeps state other than constant tables.
 */
#include "dnp/DnpPolling.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>

#include "core/WENDRO_USBPrinter.h"
#include "dnp/DnpColorTables.h"
#include "dnp/DnpMaintenance.h"
#include "dnp/DnpProducts.h"
#include "dnp/dnp-photo.h"
#include "platform/base/Unicode.h"

namespace {


std::string decimal(std::int64_t v) { return std::to_string(v); }

}  // namespace

std::string dnp_trimmed(const std::string& text) {
  // For a text of blanks only, b runs to the end, the second loop stops at once and substr gives
  // an empty string.
  size_t b = 0, e = text.size();
  while (b < e && dnp_isBlank(text[b])) ++b;
  while (e > b && dnp_isBlank(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::optional<std::string> dnp_textForReply(const std::optional<zelo::Data>& reply, bool trimWhitespace) {
  if (!reply || reply->empty()) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(reply->data());
  // strnlen stops at the reply's size, so a reply without a 0 byte is not read past its end. A
  // reply that begins with a 0 byte gives an empty text, not nothing.
  std::string text(bytes, strnlen(bytes, reply->size()));
  // Only the bytes before the first 0 are checked, so whatever follows it in the buffer cannot
  // spoil a good answer.
  if (!zelo::isValidUtf8(text)) return std::nullopt;
  return trimWhitespace ? dnp_trimmed(text) : text;
}

// ---- updaters

bool dnp_answerKeepsEntry(const std::optional<std::string>& answer, const zelo::Value& entry) {
  // A blank answer counts as a lost one. Returning false means the rule of the property must run;
  // true means the entry stays untouched.
  if (answer && !dnp_trimmed(*answer).empty()) return false;
  if (entry.isNull()) return false;
  const std::string* text = entry.asString();
  // An entry that is not text cannot be the no-answer marker, so it is kept.
  return !text || *text != kDnpNoAnswerText;
}

DnpEntryChange dnp_plainEntryForAnswer(const std::optional<std::string>& answer) {
  // Only a missing answer becomes the marker; an empty text that did arrive is stored as it is.
  return DnpEntryChange::store(answer.value_or(kDnpNoAnswerText));
}

DnpEntryChange dnp_serialNumberEntryForAnswer(const std::optional<std::string>& answer) {
  if (!answer || dnp_trimmed(*answer).empty()) return DnpEntryChange::keep();
  return DnpEntryChange::store(*answer);
}

DnpEntryChange dnp_mediaClassEntryForAnswer(const std::optional<std::string>& answer) {
  // A missing answer goes through the same lookup as the marker text, so the entry gets whatever
  // class the lookup has for it.
  return DnpEntryChange::store(dnp_mediaClassForCode(answer.value_or(kDnpNoAnswerText)));
}

DnpEntryChange dnp_mediaOffsetEntryForAnswer(const std::optional<std::string>& answer) {
  if (!answer || !answer->starts_with("MOFS")) return DnpEntryChange::remove();
  // The number is rewritten in plain decimal, so dnp_mediaOffsetForEntry can read the entry back
  // from its text.
  return DnpEntryChange::store(decimal(dnp_leadingInteger(std::string_view(*answer).substr(4)).value_or(0)));
}

DnpEntryChange dnp_mediaQuantityEntryForAnswer(const std::optional<std::string>& answer, std::int64_t mediaOffset) {
  // A count that could not be read is unknown, not 0: the last one read stands.
  std::string_view digits = answer ? std::string_view(*answer) : std::string_view();
  if (digits.starts_with("MQTY")) digits.remove_prefix(4);
  // This test must come before *answer is used below: a missing answer leaves digits empty, which
  // holds no number, and the function returns here.
  if (!dnp_leadingInteger(digits)) return DnpEntryChange::keep();
  std::int64_t counted = dnp_mediaRemainingForMQTY(*answer);
  // The count is compared with the copies a page wants: a roll inside its reserve has no prints left.
  std::int64_t left = counted > mediaOffset ? counted - mediaOffset : 0;
  // With an offset of 50, a count of 210 stores "160" and a count of 40 stores "0".
  return DnpEntryChange::store(decimal(left));
}

DnpEntryChange dnp_counterEntryForAnswer(const std::optional<std::string>& answer, const std::string& prefix) {
  // The prefix is cut off before the number is read: with prefix "CL", the answer "CL123" stores
  // "123".
  if (answer && answer->starts_with(prefix))
    return DnpEntryChange::store(
        decimal(dnp_leadingInteger(std::string_view(*answer).substr(prefix.size())).value_or(0)));
  return dnp_plainEntryForAnswer(answer);
}

// ---- media offset

std::int64_t dnp_defaultMediaOffsetForProduct(std::uint32_t productID) {
  switch (productID) {
    case dnp::kProductDS40:
    case dnp::kProductDS80:
    case dnp::kProductRX1:
    case dnp::kProductDS80DX: return 50;
    default: return 0;
  }
}

std::int64_t dnp_mediaOffsetForEntry(const zelo::Value& entry, std::uint32_t productID) {
  // The polled entry is decimal text, but signed and unsigned integers are accepted too. A text
  // without a number counts as 0; the model's default applies only when the entry is none of these
  // kinds.
  if (auto i = entry.asInt()) return *i;
  if (auto u = entry.asUInt()) return static_cast<std::int64_t>(*u);
  if (const std::string* s = entry.asString()) return dnp_leadingInteger(*s).value_or(0);
  return dnp_defaultMediaOffsetForProduct(productID);
}

bool dnp_hasMediaOffsetCommand(std::uint32_t productID, double firmwareVersion) {
  return (productID == dnp::kProductDS40 || productID == dnp::kProductRX1) && firmwareVersion >= 2;
}

bool dnp_hasMediaDefaultCommand(std::uint32_t productID, double firmwareVersion) {
  switch (productID) {
    case dnp::kProductDS40: return firmwareVersion >= 2;
    case dnp::kProductRX1:
    case dnp::kProductDS620:
    case dnp::kProductDS820: return true;
    default: return false;
  }
}

// ---- counters

const std::array<DnpCounterQuery, 6>& dnp_counterQueries() {
  static constexpr std::array<DnpCounterQuery, 6> kQueries = {{
      {47, "CL", WENDRO_PrinterCounterLifetime},          // COUNTER_LIFE
      {53, "CMAT", WENDRO_PrinterCounterLifetimeMatte},   // COUNTER_MATTE
      {48, "CA", WENDRO_PrinterCounterA},                 // COUNTER_A
      {49, "CB", WENDRO_PrinterCounterB},                 // COUNTER_B
      {51, "CP", WENDRO_PrinterCounterP},                 // COUNTER_P
      {54, "CM", WENDRO_PrinterCounterM},                 // COUNTER_M
  }};
  // The table is static, so the returned reference stays valid after the call.
  return kQueries;
}

// ---- sensors

const std::array<const char*, 16>& dnp_sensorKeys() {
  static constexpr std::array<const char*, 16> kKeys = {
      WENDRO_PrinterSensorTemperatureHead, WENDRO_PrinterSensorTemperatureMedia,
      WENDRO_PrinterSensorVoltageHead,     WENDRO_PrinterSensorHumidity,
      WENDRO_PrinterSensorPaperEnd,        WENDRO_PrinterSensorPaperEmpty,
      WENDRO_PrinterSensorPaperJam,        WENDRO_PrinterSensorPaperMark,
      WENDRO_PrinterSensorPaperSize,       WENDRO_PrinterSensorPaperNotch,
      WENDRO_PrinterSensorRibbonMarkLeft,  WENDRO_PrinterSensorRibbonMarkRight,
      WENDRO_PrinterSensorRibbonMarkCenter, WENDRO_PrinterSensorColorRed,
      WENDRO_PrinterSensorColorGreen,      WENDRO_PrinterSensorColorBlue,
  };
  return kKeys;
}

bool dnp_isSensorKey(const std::string& key) {
  const auto& keys = dnp_sensorKeys();
  // Comparing a std::string with a C string compares the characters, not the addresses.
  return std::any_of(keys.begin(), keys.end(), [&](const char* k) { return key == k; });
}

std::map<std::string, std::int64_t> dnp_sensorValuesForAnswer(const std::string& answer,
                                                              std::vector<std::string>* skipped) {
  std::map<std::string, std::int64_t> values;
  const std::string text = dnp_trimmed(answer);
  size_t from = 0;
  // The <= lets an empty text, or one that ends in ";", make one last pass with an empty piece.
  // That piece is ignored, and from then lies past the end and stops the loop.
  while (from <= text.size()) {
    size_t semi = text.find(';', from);
    if (semi == std::string::npos) semi = text.size();
    std::string piece = dnp_trimmed(text.substr(from, semi - from));
    from = semi + 1;
    size_t dash = piece.find('-');
    // There must be exactly one dash, with a code before it: "HDT-27" passes, while "-27" and
    // "HDT-2-7" do not.
    bool twoParts = dash != std::string::npos && dash > 0 && piece.find('-', dash + 1) == std::string::npos;
    std::optional<std::int64_t> value =
        twoParts ? dnp_leadingInteger(std::string_view(piece).substr(dash + 1)) : std::nullopt;
    // When a code comes twice in one answer, the later reading replaces the earlier one.
    if (value) values[piece.substr(0, dash)] = *value;
    else if (skipped && !piece.empty()) skipped->push_back(piece);
  }
  return values;
}

namespace {

// Every entry the record keeps under a name of its own, which no sensor reading may take over.
bool isNamedRecordKey(const std::string& key) {
  // Built on the first call and only read afterwards; C++ makes that initialization happen once
  // even when threads race for it. A new named entry of the record must be added here, or a
  // printer that reports a code of the same name could claim it.
  static const std::set<std::string> kNamed = [] {
    std::set<std::string> k = {
        WENDRO_PrinterModel, WENDRO_PrinterManufacturer, WENDRO_PrinterStatus, WENDRO_PrinterSerialNumber,
        WENDRO_PrinterFirmwareVersion, WENDRO_PrinterMediaName, WENDRO_PrinterMediaType, WENDRO_PrinterMediaClass,
        WENDRO_PrinterICCProfile, WENDRO_PrinterMediaQty, WENDRO_PrinterMediaOffset, WENDRO_PrinterMediaDefault,
        WENDRO_PrinterFirmwareVersionPrevious, WENDRO_PrinterCounterLifetime, WENDRO_PrinterCounterCurrentPage,
        WENDRO_PrinterCounterLifetimeMatte, WENDRO_PrinterCounterA, WENDRO_PrinterCounterB, WENDRO_PrinterCounterP,
        WENDRO_PrinterCounterM, WENDRO_PrinterNewFirmwareVersion, WENDRO_DNP_USB_ISerialisSet,
        WENDRO_DNP_USB_SuppressPowerCycleAlert};
    for (const char* c : dnp_colorTableKeys()) k.insert(c);
    return k;
  }();
  return kNamed.contains(key);
}

}  // namespace

bool dnp_sensorCodeMayBeStored(const std::string& code, bool entryPresent, bool entryWrittenByReading) {
  // The fixed sensor keys pass before any other test, so their entries are overwritten no matter
  // who wrote them. Other codes must neither be empty nor take a named key.
  if (dnp_isSensorKey(code)) return true;
  if (code.empty() || isNamedRecordKey(code)) return false;
  return !entryPresent || entryWrittenByReading;
}

// ---- status

bool dnp_statusAcceptsJobs(const std::optional<std::string>& status) {
  // A status not yet read counts as not accepting jobs, so the first accepting status leads to
  // OfferJobs.
  if (!status) return false;
  const auto set = dnp_waitCodesAcceptableForQueueing();
  return std::find(set.begin(), set.end(), *status) != set.end();
}

DnpStatusDecision dnp_decisionForStatus(const std::optional<std::string>& previous,
                                        const std::optional<std::string>& current, const std::string& text) {
  // The comparison uses the record's status at handling time, as it may have changed since the
  // query was sent.
  if (current == text) return {};
  // One missing or unreadable answer does not give up the pages queued for the printer.
  if (text.starts_with(kDnpUnknownStatusText)) return {true, DnpStatusReaction::None};
  // Moving between two accepting texts stores the new one without offering the jobs again.
  if (dnp_statusAcceptsJobs(text))
    return {true, dnp_statusAcceptsJobs(previous) ? DnpStatusReaction::None : DnpStatusReaction::OfferJobs};
  return {true, DnpStatusReaction::AbandonQueuedPages};
}

DnpStartVerdict dnp_verdictForStatusAfterStart(const std::string& text) {
  // The bare text must be tested before the prefix test at the end, which it would pass as well.
  if (text == kDnpUnknownStatusText) return DnpStartVerdict::Unanswered;
  static const std::set<std::string> kTaken = [] {
    std::set<std::string> t;
    // The numbers go through the same lookup that produces status texts, so this set follows any
    // change of their wording.
    for (const char* number : {"0", "1", "500", "510", "900"}) t.insert(dnp_stringForStatus(std::string(number)));
    return t;
  }();
  if (kTaken.contains(text)) return DnpStartVerdict::Taken;
  // Neither a yes nor a refusal: called failed, a page that printed would be printed again.
  return text.starts_with(kDnpUnknownStatusText) ? DnpStartVerdict::Unknown : DnpStartVerdict::Refused;
}

std::int64_t DnpPrintsInFlight::leftFor(std::int64_t count) {
  // With 3 prints waiting and the count falling from 100 to 98, 1 print still waits and 97 are
  // left for new pages. A count that rises leaves the waiting prints as they are, and the first
  // count is only remembered.
  if (lastCount && count < *lastCount) prints = std::max<std::int64_t>(0, prints - (*lastCount - count));
  lastCount = count;
  return std::max<std::int64_t>(0, count - prints);
}
