/*
 * Checks how command codes become byte frames and how status answers become texts, by calling the
 * functions directly without a printer. A frame is a 32-byte header, made of the command's text
 * and the payload length, with the payload behind it. A refused frame comes back empty and leaves
 * a log line, so those tests run their calls inside loggedBy and check both. The status texts are
 * tested along with the sets that say when jobs may be queued or received, because those sets are
 * matched by text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "dnp/dnp-photo.h"
#include "support/Logger.h"
#include "tests/support/LoggedBy.h"

namespace {

// The range is not checked, so the frame must hold at least from + n bytes.
std::string text(const zelo::Data& d, size_t from, size_t n) {
  return std::string(d.begin() + from, d.begin() + from + n);
}

zelo::Data bytes(size_t n, uint8_t fill = 0) { return zelo::Data(n, fill); }

}  // namespace

TEST(DnpCommand, HeaderBytesForATableOfCommands) {
  struct Case {
    uint64_t code;
    size_t payload;
    const char* header;  // the 32 header bytes after ESC
  };
  // Byte 0 is the escape, byte 1 the P, bytes 2 to 23 the command padded with blanks, and bytes 24
  // to 31 the payload length in eight digits: 12 is written 00000012. Without a payload the length
  // field stays blank and is not filled with zeros.
  const Case cases[] = {
      {0, 0, "PSTATUS                        "},
      {1, 0, "PINFO  FVER                    "},
      {5, 0, "PINFO  MEDIA_CLASS_RFID        "},
      {34, 0, "PTBL_CL                        "},
      {36, 0, "PTBL_RDVersion                 "},
      {20, 12, "PCNTRL DECURL          00000012"},
      {24, 8, "PIMAGE MULTICUT        00000008"},
      {26, 1000000, "PIMAGE YPLANE          01000000"},
      {39, 3, "PTBL_RDCWD300_Version  00000003"},
      {50, 4, "PMNT_WTCOUNTER_CLEAR   00000004"},
      {57, 4, "PMNT_WTUSB_ISERI_SET   00000004"},
      {58, 0, "PMNT_RDUSB_ISERI_SET           "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    zelo::Data payload(c.payload);
    // Seven is odd, so the pattern runs through all 256 byte values before it repeats, and a
    // payload copied with a shift would not match.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    auto frame = dnp_printerCommandData(c.code, payload);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), 32 + c.payload);
    EXPECT_EQ((*frame)[0], 0x1B);
    EXPECT_EQ(text(*frame, 1, 31), c.header);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frame->begin() + 32));
  }
}

TEST(DnpCommand, CommandTexts) {
  EXPECT_EQ(dnp_stringForCommandCode(0), "STATUS");
  EXPECT_EQ(dnp_stringForCommandCode(1), "INFO  FVER");
  EXPECT_EQ(dnp_stringForCommandCode(19), "CNTRL DUPLEX_CANCEL");
  EXPECT_EQ(dnp_stringForCommandCode(34), "TBL_CL");
  EXPECT_EQ(dnp_stringForCommandCode(46), "TBL_RDCWD620_Checksum");
  EXPECT_EQ(dnp_stringForCommandCode(55), "FW_UPDFLASH_REWRITE");
  // Codes 6, 7, 11 and 12 are gaps inside the range, 59 is just past its end, and the last is the
  // largest value the type holds. None may yield a text.
  for (uint64_t code : {6ull, 7ull, 11ull, 12ull, 59ull, 1000ull, ~0ull})
    EXPECT_EQ(dnp_stringForCommandCode(code), std::nullopt) << code;
  // every command fits between the escape and the length field
  for (uint64_t code = 0; code <= 58; ++code) {
    if (auto t = dnp_stringForCommandCode(code)) {
      EXPECT_LE(t->size(), 22u) << code;
    }
  }
}

TEST(DnpCommand, ExactPayloadSizesAreEnforced) {
  // Each pair is a command code and the only payload size it accepts.
  const std::pair<uint64_t, size_t> exact[] = {{20, 12}, {22, 8}, {23, 8}, {24, 8}, {25, 8}, {29, 8},
                                               {31, 8},  {33, 8}, {50, 4}, {52, 8}, {57, 4}};
  for (auto [code, n] : exact) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(dnp_printerCommandData(code, bytes(n)));
    std::string log = loggedBy([&] {
      // One byte too few, one too many and no payload at all are each refused.
      EXPECT_FALSE(dnp_printerCommandData(code, bytes(n - 1)));
      EXPECT_FALSE(dnp_printerCommandData(code, bytes(n + 1)));
      EXPECT_FALSE(dnp_printerCommandData(code, {}));
    });
    // The message ends in a source line number, so the search stops before it and survives edits
    // elsewhere.
    EXPECT_NE(log.find("ERROR: incorrect payload size for command code:" + std::to_string(code) + " (dnp-photo:L"),
              std::string::npos);
  }
}

TEST(DnpCommand, UnexpectedPayloadIsLoggedAndSent) {
  // Command 0 expects no payload. Unlike a wrong size for the codes above, an extra byte here is
  // reported but the frame is still built: 32 + 1 makes 33 bytes.
  zelo::Data payload{0x00};
  std::optional<zelo::Data> frame;
  std::string log = loggedBy([&] { frame = dnp_printerCommandData(0, payload); });
  EXPECT_NE(log.find("ERROR: unrecognized payload size for command code:0 (dnp-photo:L"), std::string::npos);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 33u);
  EXPECT_EQ(text(*frame, 24, 8), "00000001");
  EXPECT_EQ((*frame)[32], 0x00);

  // payloads of any size pass silently
  log = loggedBy([&] {
    for (size_t n : {0, 1, 4096}) EXPECT_TRUE(dnp_printerCommandData(28, bytes(n)));
  });
  EXPECT_EQ(log, "");
}

TEST(DnpCommand, PayloadTooLongForTheLengthFieldIsRefused) {
  // The length needs nine digits and the field has room for eight, so 99999999 is the largest size
  // that can be written.
  std::string log = loggedBy([] { EXPECT_FALSE(dnp_printerCommandData(56, bytes(100000000))); });
  EXPECT_NE(log.find("payload too large for command code:56"), std::string::npos);
}

TEST(DnpCommand, CodeWithoutCommandLeavesBlanks) {
  std::optional<zelo::Data> frame;
  // Code 7 has no command text. The frame is still built and the fault is only logged, so a caller
  // cannot tell from the result alone that the code was wrong.
  std::string log = loggedBy([&] { frame = dnp_printerCommandData(7); });
  EXPECT_NE(log.find("Internal error 3 L2175"), std::string::npos);
  ASSERT_TRUE(frame);
  EXPECT_EQ(text(*frame, 1, 31), "P" + std::string(30, ' '));
}

TEST(DnpCommand, SafeCopyNeverWritesPastTheBuffer) {
  // The buffer is filled with dots so that any byte written by mistake shows up in the final
  // comparison.
  uint8_t buf[8];
  std::fill(std::begin(buf), std::end(buf), '.');
  std::string log = loggedBy([&] {
    // Three characters from offset 5 fill bytes 5 to 7 exactly, so no terminating 0 is written. A
    // fourth would land on byte 8, past the end, and then nothing is copied at all, not even the
    // part that fits.
    safeCopyCStringToBufferAtOffset("abc", buf, sizeof buf, 5);
    safeCopyCStringToBufferAtOffset("abcd", buf, sizeof buf, 5);  // one too many
    safeCopyCStringToBufferAtOffset("a", buf, sizeof buf, 9);     // offset beyond the end
    safeCopyCStringToBufferAtOffset(nullptr, buf, sizeof buf, 0);
    safeCopyCStringToBufferAtOffset("a", nullptr, sizeof buf, 0);
    safeCopyCStringToBufferAtOffset("a", buf, 0, 0);
  });
  EXPECT_EQ(std::string(std::begin(buf), std::end(buf)), ".....abc");
  EXPECT_NE(log.find("Internal error 1 L8"), std::string::npos);
  EXPECT_NE(log.find("Internal error 2 L12"), std::string::npos);
}

TEST(DnpStatus, AnswersToTexts) {
  // Numbers are compared by value, so 900, 0900 and the same with leading blanks are one status.
  // The firmware update answer must match exactly, and a trailing blank makes it unknown. An
  // unknown answer is repeated unchanged behind the prefix, even a number too long for an integer
  // type.
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {"FU00001", "Firmware Update Mode"},
      {"0", "Idle"},
      {"1", "Printing"},
      {"500", "Head cool down cycle"},
      {"510", "Motor cool down cycle"},
      {"900", "Sleeping (standby mode)"},
      {"0900", "Sleeping (standby mode)"},
      {"  00900", "Sleeping (standby mode)"},
      {"1000", "Cover Open"},
      {"1010", "Scrap Box Missing"},
      {"1100", "Paper End"},
      {"1200", "Ribbon End"},
      {"1300", "Paper Jam"},
      {"1400", "Ribbon Error"},
      {"1500", "Wrong Paper"},
      {"1600", "Bad Data"},
      {"2000", "Head Voltage Error"},
      {"2010", "USB Power Supply Voltage Error"},
      {"2100", "Head Position Error"},
      {"2200", "Power supply Error"},
      {"2300", "Cutter Error"},
      {"2400", "Pinch Roller Error"},
      {"2500", "Head Temp High Error"},
      {"2600", "Media Temp Error"},
      {"2610", "Motor Temp Error"},
      {"2700", "Ribbon Tension Error"},
      {"2800", "RFID Module Error"},
      {"3000", "System Fail Error"},
      {"1234", "Unknown Status: 1234"},
      {"-1", "Unknown Status: -1"},
      {"99999999999999999999999", "Unknown Status: 99999999999999999999999"},
      {"FU00001 ", "Unknown Status: FU00001 "},
      {"FU00002", "Unknown Status: FU00002"},
      // a silent, unplugged or babbling printer must not look idle
      {"", "Unknown Status: "},
      {std::nullopt, "Unknown Status: "},
      {"garbage", "Unknown Status: garbage"},
      {"   ", "Unknown Status:    "},
      {"-", "Unknown Status: -"},
  };
  const auto queueing = dnp_waitCodesAcceptableForQueueing();
  for (const auto& [answer, status] : cases) {
    SCOPED_TRACE(answer.value_or("(none)"));
    EXPECT_EQ(dnp_stringForStatus(answer), status);
  }
  // A text that is not in the queueing set keeps jobs back, so an unclear or missing answer must
  // never produce one that is.
  for (const auto& answer : {"", "garbage", "1234"})
    EXPECT_EQ(std::count(queueing.begin(), queueing.end(), dnp_stringForStatus(std::string(answer))), 0);
  EXPECT_EQ(std::count(queueing.begin(), queueing.end(), dnp_stringForStatus(std::nullopt)), 0);
}

// A sleeping printer may be given a job to queue but is not ready to receive data, and that is the
// only difference between the two sets. The order is compared as well.
TEST(DnpStatus, QueueingAndReceivingSets) {
  EXPECT_EQ(dnp_waitCodesAcceptableForQueueing(),
            (std::vector<std::string>{"Idle", "Printing", "Sleeping (standby mode)"}));
  EXPECT_EQ(dnp_waitCodesAcceptableForReceiving(), (std::vector<std::string>{"Idle", "Printing"}));
}
