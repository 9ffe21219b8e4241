// How answers become record entries: reply texts, the updaters' rules, sensors, status transitions,
// colour-table plans and the maintenance payloads, without a printer.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/WENDRO_USBPrinter.h"
#include "dnp/DnpColorTables.h"
#include "dnp/DnpMaintenance.h"
#include "dnp/DnpPolling.h"

namespace {

zelo::Data bytes(const std::string& s) { return zelo::Data(s.begin(), s.end()); }
// A reply as the reader hands it over: the body cut at its carriage return, then a 0 byte.
zelo::Data reply(const std::string& body) {
  zelo::Data d = bytes(body);
  d.push_back(0);
  return d;
}

using Change = DnpEntryChange;
// No answer at all, which is not the same as an answer that is an empty string. It is typed so
// that it can be passed wherever an optional text is taken.
const std::optional<std::string> kNone;

}  // namespace

// The second argument turns trimming on. Trimming works on the ends only, so the blank inside "12
// 34" survives, and without it the outer blanks stay as well.
TEST(DnpAnswerRules, ReplyText) {
  EXPECT_EQ(dnp_textForReply(reply(" \t12345 \n"), true), "12345");
  EXPECT_EQ(dnp_textForReply(reply(" 12 34 "), true), "12 34");
  EXPECT_EQ(dnp_textForReply(reply(" 12 "), false), " 12 ");
  // the body ends at the reader's 0 byte, whatever follows in the buffer
  zelo::Data padded = reply("MT310");
  // The body ends at index 5, where the first 0 byte stands. The x at index 200 must not reach the
  // text, nor may the padding make it longer.
  padded.resize(256, 0);
  padded[200] = 'x';
  EXPECT_EQ(dnp_textForReply(padded, true), "MT310");
  // A reply holding just the 0 byte is an answer with empty text. Missing data and data of zero
  // length both count as no answer.
  EXPECT_EQ(dnp_textForReply(reply(""), true), "");
  EXPECT_EQ(dnp_textForReply(std::nullopt, true), std::nullopt);
  EXPECT_EQ(dnp_textForReply(zelo::Data{}, true), std::nullopt);
  // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it, so the bytes are not valid
  // text and the result is the same as for no answer.
  EXPECT_EQ(dnp_textForReply(zelo::Data{0xC3, 0x28, 0}, true), std::nullopt);
}

// Each rule is a plain function from an answer to a change of one entry: store a value, keep what
// is there, or remove the entry. The rules differ most in what a missing answer does. Firmware and
// counters store "<NULL>", the media class stores "unknown", serial number and quantity keep the
// old value, and the offset is removed.
TEST(DnpAnswerRules, UpdaterRulesAsATable) {
  struct Case {
    const char* what;
    Change got;
    Change want;
  };
  // Numbers lose their prefix and leading zeros, so MOFS00030 becomes 30. The quantity then has
  // the offset taken off: MQTY00400 with offset 30 gives 370, while MQTY00040 with offset 50 would
  // give -10 and is held at 0. A counter answer with another prefix than the one asked for is
  // stored whole, as XX0012 shows.
  const Case cases[] = {
      {"firmware", dnp_plainEntryForAnswer(std::string("DS620 1.30")), Change::store("DS620 1.30")},
      {"firmware, no answer", dnp_plainEntryForAnswer(kNone), Change::store("<NULL>")},
      {"serial", dnp_serialNumberEntryForAnswer(std::string("DS6A12345")), Change::store("DS6A12345")},
      {"serial, no answer", dnp_serialNumberEntryForAnswer(kNone), Change::keep()},
      {"serial, blank", dnp_serialNumberEntryForAnswer(std::string("")), Change::keep()},
      {"media class 1", dnp_mediaClassEntryForAnswer(std::string("1")), Change::store("SD")},
      {"media class 3", dnp_mediaClassEntryForAnswer(std::string("3")), Change::store("PP")},
      {"media class, no answer", dnp_mediaClassEntryForAnswer(kNone), Change::store("unknown")},
      {"offset", dnp_mediaOffsetEntryForAnswer(std::string("MOFS00030")), Change::store("30")},
      {"offset 0", dnp_mediaOffsetEntryForAnswer(std::string("MOFS0")), Change::store("0")},
      {"offset, no prefix", dnp_mediaOffsetEntryForAnswer(std::string("00030")), Change::remove()},
      {"offset, no answer", dnp_mediaOffsetEntryForAnswer(kNone), Change::remove()},
      {"quantity less offset", dnp_mediaQuantityEntryForAnswer(std::string("MQTY00400"), 30), Change::store("370")},
      {"quantity, DS80 default", dnp_mediaQuantityEntryForAnswer(std::string("400"), 50), Change::store("350")},
      {"quantity, no offset", dnp_mediaQuantityEntryForAnswer(std::string("400"), 0), Change::store("400")},
      {"quantity inside reserve", dnp_mediaQuantityEntryForAnswer(std::string("MQTY00040"), 50), Change::store("0")},
      // a count that could not be read is unknown: the last one read stands
      {"quantity, no answer", dnp_mediaQuantityEntryForAnswer(kNone, 50), Change::keep()},
      {"quantity, empty", dnp_mediaQuantityEntryForAnswer(std::string(""), 0), Change::keep()},
      {"quantity, no number", dnp_mediaQuantityEntryForAnswer(std::string("MQTY"), 0), Change::keep()},
      {"quantity 0", dnp_mediaQuantityEntryForAnswer(std::string("MQTY00000"), 0), Change::store("0")},
      {"counter", dnp_counterEntryForAnswer(std::string("CL00012345"), "CL"), Change::store("12345")},
      {"matte counter", dnp_counterEntryForAnswer(std::string("CMAT00000007"), "CMAT"), Change::store("7")},
      {"counter, other prefix", dnp_counterEntryForAnswer(std::string("XX0012"), "CA"), Change::store("XX0012")},
      {"counter, no answer", dnp_counterEntryForAnswer(kNone, "CB"), Change::store("<NULL>")},
  };
  // The trace names the row, since a failed comparison alone would not tell which rule broke.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got.kind, c.want.kind);
    EXPECT_EQ(c.got.value, c.want.value);
  }
}

// The offset comes from the stored entry if there is one, and otherwise from a default that
// depends on the model: 50 for products 3 and 8, 0 for 0x8B01. A stored "0" counts as an entry and
// must not fall back to the default.
TEST(DnpAnswerRules, MediaOffsetByModelAndFirmware) {
  EXPECT_EQ(dnp_mediaOffsetForEntry(zelo::Value(), 3), 50);       // DS40
  EXPECT_EQ(dnp_mediaOffsetForEntry(zelo::Value(), 8), 50);       // DS80DX
  EXPECT_EQ(dnp_mediaOffsetForEntry(zelo::Value(), 0x8B01), 0);   // DS620
  EXPECT_EQ(dnp_mediaOffsetForEntry(zelo::Value("30"), 3), 30);
  EXPECT_EQ(dnp_mediaOffsetForEntry(zelo::Value("0"), 4), 0);

  // For product 3 the firmware bound is inclusive, so 2.0 has the command and 1.99 has not.
  // Products 4 and 0x8B01 lack it even at 3.0, so a high firmware number alone is not enough.
  EXPECT_TRUE(dnp_hasMediaOffsetCommand(3, 2.0));
  EXPECT_FALSE(dnp_hasMediaOffsetCommand(3, 1.99));
  EXPECT_TRUE(dnp_hasMediaOffsetCommand(5, 2.10));
  EXPECT_FALSE(dnp_hasMediaOffsetCommand(4, 3.0));
  EXPECT_FALSE(dnp_hasMediaOffsetCommand(0x8B01, 3.0));
  // The media default command is tied to other products: 0x9001 has it even at firmware 0, and
  // 0x9201 lacks it even at 9.
  EXPECT_FALSE(dnp_hasMediaDefaultCommand(3, 1.5));
  EXPECT_TRUE(dnp_hasMediaDefaultCommand(0x9001, 0));
  EXPECT_FALSE(dnp_hasMediaDefaultCommand(0x9201, 9));
}

// Code, answer prefix and entry key are joined into one text per query and compared as a list, so
// a changed order fails just as a changed code does. The prefix matters because
// dnp_counterEntryForAnswer strips only the one it is given.
TEST(DnpAnswerRules, CountersInTheirOrder) {
  std::vector<std::string> got;
  for (const auto& q : dnp_counterQueries()) got.push_back(std::to_string(q.code) + " " + q.prefix + " " + q.key);
  EXPECT_EQ(got, (std::vector<std::string>{"47 CL lifetimeCounter", "53 CMAT counterLifetimeMatte", "48 CA counterA",
                                            "49 CB counterB", "51 CP counterP", "54 CM counterM"}));
}

TEST(DnpAnswerRules, SensorsStoreEveryCodeButNoOtherEntry) {
  std::vector<std::string> skipped;
  // The answer is cut at semicolons, each piece is trimmed, and the hyphen parts the code from its
  // number. XYZ has no hyphen, so it is reported as skipped and does not spoil its neighbours.
  auto v = dnp_sensorValuesForAnswer(" HDT-27; MDT-25 ;XYZ\n", &skipped);
  EXPECT_EQ(v, (std::map<std::string, std::int64_t>{{"HDT", 27}, {"MDT", 25}}));
  EXPECT_EQ(skipped, std::vector<std::string>{"XYZ"});

  // Codes beyond the sixteen are the printer's too; a piece without a code or a number is none.
  skipped.clear();
  // PSZ- has no number, HMD-a5 a bad one, RML-1-2 a hyphen too many and -7 no code, so these four
  // are skipped in the order they came. The empty pieces between the last semicolons are dropped
  // without a report. Digits and small letters are allowed in a code, as TMP2 and csr show.
  v = dnp_sensorValuesForAnswer("HDV-24;PSZ-;HMD-a5;RML-1-2;csr-3;TMP2-40;-7;;", &skipped);
  EXPECT_EQ(v, (std::map<std::string, std::int64_t>{{"HDV", 24}, {"TMP2", 40}, {"csr", 3}}));
  EXPECT_EQ(skipped, (std::vector<std::string>{"PSZ-", "HMD-a5", "RML-1-2", "-7"}));

  // The result is a map, so a key listed twice would collapse into one entry. Getting sixteen
  // values back shows that the known codes are distinct as well as readable. The list of skipped
  // pieces is optional and left out here.
  std::string all;
  for (const char* k : dnp_sensorKeys()) all += std::string(k) + "-7;";
  EXPECT_EQ(dnp_sensorValuesForAnswer(all).size(), 16u);
  EXPECT_TRUE(dnp_sensorValuesForAnswer("").empty());

  // A code comes from the printer and becomes an entry key, so it could overwrite an entry of
  // another kind. A named sensor code is stored even over an entry no reading wrote. An unknown
  // code is stored if its key is free or was filled by an earlier reading. The keys of other
  // entries are refused even when absent, and mediaQuantity is refused even when marked as written
  // by a reading.
  struct Case {
    const char* code;
    bool present, byReading, stored;
  } cases[] = {
      {"HDT", true, false, true},   // a named sensor code
      {"TMP2", false, false, true},  // a new code
      {"TMP2", true, true, true},    // read before
      {"TMP2", true, false, false},  // an entry something else wrote
      {"printerStatus", false, false, false},
      {"mediaQuantity", true, true, false},
      {"mediaOffset", false, false, false},
      {"colorTableVersion", false, false, false},
      {"WENDRO_DNP_USB_ISerialisSet", false, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dnp_sensorCodeMayBeStored(c.code, c.present, c.byReading), c.stored)
        << c.code << " present " << c.present << " by reading " << c.byReading;
}

TEST(DnpAnswerRules, StatusTransitions) {
  using R = DnpStatusReaction;
  // The record can change between the question and the answer, so a decision takes two old texts:
  // the one seen earlier and the one held now. The wanted result pairs whether to store the text
  // with what to do about the jobs.
  struct Case {
    std::optional<std::string> previous, current;
    std::string text;
    DnpStatusDecision want;
  };
  // A change to Idle offers jobs, a change to a fault abandons the queued pages, and Printing,
  // sleeping or an unknown status does neither. A second fault abandons again, as the step from
  // Cover Open to Paper Jam shows. An unchanged text causes no store and no reaction, so a printer
  // left with its cover open does not abandon pages at every tick.
  const Case cases[] = {
      {"Paper End", "Paper End", "Idle", {true, R::OfferJobs}},
      {std::nullopt, std::nullopt, "Idle", {true, R::OfferJobs}},
      {"Idle", "Idle", "Cover Open", {true, R::AbandonQueuedPages}},
      {"Idle", "Idle", "Printing", {true, R::None}},
      {"Printing", "Printing", "Sleeping (standby mode)", {true, R::None}},
      {"Cover Open", "Cover Open", "Cover Open", {false, R::None}},
      {"Cover Open", "Cover Open", "Paper Jam", {true, R::AbandonQueuedPages}},
      // no answer, or one outside the table: shown, and asked again at the next tick
      {"Idle", "Idle", "Unknown Status: ", {true, R::None}},
      {"Idle", "Idle", "Unknown Status: 01234", {true, R::None}},
      {"Unknown Status: ", "Unknown Status: ", "Idle", {true, R::OfferJobs}},
      {"Idle", "Idle", "Firmware Update Mode", {true, R::AbandonQueuedPages}},
      // the record changed meanwhile on the main queue: the text it already holds is not stored again
      {"Paper End", "Idle", "Idle", {false, R::None}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dnp_decisionForStatus(c.previous, c.current, c.text), c.want);
  }
}

TEST(DnpColorTables, PlansPerModel) {
  // Each query is flattened to code, payload and key so that a whole plan can be compared at once.
  // The payload may be a null pointer, which is shown as a hyphen and must be tested before it is
  // joined to a string.
  auto describe = [](const std::vector<DnpColorTableQuery>& plan) {
    std::vector<std::string> out;
    for (const auto& q : plan)
      out.push_back(std::to_string(q.code) + " " + (q.payload ? q.payload : "-") + " " + q.key);
    return out;
  };
  // These products have one colour table, so each plan is a single query without a payload.
  for (std::uint32_t single : {3u, 4u, 5u, 8u}) {
    SCOPED_TRACE(single);
    EXPECT_EQ(describe(dnp_colorTableVersionPlan(single)), std::vector<std::string>{"36 - colorTableVersion"});
    EXPECT_EQ(describe(dnp_colorTableChecksumPlan(single)), std::vector<std::string>{"38 - colorTableChecksum300"});
  }
  // This product has a table per resolution, each with its own command code, and the plan runs
  // from the highest resolution down.
  EXPECT_EQ(describe(dnp_colorTableVersionPlan(0x8B01)),
            (std::vector<std::string>{"41 - colorTableVersion610", "40 - colorTableVersion600", "39 - colorTableVersion"}));
  EXPECT_EQ(describe(dnp_colorTableChecksumPlan(0x8B01)),
            (std::vector<std::string>{"45 - colorTableChecksum610", "44 - colorTableChecksum600",
                                      "43 - colorTableChecksum300"}));
  // Here the codes repeat and the payload picks the table: code 42 with 0001 fills
  // colorTableVersion620, and with 0003 colorTableVersion620HD. A query sent with the wrong
  // payload would put one media's version under the other's key.
  EXPECT_EQ(describe(dnp_colorTableVersionPlan(0x9001)),
            (std::vector<std::string>{"42 0001 colorTableVersion620", "41 0001 colorTableVersion610",
                                      "40 0001 colorTableVersion600", "39 0001 colorTableVersion",
                                      "42 0003 colorTableVersion620HD", "41 0003 colorTableVersion610HD",
                                      "40 0003 colorTableVersion600HD", "39 0003 colorTableVersion300HD"}));
  EXPECT_EQ(describe(dnp_colorTableChecksumPlan(0x9001)),
            (std::vector<std::string>{"46 0001 colorTableChecksum620", "45 0001 colorTableChecksum610",
                                      "44 0001 colorTableChecksum600", "43 0001 colorTableChecksum300",
                                      "46 0003 colorTableChecksum620HD", "45 0003 colorTableChecksum610HD",
                                      "44 0003 colorTableChecksum600HD", "43 0003 colorTableChecksum300HD"}));
  // A product without colour-table commands gets an empty plan and no error, so a caller has to
  // expect a plan with no queries.
  EXPECT_TRUE(dnp_colorTableVersionPlan(0x9201).empty());
  EXPECT_TRUE(dnp_colorTableChecksumPlan(0x9201).empty());
  EXPECT_TRUE(dnp_colorTableVersionPlan(6).empty());

  // The DS820 fills all sixteen keys, each once; every key of every plan is one of them.
  std::set<std::string> keys(dnp_colorTableKeys().begin(), dnp_colorTableKeys().end());
  std::set<std::string> filled;
  // The insert reports false for a key already present, which catches two queries writing to the
  // same entry. Eight versions and eight checksums make the sixteen keys compared below.
  for (const auto& plan : {dnp_colorTableVersionPlan(0x9001), dnp_colorTableChecksumPlan(0x9001)})
    for (const auto& q : plan) EXPECT_TRUE(filled.insert(q.key).second) << q.key;
  EXPECT_EQ(filled, keys);
  // The version of the 300 table is kept under colorTableVersion, although its checksum key does
  // carry the number. Looking for the version under a matching name would find nothing.
  EXPECT_EQ(keys.count("colorTableVersion300"), 0u);

  // The formats are C strings, so their contents are compared and not their addresses. Index 7 is
  // the last of the eight queries, the 300HD table.
  EXPECT_STREQ(dnp_colorTableVersionPlan(3)[0].logFormat, "printer color table version: %@");
  EXPECT_STREQ(dnp_colorTableChecksumPlan(3)[0].logFormat, "printer color table checksum: %@");
  EXPECT_STREQ(dnp_colorTableVersionPlan(0x9001)[7].logFormat, "printer color table version 300HD: %@");
  EXPECT_STREQ(dnp_colorTableChecksumPlan(0x8B01)[0].logFormat, "printer color table CHECKSUM 610: %@");
}

// The two media payloads are the same texts that stand in the plans of product 0x9001.
TEST(DnpColorTables, PayloadsAndStoredTexts) {
  EXPECT_EQ(dnp_commandPayloadForMediaSD(), bytes("0001"));
  EXPECT_EQ(dnp_commandPayloadForMediaPP(), bytes("0003"));
  // Blanks, tabs and line ends go from both ends, and the blank inside the version text stays.
  EXPECT_EQ(dnp_colorTableTextForAnswer(reply(" \tV1.02 A \r\n")), "V1.02 A");
  EXPECT_EQ(dnp_colorTableTextForAnswer(reply("")), "");
  // Missing, zero-length and undecodable data all become the word NULL, so a failed query still
  // leaves a text to store. An answer that is merely empty stays empty, which keeps the two apart.
  EXPECT_EQ(dnp_colorTableTextForAnswer(std::nullopt), "NULL");
  EXPECT_EQ(dnp_colorTableTextForAnswer(zelo::Data{}), "NULL");
  EXPECT_EQ(dnp_colorTableTextForAnswer(zelo::Data{0xFF, 0xFE, 0}), "NULL");
}

TEST(DnpMaintenance, PayloadsAndSwitchRules) {
  // The payload is the letter C, the counter's letter, a carriage return and a 0 byte. That makes
  // exactly the four bytes which command 50 demands.
  EXPECT_EQ(dnp_counterClearPayload('M'), (zelo::Data{'C', 'M', 0x0D, 0x00}));
  EXPECT_EQ(dnp_counterClearPayload('A'), (zelo::Data{'C', 'A', 0x0D, 0x00}));
  // P yields no payload, and letters are matched by case, so a small m is refused too. The caller
  // must check the result before it sends anything.
  EXPECT_EQ(dnp_counterClearPayload('P'), std::nullopt);
  EXPECT_EQ(dnp_counterClearPayload('m'), std::nullopt);
  // Two digits, a carriage return and a 0 byte again make four bytes, the exact size for command
  // 57.
  EXPECT_EQ(dnp_serialSwitchPayload(true), (zelo::Data{'0', '1', 0x0D, 0x00}));
  EXPECT_EQ(dnp_serialSwitchPayload(false), (zelo::Data{'0', '0', 0x0D, 0x00}));

  struct Support {
    std::uint32_t product;
    double firmware;
    bool has;
  };
  // Firmware decides only for product 5, where 2.03 is too old and 2.04 is enough. The 0 and 9 in
  // the other rows are extremes, to show that the version does not change the outcome there.
  for (const auto& s : {Support{0x8B01, 0, true}, Support{0x9001, 0, true}, Support{0x9201, 0, true},
                        Support{5, 2.03, false}, Support{5, 2.04, true}, Support{3, 9, false}, Support{4, 9, false},
                        Support{8, 9, false}, Support{6, 9, false}}) {
    SCOPED_TRACE(s.product);
    EXPECT_EQ(dnp_hasISerialSupport(s.product, s.firmware), s.has);
  }

  // The answer is read as a number, so 00000001 and 01 both mean on. Text that is no number, such
  // as ON, counts as off.
  EXPECT_EQ(dnp_serialSwitchStateForAnswer(reply("00000001")), "1");
  EXPECT_EQ(dnp_serialSwitchStateForAnswer(reply("01")), "1");
  EXPECT_EQ(dnp_serialSwitchStateForAnswer(reply("0000")), "0");
  EXPECT_EQ(dnp_serialSwitchStateForAnswer(reply("ON")), "0");
  // An empty or undecodable body gives an empty text, while no data gives no value at all. This
  // differs from dnp_textForReply, which treats undecodable bytes as no answer.
  EXPECT_EQ(dnp_serialSwitchStateForAnswer(reply("")), "");
  EXPECT_EQ(dnp_serialSwitchStateForAnswer(zelo::Data{0xFF, 0}), "");
  EXPECT_EQ(dnp_serialSwitchStateForAnswer(std::nullopt), std::nullopt);
  EXPECT_EQ(dnp_serialSwitchStateForAnswer(zelo::Data{}), std::nullopt);

  // Off, an empty text and a missing entry all read as not on, so an unknown state is never shown
  // as enabled.
  EXPECT_TRUE(dnp_serialSwitchIsOn(zelo::Value("1")));
  EXPECT_FALSE(dnp_serialSwitchIsOn(zelo::Value("0")));
  EXPECT_FALSE(dnp_serialSwitchIsOn(zelo::Value("")));
  EXPECT_FALSE(dnp_serialSwitchIsOn(zelo::Value()));
  // The first argument is whether the printer has the switch, and it outranks the state: without
  // support the text is Unavailable even if the state says on.
  EXPECT_EQ(dnp_serialSwitchDisplayText(false, true), "Unavailable");
  EXPECT_EQ(dnp_serialSwitchDisplayText(true, true), "Enabled");
  EXPECT_EQ(dnp_serialSwitchDisplayText(true, false), "Disabled");
  // Either condition alone is enough to ask for a power cycle.
  EXPECT_TRUE(dnp_powerCycleNeeded(true, false));
  EXPECT_TRUE(dnp_powerCycleNeeded(false, true));
  EXPECT_FALSE(dnp_powerCycleNeeded(false, false));
}
