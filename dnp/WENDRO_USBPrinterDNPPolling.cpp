// What the DNP driver asks a printer when it is attached and every 5 seconds after, and how the
// answers become the printer's property record.
#include <algorithm>

#include "core/WENDRO_ApplicationServices.h"
#include "core/WENDRO_PrintPage.h"
#include "dnp/DnpPolling.h"
#include "dnp/WENDRO_USBPrinterDNP.h"
#include "dnp/dnp-photo.h"
#include "platform/base/Format.h"
#include "platform/settings/Settings.h"
#include "support/Logger.h"
#include "support/WENDRO_Dispatch.h"

using zelo::Format;
using zelo::Value;

namespace {

using namespace dnp::code;
constexpr const char* kFirmwareUpdateAnswer = "FU00001";
constexpr int64_t kStandby = 900;
constexpr double kMediaChangeDelay = 1;
constexpr double kStressTestDelay = 0.5;

}  // namespace

std::shared_ptr<WENDRO_USBPrinterDNP> WENDRO_USBPrinterDNP::dnpSelf() {
  return std::static_pointer_cast<WENDRO_USBPrinterDNP>(shared_from_this());
}

void WENDRO_USBPrinterDNP::askPrinter(uint64_t code, const zelo::Data& payload, ReplyBlock reply) {
  std::weak_ptr<WENDRO_USBPrinterDNP> weak = dnpSelf();
  sendPrinterCommand(
      [weak, code, payload] {
        if (auto p = weak.lock()) p->sendPrinterCommandWithPayload(code, payload);
      },
      nullptr, std::move(reply));
}

// ---------------------------------------------------------------------------------------------------
// Start-up and the status tick

void WENDRO_USBPrinterDNP::configureAtStartup() {
  // A reply left over from before, which would answer our first question in its place.
  if (auto stale = printerReplyQuick())
    Logger::setError(Format("found unexpected data %@", dnp_textForReply(stale, false).value_or("")));

  std::weak_ptr<WENDRO_USBPrinterDNP> weak = dnpSelf();
  setPrinterStatusUpdateBlock([weak] {
    auto p = weak.lock();
    if (!p) return;
    // What the attach sweep could not read is asked again until the printer answers: the layouts and
    // overcoats follow the firmware, the labelled jobs the serial number.
    // From the second tick on: the first comes before the attach sweep has asked.
    if (++p->ticks_ > 1 && p->printerStatus() != dnp_stringForStatus(std::string(kFirmwareUpdateAnswer))) {
      if (!p->firmwareKnown())
        p->updatePrinterFirmwareVersion();
      if (p->objectForKeyedSubscript(WENDRO_PrinterSerialNumber).isNull()) p->updatePrinterSerialNumber();
    }
    p->updatePrinterMediaName();
    p->updatePrinterMediaQuantity();
    p->inlineGetPrinterStatus();
    if (!zelo::Settings::standard().boolForKey(kStressTestHotPlug)) return;
    // A test aid: the printer leaves and comes back as a new printer object.
    p->queuePrinterIO()->asyncAfter(kStressTestDelay, [weak] {
      auto p = weak.lock();
      if (!p) return;
      p->openInterface([weak](IOReturn r) {
        if (auto p = weak.lock(); p && r == kIOReturnSuccess) p->reEnumerateUSBDevice();
      });
    });
  });
}

// ---------------------------------------------------------------------------------------------------
// The attach sweep

void WENDRO_USBPrinterDNP::getDeviceCustomInfo() {
  std::weak_ptr<WENDRO_USBPrinterDNP> weak = dnpSelf();
  askPrinterStatus([weak](const std::optional<std::string>& answer) {
    auto p = weak.lock();
    if (!p) return;
    // The STATUS query left the interface open; a sweep that ends here lets it go again, so that a
    // printer in firmware-update mode stays free for the updating tool.
    if (!answer || *answer == kFirmwareUpdateAnswer) {
      if (answer) p->setPrinterStatus(dnp_stringForStatus(*answer));
      p->closeInterface(nullptr);
      return;
    }
    // Stored once the media is in the record: a printer told ready with no roll read yet would send
    // the waiting jobs' operator to the roll. A status a poll stored meanwhile is newer and stays.
    const std::string text = dnp_stringForStatus(*answer);
    auto storeStatus = [weak, text, seen = p->printerStatus()] {
      auto p = weak.lock();
      if (p && p->printerStatus() == seen) p->setPrinterStatus(text);
    };
    const bool standby = dnp_leadingInteger(*answer).value_or(0) == kStandby;
    p->openInterface([weak, standby, storeStatus](IOReturn r) {
      auto p = weak.lock();
      if (!p) return;
      if (r != kIOReturnSuccess) {
        storeStatus();
        return;
      }
      p->updatePrinterFirmwareVersion();
      // The media offset and the serial switch depend on the firmware: wait until its answer is in
      // the record, so that what the sweep asks does not depend on how quickly the main queue ran.
      WENDRO_Dispatch::performSyncOnMainQueue([] {});
      p->updatePrinterSerialNumber();
      p->updatePrinterMediaName();
      p->updatePrinterMediaClass();
      p->updatePrinterMediaQuantity();
      // After the media answers, which the main queue handles in the order they were asked.
      WENDRO_Dispatch::performAsyncOnMainQueue(storeStatus);
      if (!standby) {
        p->updatePrinterCounters();
        p->inlineUpdatePrinterSensors();
        p->getPrinterColorTableVersion(nullptr);
        p->getPrinterColorTableChecksum(nullptr);
        p->getUSB_ISerial();
      }
      p->closeInterface(nullptr);
    });
  });
}

// ---------------------------------------------------------------------------------------------------
// Status

std::optional<std::string> WENDRO_USBPrinterDNP::inlineGetPrinterStatusCode() {
  return inlineSendPrinterCommandWithPayloadGetReply(kStatus, {}, true);
}

std::optional<std::string> WENDRO_USBPrinterDNP::inlineGetPrinterFirmwareVersion() {
  return inlineSendPrinterCommandWithPayloadGetReply(kFirmware, {}, true);
}

std::string WENDRO_USBPrinterDNP::inlineGetPrinterStatus() {
  const std::string text = dnp_stringForStatus(inlineGetPrinterStatusCode());
  const std::optional<std::string> previous = printerStatus();
  std::weak_ptr<WENDRO_USBPrinterDNP> weak = dnpSelf();
  WENDRO_Dispatch::performAsyncOnMainQueue([weak, previous, text] {
    auto p = weak.lock();
    if (!p) return;
    if (text == dnp_stringForStatus(std::string("0"))) p->printsInFlight_.idle();
    // A printer that stops answering holds no page (it takes none): told once, and once when it answers.
    p->noteAnswer("status", text != kDnpUnknownStatusText, "Received a null printer status reply ... will try again later");
    // A printer that stopped (for the operator, or to cool down) is told once when it stops and once
    // when it takes pages again, whatever the polls and the pages that meet it meanwhile. Told by the
    // status it is in, not by a change seen here: one that came with its cover open is told too. A
    // missing answer tells nothing either way.
    if (text != kDnpUnknownStatusText) {
      if (!dnp_statusAcceptsJobs(text) && p->toldStopped_ != text) {
        p->toldStopped_ = text;
        Logger::setError(Format("%@: %@: it takes no page until that is over", p->debugDescription(), text));
      } else if (dnp_statusAcceptsJobs(text) && p->toldStopped_) {
        Logger::setError(Format("%@: %@ is over: it takes pages again", p->debugDescription(), *p->toldStopped_));
        p->toldStopped_.reset();
      }
    }
    // Decided again here: the record may have changed since the I/O queue read it.
    DnpStatusDecision d = dnp_decisionForStatus(previous, p->printerStatus(), text);
    if (!d.store) return;
    p->setObjectForKeyedSubscript(Value(text), WENDRO_PrinterStatus);
    if (d.reaction == DnpStatusReaction::OfferJobs) {
      if (auto b = p->configurationUpdated()) b(p);
    } else if (d.reaction == DnpStatusReaction::AbandonQueuedPages) {
      const auto queued = p->queuePages();
      const bool waiting = std::any_of(queued.begin(), queued.end(), [](const auto& page) { return !page->isPrinting(); });
      p->abandonQueuedPages();
      // Given up, they are offered at once to the printers that can print them.
      if (auto b = p->configurationUpdated(); b && waiting) b(p);
    }
  });
  return text;
}

void WENDRO_USBPrinterDNP::askPrinterStatus(std::function<void(const std::optional<std::string>&)> block) {
  std::weak_ptr<WENDRO_USBPrinterDNP> weak = dnpSelf();
  openInterface([weak, block](IOReturn r) {
    auto p = weak.lock();
    if (!p || r != kIOReturnSuccess) return;
    p->askPrinter(kStatus, {}, [weak, block](const std::optional<zelo::Data>& reply) {
      auto p = weak.lock();
      if (!p) return;
      std::optional<std::string> answer = dnp_textForReply(reply, false);
      p->noteAnswer("status", answer.has_value(), "Received a null printer status reply ... will try again later");
      block(answer);
    });
  });
}

void WENDRO_USBPrinterDNP::getPrinterStatusOrNothing(std::function<void(const std::optional<std::string>&)> block) {
  std::weak_ptr<WENDRO_USBPrinterDNP> weak = dnpSelf();
  askPrinterStatus([weak, block](const std::optional<std::string>& answer) {
    if (auto p = weak.lock(); p && answer) p->setPrinterStatus(dnp_stringForStatus(*answer));
    block(answer);
  });
}

void WENDRO_USBPrinterDNP::getPrinterStatus(std::function<void(const std::string&)> block) {
  getPrinterStatusOrNothing([block](const std::optional<std::string>& answer) {
    if (answer && block) block(*answer);
  });
}

// ---------------------------------------------------------------------------------------------------
// Properties

void WENDRO_USBPrinterDNP::noteAnswer(const std::string& key, bool answered, const std::string& silence) {
  if (!answered) {
    if (unanswered_.insert(key).second) Logger::setError(silence);
  } else if (unanswered_.erase(key) > 0) {
    Logger::setError(Format("%@ answers for %@ again", debugDescription(), key));
  }
}

void WENDRO_USBPrinterDNP::storeEntryChange(const std::string& key, const DnpEntryChange& change) {
  noteAnswer(key, change.kind != DnpEntryChange::Kind::Keep,
             Format("updatePrinterProperty: no answer for %@ from %@; left as it was", key, debugDescription()));
  switch (change.kind) {
    case DnpEntryChange::Kind::Store:
      Logger::setDebug(Format("updatePrinterProperty: %@ = %@", key, change.value));
      setObjectForKeyedSubscript(Value(change.value), key);
      break;
    case DnpEntryChange::Kind::Remove:
      Logger::setDebug(Format("updatePrinterProperty: %@ = %@", key, "(null)"));
      setObjectForKeyedSubscript(Value(), key);
      break;
    case DnpEntryChange::Kind::Keep:
      break;
  }
}

void WENDRO_USBPrinterDNP::updatePrinterPropertyWithPrinterCommandTrimWhitespaceMunge(const std::string& key,
                                                                                      uint64_t code, bool trimWhitespace,
                                                                                      MungeBlock munge) {
  std::weak_ptr<WENDRO_USBPrinterDNP> weak = dnpSelf();
  openInterface([weak, key, code, trimWhitespace, munge](IOReturn r) {
    auto p = weak.lock();
    if (!p || r != kIOReturnSuccess) return;
    p->askPrinter(code, {}, [weak, key, trimWhitespace, munge](const std::optional<zelo::Data>& reply) {
      auto p = weak.lock();
      if (!p) return;
      std::optional<std::string> answer = dnp_textForReply(reply, trimWhitespace);
      if (dnp_answerKeepsEntry(answer, p->objectForKeyedSubscript(key))) {
        p->storeEntryChange(key, DnpEntryChange::keep());
        return;
      }
      p->storeEntryChange(key, munge ? munge(answer) : dnp_plainEntryForAnswer(answer));
    });
  });
}

void WENDRO_USBPrinterDNP::updatePrinterFirmwareVersion() {
  updatePrinterPropertyWithPrinterCommand(WENDRO_PrinterFirmwareVersion, kFirmware);
}

void WENDRO_USBPrinterDNP::updatePrinterSerialNumber() {
  updatePrinterPropertyWithPrinterCommandTrimWhitespaceMunge(WENDRO_PrinterSerialNumber, kSerialNumber, true,
                                                             dnp_serialNumberEntryForAnswer);
}

bool WENDRO_USBPrinterDNP::mediaTypeDidArrive(const std::optional<std::string>& answer) {
  const std::string name = dnp_mediaNameForType(answer.value_or(kDnpNoAnswerText));
  if (objectForKeyedSubscript(WENDRO_PrinterMediaName) == Value(name)) return false;
  setMulticutModes(std::nullopt);
  setObjectForKeyedSubscript(Value(name), WENDRO_PrinterMediaName);
  // Jobs are offered again once the new media type is in the record as well.
  if (auto b = configurationUpdated()) {
    std::weak_ptr<WENDRO_USBPrinterDNP> weak = dnpSelf();
    dispatch::Queue::main()->asyncAfter(kMediaChangeDelay, [weak, b] {
      if (auto p = weak.lock()) b(p);
    });
  }
  return true;
}

void WENDRO_USBPrinterDNP::updatePrinterMediaName() {
  std::weak_ptr<WENDRO_USBPrinterDNP> weak = dnpSelf();
  updatePrinterPropertyWithPrinterCommandTrimWhitespaceMunge(
      WENDRO_PrinterMediaType, kMedia, true, [weak](const std::optional<std::string>& answer) {
        auto p = weak.lock();
        // An observer of the name may have asked for the multicut modes before the type is stored:
        // those were computed for the old media.
        if (p && p->mediaTypeDidArrive(answer)) p->setMulticutModes(std::nullopt);
        return dnp_plainEntryForAnswer(answer);
      });
}

void WENDRO_USBPrinterDNP::updatePrinterMediaClass() {
  if (!supportsMediaClass()) return;
  updatePrinterPropertyWithPrinterCommandTrimWhitespaceMunge(WENDRO_PrinterMediaClass, kMediaClass, true,
                                                             dnp_mediaClassEntryForAnswer);
}

void WENDRO_USBPrinterDNP::updatePrinterMediaQuantity() {
  // Both answers are handled on the main queue in this order, so the count uses the offset just stored.
  if (hasMediaOffsetCommand())
    updatePrinterPropertyWithPrinterCommandTrimWhitespaceMunge(WENDRO_PrinterMediaOffset, kMediaOffset, true,
                                                               dnp_mediaOffsetEntryForAnswer);
  std::weak_ptr<WENDRO_USBPrinterDNP> weak = dnpSelf();
  updatePrinterPropertyWithPrinterCommandTrimWhitespaceMunge(
      WENDRO_PrinterMediaQty, kMediaQuantity, true, [weak](const std::optional<std::string>& answer) {
        auto p = weak.lock();
        if (!p) return DnpEntryChange::keep();
        DnpEntryChange change = dnp_mediaQuantityEntryForAnswer(answer, p->mediaOffset());
        if (change.kind != DnpEntryChange::Kind::Store) return change;
        return DnpEntryChange::store(
            std::to_string(p->printsLeftForCount(dnp_leadingInteger(change.value).value_or(0))));
      });
}

void WENDRO_USBPrinterDNP::updatePrinterCounterPropertyWithPrinterCommandReplyPrefix(const std::string& key,
                                                                                     uint64_t code,
                                                                                     const std::string& prefix) {
  updatePrinterPropertyWithPrinterCommandTrimWhitespaceMunge(
      key, code, true, [prefix](const std::optional<std::string>& answer) { return dnp_counterEntryForAnswer(answer, prefix); });
}

void WENDRO_USBPrinterDNP::updatePrinterCounters() {
  for (const DnpCounterQuery& q : dnp_counterQueries())
    updatePrinterCounterPropertyWithPrinterCommandReplyPrefix(q.key, q.code, q.prefix);
}

void WENDRO_USBPrinterDNP::inlineUpdatePrinterSensors() {
  std::weak_ptr<WENDRO_USBPrinterDNP> weak = dnpSelf();
  askPrinter(kSensor, {}, [weak](const std::optional<zelo::Data>& reply) {
    auto p = weak.lock();
    std::optional<std::string> answer = dnp_textForReply(reply, true);
    if (!p || !answer) return;
    std::vector<std::string> skipped;
    for (const auto& [key, value] : dnp_sensorValuesForAnswer(*answer, &skipped)) {
      const bool present = !p->objectForKeyedSubscript(key).isNull();
      if (!dnp_sensorCodeMayBeStored(key, present, p->readingCodes_.contains(key))) {
        skipped.push_back(Format("%@-%lld", key, static_cast<long long>(value)));
        continue;
      }
      p->readingCodes_.insert(key);
      p->setObjectForKeyedSubscript(Value(value), key);
    }
    for (const auto& piece : skipped)
      Logger::setDebug(Format("skipping sensor reading \"%@\" of %@", piece, p->debugDescription()));
  });
}

int64_t WENDRO_USBPrinterDNP::printsLeftForCount(int64_t count) {
  const int64_t left = printsInFlight_.leftFor(count);
  // Pages queued here that the roll can no longer serve once the prints in flight are made go back
  // to waiting, for a printer that can print them.
  auto self = shared_from_this();
  bool strands = false;
  for (const auto& page : queuePages())
    strands = strands || (!page->isPrinting() && page->printer() == self && page->copies() > left);
  if (strands) {
    Logger::setError(Format("%@: %lld prints left once those it holds are made; its waiting pages go back",
                            debugDescription(), static_cast<long long>(left)));
    abandonQueuedPages();
    if (auto b = configurationUpdated()) b(self);
  }
  return left;
}

int64_t WENDRO_USBPrinterDNP::mediaOffset() const {
  return dnp_mediaOffsetForEntry(objectForKeyedSubscript(WENDRO_PrinterMediaOffset), idProduct());
}

bool WENDRO_USBPrinterDNP::hasMediaOffsetCommand() const {
  return dnp_hasMediaOffsetCommand(idProduct(), installedFirmwareVersion());
}

bool WENDRO_USBPrinterDNP::hasMediaDefaultCommand() const {
  return dnp_hasMediaDefaultCommand(idProduct(), installedFirmwareVersion());
}
