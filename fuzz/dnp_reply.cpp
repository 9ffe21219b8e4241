// Replies of DNP printers through the driver's parsers: the reply text, the rule of each property, the
// sensors, counters, status, media and colour-table answers. Whatever a printer sends, the record
// gets text (UTF-8), counts that are never negative, and no reading overwrites an entry it keeps.
#include "dnp/DnpColorTables.h"
#include "dnp/DnpMaintenance.h"
#include "dnp/DnpPolling.h"
#include "dnp/dnp-photo.h"
#include "fuzz/FuzzSupport.h"
#include "platform/base/Unicode.h"

namespace {

void textual(const DnpEntryChange& c, const char* rule) {
  if (c.kind == DnpEntryChange::Kind::Store) FUZZ_CHECK(zelo::isValidUtf8(c.value), rule);
}

}  // namespace

// The input: one byte of choices (trimming, the media offset), then the reply's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t choice = in.byte();
  const zelo::Data raw = in.rest();
  const std::optional<zelo::Data> reply = (choice & 0x80) ? std::nullopt : std::optional<zelo::Data>(raw);

  auto text = dnp_textForReply(reply, choice & 1);
  if (text) FUZZ_CHECK(zelo::isValidUtf8(*text), "reply text is not UTF-8");
  std::optional<std::string> answer = text;

  textual(dnp_plainEntryForAnswer(answer), "plain");
  textual(dnp_serialNumberEntryForAnswer(answer), "serial");
  textual(dnp_mediaClassEntryForAnswer(answer), "media class");
  textual(dnp_mediaOffsetEntryForAnswer(answer), "media offset");
  const int64_t offset = static_cast<int8_t>(choice & 0x7E);
  auto qty = dnp_mediaQuantityEntryForAnswer(answer, offset);
  textual(qty, "media quantity");
  if (qty.kind == DnpEntryChange::Kind::Store) {
    auto n = dnp_leadingInteger(qty.value);
    FUZZ_CHECK(!n || *n >= 0, "a negative count of prints: " + qty.value);
  }
  for (const auto& q : dnp_counterQueries()) textual(dnp_counterEntryForAnswer(answer, q.prefix), q.key);

  if (text) {
    std::vector<std::string> skipped;
    for (const auto& [code, value] : dnp_sensorValuesForAnswer(*text, &skipped)) {
      FUZZ_CHECK(!code.empty() && zelo::isValidUtf8(code), "a sensor code that is no text: " + code);
      FUZZ_CHECK(dnp_isSensorKey(code) || !dnp_sensorCodeMayBeStored(code, true, false),
                 "a reading may overwrite an entry of the record: " + code);
    }
    (void)dnp_leadingInteger(*text);
    (void)dnp_mediaRemainingForMQTY(*text);
    std::string normal = dnpNormalizedMediaType(*text);
    FUZZ_CHECK(zelo::isValidUtf8(normal), "media type is not UTF-8");
    (void)dnp_mediaCodeForType(*text);
    FUZZ_CHECK(zelo::isValidUtf8(dnp_mediaNameForType(*text)), "media name is not UTF-8");
    FUZZ_CHECK(zelo::isValidUtf8(dnp_mediaClassForCode(*text)), "media class is not UTF-8");
    (void)dnp_multicutModesForMediaType(*text);
    (void)dnp_defaultMulticutForMedia(*text);
    (void)dnp_multicutForNamedPaperSize(*text);
    (void)dnp_mediaOffsetForEntry(zelo::Value(*text), 3);
  }
  std::string status = dnp_stringForStatus(answer);
  FUZZ_CHECK(zelo::isValidUtf8(status), "status text is not UTF-8");
  (void)dnp_decisionForStatus(answer, status, status);
  (void)dnp_statusAcceptsJobs(status);

  if (auto s = dnp_serialSwitchStateForAnswer(reply)) FUZZ_CHECK(zelo::isValidUtf8(*s), "switch state");
  FUZZ_CHECK(zelo::isValidUtf8(dnp_colorTableTextForAnswer(reply)), "colour-table text is not UTF-8");
  return 0;
}
