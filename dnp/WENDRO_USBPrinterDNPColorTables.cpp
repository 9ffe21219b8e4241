// The colour-table versions and checksums of a DNP printer, asked once at attachment.
#include <memory>

#include "dnp/DnpColorTables.h"
#include "dnp/WENDRO_USBPrinterDNP.h"
#include "platform/base/Format.h"
#include "support/Logger.h"

using zelo::Format;
using zelo::Value;

namespace {

// Reads one entry of the printer's record and asks the printer nothing. An entry that is absent or
// holds something other than text comes back as nothing, and the text is copied out, because the
// Value it sits in ends with this call.
std::optional<std::string> textEntry(const WENDRO_USBPrinterDNP& p, const char* key) {
  const Value v = p.objectForKeyedSubscript(key);
  if (const std::string* s = v.asString()) return *s;
  return std::nullopt;
}

}  // namespace

// Sends the plan's queries one after another in plan order. Each handler stores its text in the
// record under the query's key and adds it to a shared list, and the handler that completes the
// list calls the block once.
void WENDRO_USBPrinterDNP::runColorTablePlan(const std::vector<DnpColorTableQuery>& plan, StringsBlock completion) {
  // With no queries no handler would run, so the block is not called for an empty plan; a caller
  // must not wait for it.
  if (plan.empty()) return;
  // Shared by the answer handlers of this call, which all run on the main queue one after another.
  auto answers = std::make_shared<std::vector<std::string>>();
  // Taken now because the handlers run later on the main queue, when the caller's plan may be
  // gone; each query is copied into its handler for the same reason.
  const size_t expected = plan.size();
  std::weak_ptr<WENDRO_USBPrinterDNP> weak = dnpSelf();
  for (const DnpColorTableQuery& q : plan) {
    // A payload is exactly four bytes, without a terminator, so a plan's pointer must reach four
    // readable bytes; a null pointer sends the command with an empty payload.
    const zelo::Data payload = q.payload ? zelo::Data(q.payload, q.payload + 4) : zelo::Data{};
    askPrinter(q.code, payload, [weak, q, answers, expected, completion](const std::optional<zelo::Data>& reply) {
      // A missing reply is turned into text too and counted like the others; skipping it would
      // keep the list short and the block would never be called.
      const std::string text = dnp_colorTableTextForAnswer(reply);
      // When the printer object is gone only the storing is skipped: the answer still counts
      // towards the block.
      if (auto p = weak.lock()) p->setObjectForKeyedSubscript(Value(text), q.key);
      Logger::setDebug(Format(q.logFormat, text));
      answers->push_back(text);
      // With a plan of four queries the sizes 1, 2 and 3 pass by and the fourth answer calls the
      // block.
      if (answers->size() == expected && completion) completion(*answers);
    });
  }
}

// The temporary plan lives until the last query has been sent, which is as long as
// runColorTablePlan reads it.
void WENDRO_USBPrinterDNP::getPrinterColorTableVersion(StringsBlock completion) {
  runColorTablePlan(dnp_colorTableVersionPlan(idProduct()), std::move(completion));
}

void WENDRO_USBPrinterDNP::getPrinterColorTableChecksum(StringsBlock completion) {
  runColorTablePlan(dnp_colorTableChecksumPlan(idProduct()), std::move(completion));
}

zelo::Data WENDRO_USBPrinterDNP::commandPayloadForMediaSD() const { return dnp_commandPayloadForMediaSD(); }
zelo::Data WENDRO_USBPrinterDNP::commandPayloadForMediaPP() const { return dnp_commandPayloadForMediaPP(); }

// This and the accessors below give the answer last stored, so they return nothing until a plan's
// handler has run on the main queue.
std::optional<std::string> WENDRO_USBPrinterDNP::colorTableVersion() const {
  return textEntry(*this, WENDRO_PrinterColorTableVersion);
}
std::optional<std::string> WENDRO_USBPrinterDNP::colorTableVersion600() const {
  return textEntry(*this, WENDRO_PrinterColorTableVersion600);
}
std::optional<std::string> WENDRO_USBPrinterDNP::colorTableVersion610() const {
  return textEntry(*this, WENDRO_PrinterColorTableVersion610);
}
std::optional<std::string> WENDRO_USBPrinterDNP::colorTableVersion620() const {
  return textEntry(*this, WENDRO_PrinterColorTableVersion620);
}
std::optional<std::string> WENDRO_USBPrinterDNP::colorTableChecksum300() const {
  return textEntry(*this, WENDRO_PrinterColorTableChecksum300);
}
std::optional<std::string> WENDRO_USBPrinterDNP::colorTableChecksum600() const {
  return textEntry(*this, WENDRO_PrinterColorTableChecksum600);
}
std::optional<std::string> WENDRO_USBPrinterDNP::colorTableChecksum610() const {
  return textEntry(*this, WENDRO_PrinterColorTableChecksum610);
}
std::optional<std::string> WENDRO_USBPrinterDNP::colorTableChecksum620() const {
  return textEntry(*this, WENDRO_PrinterColorTableChecksum620);
}
std::optional<std::string> WENDRO_USBPrinterDNP::colorTableVersion300HD() const {
  return textEntry(*this, WENDRO_PrinterColorTableVersion300HD);
}
std::optional<std::string> WENDRO_USBPrinterDNP::colorTableVersion600HD() const {
  return textEntry(*this, WENDRO_PrinterColorTableVersion600HD);
}
std::optional<std::string> WENDRO_USBPrinterDNP::colorTableVersion610HD() const {
  return textEntry(*this, WENDRO_PrinterColorTableVersion610HD);
}
std::optional<std::string> WENDRO_USBPrinterDNP::colorTableVersion620HD() const {
  return textEntry(*this, WENDRO_PrinterColorTableVersion620HD);
}
std::optional<std::string> WENDRO_USBPrinterDNP::colorTableChecksum300HD() const {
  return textEntry(*this, WENDRO_PrinterColorTableChecksum300HD);
}
std::optional<std::string> WENDRO_USBPrinterDNP::colorTableChecksum600HD() const {
  return textEntry(*this, WENDRO_PrinterColorTableChecksum600HD);
}
std::optional<std::string> WENDRO_USBPrinterDNP::colorTableChecksum610HD() const {
  return textEntry(*this, WENDRO_PrinterColorTableChecksum610HD);
}
std::optional<std::string> WENDRO_USBPrinterDNP::colorTableChecksum620HD() const {
  return textEntry(*this, WENDRO_PrinterColorTableChecksum620HD);
}
