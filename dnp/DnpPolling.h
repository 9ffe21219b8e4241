#pragma once
// How a DNP printer's answers become entries of its property record: the text of a reply, the rule of
// each property, the sensor readings, the counters and the status transitions. Plain functions over
// fixed tables; safe from any thread.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/Value.h"

// What the record shows for a property the printer did not answer.
inline constexpr const char* kDnpNoAnswerText = "<NULL>";

// The reply's bytes up to the first 0 byte as UTF-8, trimmed of white space and line ends at both
// ends when asked. Nothing for a missing or empty reply, or bytes that are not UTF-8.
std::optional<std::string> dnp_textForReply(const std::optional<zelo::Data>& reply, bool trimWhitespace);
std::string dnp_trimmed(const std::string& text);

// What an answer does to its entry: store a text, remove the entry, or leave the entry as it is.
struct DnpEntryChange {
  enum class Kind { Store, Remove, Keep };
  Kind kind = Kind::Keep;
  std::string value;
  static DnpEntryChange store(std::string v) { return {Kind::Store, std::move(v)}; }
  static DnpEntryChange remove() { return {Kind::Remove, {}}; }
  static DnpEntryChange keep() { return {Kind::Keep, {}}; }
  bool operator==(const DnpEntryChange&) const = default;
};

// ---- the rules of the property updaters; an answer is nothing when the printer gave none

// A lost or empty answer says nothing about the printer: an entry the printer once gave (anything but
// nothing and "<NULL>") stands, so that one lost reply changes neither the media, the firmware nor
// what the printer is given. The rules below are for a printer that never answered.
bool dnp_answerKeepsEntry(const std::optional<std::string>& answer, const zelo::Value& entry);

// Firmware, media type, and any property without a rule of its own: the answer, or "<NULL>".
DnpEntryChange dnp_plainEntryForAnswer(const std::optional<std::string>& answer);
// The serial number names the printer in the settings, the label map and the page dispatcher, so an
// unanswered or blank query leaves the entry alone and the printer keeps its device key.
DnpEntryChange dnp_serialNumberEntryForAnswer(const std::optional<std::string>& answer);
DnpEntryChange dnp_mediaClassEntryForAnswer(const std::optional<std::string>& answer);
// "MOFS" and a number: the number in decimal; anything else removes the entry.
DnpEntryChange dnp_mediaOffsetEntryForAnswer(const std::optional<std::string>& answer);
// The prints the MQTY answer counts less the offset the driver holds back; never below 0. No answer,
// or one without a number, leaves the entry as it was.
DnpEntryChange dnp_mediaQuantityEntryForAnswer(const std::optional<std::string>& answer, std::int64_t mediaOffset);
// With the prefix: the number after it in decimal; otherwise the answer as it came (or "<NULL>").
DnpEntryChange dnp_counterEntryForAnswer(const std::optional<std::string>& answer, const std::string& prefix);

// ---- media offset

// The offset of a model that cannot be asked for it: 50 for DS40, DS80, RX1 and DS80DX, else 0.
std::int64_t dnp_defaultMediaOffsetForProduct(std::uint32_t productID);
// The "mediaOffset" entry's integer value, or the model's default when there is none.
std::int64_t dnp_mediaOffsetForEntry(const zelo::Value& entry, std::uint32_t productID);
// DS40 and RX1 from firmware 2.
bool dnp_hasMediaOffsetCommand(std::uint32_t productID, double firmwareVersion);
// DS40 from firmware 2; RX1, DS620 and DS820 always.
bool dnp_hasMediaDefaultCommand(std::uint32_t productID, double firmwareVersion);

// ---- counters, in the order they are asked for

struct DnpCounterQuery {
  std::uint64_t code;
  const char* prefix;
  const char* key;
};
const std::array<DnpCounterQuery, 6>& dnp_counterQueries();

// ---- sensors

// The sixteen sensor codes the record names with constants, in the order of their constants.
const std::array<const char*, 16>& dnp_sensorKeys();
bool dnp_isSensorKey(const std::string& key);
// "HDT-27;MDT-25;...": each piece of a code and a number, whatever code the printer reports. Pieces of
// another shape, with an empty code or without a number are skipped and listed in skipped when given.
std::map<std::string, std::int64_t> dnp_sensorValuesForAnswer(const std::string& answer,
                                                              std::vector<std::string>* skipped = nullptr);
// A reading may be stored under its code unless that would overwrite an entry the record keeps for
// something else: one of the record's named keys, or an entry (present) that no reading wrote.
bool dnp_sensorCodeMayBeStored(const std::string& code, bool entryPresent, bool entryWrittenByReading);

// ---- status

// What a new status text sets off once it is stored: jobs are offered again when the printer begins to
// accept them, its queued pages are given up when it stops.
enum class DnpStatusReaction { None, OfferJobs, AbandonQueuedPages };
struct DnpStatusDecision {
  bool store = false;  // the text differs from the record's
  DnpStatusReaction reaction = DnpStatusReaction::None;
  bool operator==(const DnpStatusDecision&) const = default;
};
// An "Unknown Status: " text (no answer, or a number outside the table) is shown but sets nothing
// off; the status is asked again at the next tick.
// previous: the status read on the I/O queue before the query; current: the record's status on the
// main queue when the answer is handled.
DnpStatusDecision dnp_decisionForStatus(const std::optional<std::string>& previous,
                                        const std::optional<std::string>& current, const std::string& text);
bool dnp_statusAcceptsJobs(const std::optional<std::string>& status);

// What the status read after START says of the page the printer was just given.
enum class DnpStartVerdict {
  Taken,     // printing it, or about to: "Idle", "Printing", a cool-down, standby (the data wakes it)
  Refused,   // every other text of the table: the page was refused (Wrong Paper, Bad Data), or the
             // printer is stopped by trouble that ends the page (jam, ribbon, a fault needing
             // service) or holds it for the operator (cover, scrap box, paper or ribbon end)
  Unanswered, // no answer: ask again
  Unknown     // a number the table lacks: nobody can tell whether the printer took the page
};
DnpStartVerdict dnp_verdictForStatusAfterStart(const std::string& statusText);

// The prints a printer has taken and not yet made. Its count of prints left shows a print only once
// it is made, so a page given while others wait in its buffers must be counted against what the
// roll still holds after them. Main queue only.
struct DnpPrintsInFlight {
  std::int64_t prints = 0;
  std::optional<std::int64_t> lastCount;  // the roll's count as last read
  void taken(std::int64_t copies) { prints += copies > 0 ? copies : 1; }
  // The printer has nothing left to print.
  void idle() { prints = 0; }
  // A count read: the prints made since the last one have left the buffers. The prints left for new
  // pages, never below 0.
  std::int64_t leftFor(std::int64_t count);
};
