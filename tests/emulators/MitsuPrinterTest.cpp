// The emulated Mitsubishi printers on their own, fed bytes built here from the printer's description:
// the status layout, the memory check, a job becoming a sheet, and what they refuse.
#include <gtest/gtest.h>

#include <functional>

#include "emulators/EmulatedPrinter.h"
#include "emulators/mitsubishi/EmulatedMitsuD90Printer.h"
#include "emulators/mitsubishi/EmulatedMitsuPrinter.h"
#include "emulators/mitsubishi/MitsuD90Printer.h"
#include "emulators/mitsubishi/MitsuPrinter.h"

namespace {

// Width and height go high byte first: 1864 is 0x0748, sent as 0x07, 0x48. The overcoat sits in
// byte 8, and byte 9 has to stay 0 for the printer to accept the check.
zelo::Data memoryCheck(uint16_t w, uint16_t h, uint8_t overcoat = 0) {
  return {0x1B, 'V', '3', 0, uint8_t(w >> 8), uint8_t(w), uint8_t(h >> 8), uint8_t(h), overcoat, 0};
}

// Builds the 512-byte header followed by dataBytes zeros. Passing 0 gives the header alone, for
// tests that send the data as a separate transfer. Bytes 5, 22, 41 and 48 come back as the sheet's
// job ID, quality, overcoat and layout.
zelo::Data job(uint16_t w, uint16_t h, uint8_t layout, size_t dataBytes) {
  zelo::Data d(512 + dataBytes, 0);
  d[0] = 0x1B, d[1] = 'Z', d[2] = 'T', d[3] = 1;
  d[5] = 9;  // job 9
  d[16] = uint8_t(w >> 8), d[17] = uint8_t(w), d[18] = uint8_t(h >> 8), d[19] = uint8_t(h);
  d[22] = 4, d[32] = 1, d[41] = 2, d[48] = layout;
  return d;
}

// Size of three planes at two bytes per pixel, each rounded up to a multiple of 512 on its own:
// 1864 x 1228 gives 4577984, padded to 4578304, times 3 is 13734912. Widening w first keeps the
// product from wrapping at 32 bits.
size_t planes(uint32_t w, uint32_t h) { return 3 * ((size_t{w} * h * 2 + 511) / 512 * 512); }

}  // namespace

TEST(MitsuPrinter, StatusReplyLayout) {
  emu::MitsuPrinter p(emu::MitsuModel::CPD80DW, "ABCDEFGHIJKL");
  p.setMedia(5, 300);
  p.setRemainingPrints(0xFFFF);
  p.setError(10);
  p.setSleeping(true);
  p.receive(zelo::Data{0x1B, 'V', '2', '1'});
  auto r = p.takeReply();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 192u);
  EXPECT_EQ((zelo::Data(r->begin(), r->begin() + 4)), (zelo::Data{0xE4, 'V', '2', '1'}));
  EXPECT_EQ((*r)[5], 1);
  EXPECT_EQ((*r)[40], 'A');
  EXPECT_EQ((*r)[41], 0);
  // Each serial character takes two bytes, the second 0, so the twelfth one is at 40 + 2 * 11 =
  // 62.
  EXPECT_EQ((*r)[62], 'L');
  EXPECT_EQ((*r)[131], 10);
  EXPECT_EQ((*r)[145], 5);
  // The count is stored high byte first: 300 is 0x012C, so bytes 148 and 149 are 0x01 and 0x2C.
  EXPECT_EQ((*r)[148] << 8 | (*r)[149], 300);
  EXPECT_EQ((*r)[150] << 8 | (*r)[151], 0xFFFF);
  p.receive(zelo::Data{0x1B, 'E', 'W', 'U'});
  EXPECT_FALSE(p.takeReply());  // no reply to the wake-up
}

TEST(MitsuPrinter, MemoryCheckRefusesSizesTheModelCannotPrintOnTheMedia) {
  // The answer depends on model and media together: 1864 x 2729 on media 5 is refused by the
  // CPD80DW and accepted by the CPD70DW. sizeError is expected as byte 4 of the reply.
  struct Case {
    emu::MitsuModel model;
    uint8_t media;
    uint16_t w, h;
    uint8_t sizeError;
  } cases[] = {
      {emu::MitsuModel::CPD80DW, 15, 1864, 1228, 0}, {emu::MitsuModel::CPD80DW, 15, 1864, 2422, 0},
      {emu::MitsuModel::CPD80DW, 15, 1852, 1226, 1}, {emu::MitsuModel::CPD80DW, 4, 1568, 2128, 0},
      {emu::MitsuModel::CPD80DW, 5, 1864, 2729, 1},  {emu::MitsuModel::CPD70DW, 5, 1864, 2729, 0},
      {emu::MitsuModel::CPD70DW, 1, 1864, 1076, 0},  {emu::MitsuModel::CPD70DW, 2, 1864, 2422, 1},
  };
  for (const Case& c : cases) {
    emu::MitsuPrinter p(c.model);
    p.setMedia(c.media);
    p.receive(memoryCheck(c.w, c.h));
    auto r = p.takeReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (zelo::Data{0xE4, 'V', '3', 0, c.sizeError, 0})) << int(c.media) << " " << c.w << "x" << c.h;
  }
}

TEST(MitsuPrinter, AJobInPiecesBecomesASheetAndWhatItCannotTakeIsNot) {
  emu::MitsuPrinter p(emu::MitsuModel::CPD80DW);
  zelo::Data j = job(1864, 1228, 0x80, planes(1864, 1228));
  j[512] = 0x12, j[513] = 0x34;  // the first yellow value
  // The 13735424 bytes go out as 137 pieces of 100000 and a last one of 35424, so the printer has
  // to carry the job's state from call to call. The minimum keeps the last piece inside the
  // buffer.
  for (size_t at = 0; at < j.size(); at += 100000) p.receive(j.data() + at, std::min<size_t>(100000, j.size() - at));
  ASSERT_EQ(p.sheets().size(), 1u);
  const auto& s = *p.sheets()[0];
  EXPECT_EQ(s.jobID, 9);
  EXPECT_EQ(s.width, 1864u);
  // Data starts right after the 512-byte header with the yellow plane, and samples are high byte
  // first: 0x12, 0x34 reads as 0x1234.
  EXPECT_EQ(s.yellow[0], 0x1234);
  EXPECT_EQ(s.quality, 4);
  EXPECT_EQ(s.overcoat, 2);
  EXPECT_EQ(s.layout, 0x80);
  EXPECT_EQ(p.remainingPrints(), 399);
  EXPECT_TRUE(p.protocolErrors().empty());

  p.setMemoryFullFor(1);
  p.receive(job(1864, 1228, 0x80, planes(1864, 1228)));  // sent while full: read away
  EXPECT_EQ(p.sheets().size(), 1u);
  EXPECT_EQ(p.protocolErrors().size(), 1u);

  emu::MitsuPrinter q(emu::MitsuModel::CPD80DW);
  q.receive(job(1852, 1226, 0x80, planes(1852, 1226)));  // a CP-D90DW size
  EXPECT_TRUE(q.sheets().empty());
  EXPECT_EQ(q.error(), 7);
  // Clears the size error and empties the roll, so that the next job, of a valid size, can only
  // fail for want of paper.
  q.setError(0);
  q.setRemainingPrints(0);
  q.receive(job(1864, 1228, 0x80, planes(1864, 1228)));
  EXPECT_TRUE(q.sheets().empty());
  EXPECT_EQ(q.error(), 8);  // Paper End
  q.receive(zelo::Data{0x00, 0x1B, 'X', 'Y', 'Z'});
  // The job sent to the empty roll is not among these: it sets the printer's error without
  // counting as a protocol error.
  EXPECT_EQ(q.protocolErrors().size(), 3u);  // the size, the stray byte, the unknown message
}

TEST(MitsuPrinter, TheModelsAreAttachedByName) {
  usb::EmulatedBackend bus;
  // The devices come back in the order they are named, which the indexes below rely on.
  auto attached = emulators::attachModels(bus, "CP-D80DW, CP-D70DW, CP-D90DW");
  ASSERT_EQ(attached.size(), 3u);
  EXPECT_EQ(attached[2]->identity().idProduct, 0x3B60);
  EXPECT_EQ(attached[0]->identity().idVendor, 0x06D3);
  EXPECT_EQ(attached[0]->identity().idProduct, 0x3B36);
  EXPECT_EQ(attached[1]->identity().idProduct, 0x3B30);
  EXPECT_TRUE(std::dynamic_pointer_cast<emulators::EmulatedMitsuPrinter>(attached[0]));
}

namespace {
// The 512-byte block shared by the memory check "GD3" and the print setting "SP0", which differ
// only in their letters here. The size is in bytes 6 to 9, high bytes first, and byte 13 is the
// number of copies. A print setting without 0x33 in byte 5 is refused.
zelo::Data block(const char* letters, uint16_t w, uint16_t h) {
  zelo::Data b(512, 0);
  b[0] = 0x1B, b[1] = letters[0], b[2] = letters[1], b[3] = letters[2], b[5] = 0x33;
  b[6] = uint8_t(w >> 8), b[7] = uint8_t(w), b[8] = uint8_t(h >> 8), b[9] = uint8_t(h), b[13] = 2;
  return b;
}
// Unlike job(), this header has the size in bytes 10 to 13 and says nothing of copies: those come
// from the print setting sent before it.
zelo::Data d90Header(uint16_t w, uint16_t h) {
  zelo::Data d(512, 0);
  d[0] = 0x1B, d[1] = 'Z', d[2] = 'T', d[3] = 1, d[5] = 9;
  d[10] = uint8_t(w >> 8), d[11] = uint8_t(w), d[12] = uint8_t(h >> 8), d[13] = uint8_t(h);
  return d;
}
}  // namespace

TEST(MitsuD90Printer, EveryRequestIsAnsweredAndAJobNeedsItsPrintSetting) {
  emu::MitsuD90Printer p("D90");
  p.setMedia(2);
  p.setMechanicalStatus(0x5026);
  p.setRemainingPrints(0x1234);
  const zelo::Data query{0x1B, 'G', 'D', '0', 0, 0, 0x0A, 0x1E, 0x0C, 0x0E, 0x13, 0x0D, 0x17, 0x1F, 0x16, 0x2A, 0x29};
  p.receive(query);
  auto status = p.takeReply();
  ASSERT_TRUE(status);
  ASSERT_EQ(status->size(), 59u) << "its fields and no more";
  EXPECT_EQ((*status)[37] << 8 | (*status)[38], 0x5026);
  EXPECT_EQ((*status)[52], 2);
  EXPECT_EQ((*status)[57] << 8 | (*status)[58], 0x1234);
  // Padded when told, up to 192 bytes.
  EXPECT_FALSE(p.setStatusReplyLength(58));
  EXPECT_FALSE(p.setStatusReplyLength(193));
  ASSERT_TRUE(p.setStatusReplyLength(192));
  p.receive(query);
  auto padded = p.takeReply();
  ASSERT_TRUE(padded);
  // Padding is added only after the fields, 192 - 59 = 133 zeros, so the offsets of the fields do
  // not move.
  EXPECT_EQ(zelo::Data(padded->begin(), padded->begin() + 59), *status);
  EXPECT_EQ(zelo::Data(padded->begin() + 59, padded->end()), zelo::Data(192 - 59, 0));
  const zelo::Data jobID{0x1B, 'G', 'D', '0', 0, 0, 0x01, 0x28};
  p.receive(jobID);
  // Asked twice before a reply is taken: replies queue up, and a second must not overwrite the
  // first.
  p.receive(jobID);
  EXPECT_EQ(p.takeReply(), (zelo::Data{0xE4, 'G', 'D', '0', 0, 1}));
  EXPECT_EQ(p.takeReply(), (zelo::Data{0xE4, 'G', 'D', '0', 0, 1}));  // the second request is answered too
  p.receive(block("GD3", 1852, 2428));  // 6x8 on a 6x4 roll
  EXPECT_EQ(p.takeReply(), (zelo::Data{0xE4, 'G', 'D', '3', 0, 1}));

  zelo::Data page = d90Header(1852, 1226);
  // A page here is three bytes per pixel without padding: 1852 * 1226 * 3 = 6811656 bytes. The
  // fill value 7 is looked for again in the printed sheet.
  page.resize(512 + 1852 * 1226 * 3, 7);
  p.receive(page);  // no print setting before it
  EXPECT_TRUE(p.sheets().empty());
  p.receive(block("SP0", 1852, 1226));
  EXPECT_EQ(p.takeReply(), (zelo::Data{0xE4, 'G', 'D', '0', 0, 1}));
  p.receive(page);
  ASSERT_EQ(p.sheets().size(), 1u);
  EXPECT_EQ(p.sheets()[0]->copies, 2);
  EXPECT_EQ(p.sheets()[0]->rgb()[0], 7);
  // The one error is the page sent without a print setting. The memory check that was answered
  // with a refusal adds none.
  EXPECT_EQ(p.protocolErrors().size(), 1u);
}

// More copies than a roll whose count the printer knows has left: its memory check refuses them, and
// a print setting sent anyway prints nothing. One copy, a count not known, or enough prints go on.
TEST(MitsuD90Printer, RefusesMoreCopiesThanThePrintsLeft) {
  // The number left is a real limit only when known: 3 left stops 4 copies but not 3, while 0xFFFF
  // lets 200 through.
  struct Case {
    uint16_t left;
    uint8_t copies;
    bool prints;
  } cases[] = {{3, 10, false}, {3, 4, false}, {3, 3, true}, {0xFFFF, 200, true}, {1, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(zelo::Format("%u copies, %u left", unsigned(c.copies), unsigned(c.left)));
    emu::MitsuD90Printer p;
    p.setRemainingPrints(c.left);
    zelo::Data check = block("GD3", 1852, 2428);
    check[13] = c.copies;
    p.receive(check, true);
    EXPECT_EQ(p.takeReply(), (zelo::Data{0xE4, 'G', 'D', '3', 0, uint8_t(c.prints ? 0 : 1)}));
    zelo::Data setting = block("SP0", 1852, 2428);
    setting[13] = c.copies;
    // Sent even when the check has just refused the same number, to show that the print setting is
    // judged for itself.
    p.receive(setting, true);
    (void)p.takeReply();
    p.receive(d90Header(1852, 2428), true);
    p.receive(zelo::Data(size_t{1852} * 2428 * 3, 0), true);
    EXPECT_EQ(p.sheets().size(), c.prints ? 1u : 0u);
    EXPECT_EQ(p.protocolErrors().empty(), c.prints);
    // A printed job takes off its copies, 3 - 3 = 0. A refused job takes nothing, and the unknown
    // count 0xFFFF stays as it is.
    EXPECT_EQ(p.remainingPrints(), c.prints && c.left != 0xFFFF ? c.left - c.copies : c.left);
  }
}

TEST(MitsuD90Printer, PanoramaSectionsMustHaveTheirRows) {
  emu::MitsuD90Printer p;
  // Memory check for section n of a panorama of S sections, marked by 0xFF in byte 10. Bytes 62
  // and 63 hold 0x097C = 2428, the rows of a section that is not the last. Bytes 64 and 65 hold
  // the rows of the last: 2404 of two sections, 2380 of three.
  auto section = [](uint8_t n, uint8_t S, uint16_t rows) {
    zelo::Data b = block("GD3", 1852, rows);
    b[10] = 0xFF, b[60] = S, b[61] = n;
    b[62] = 0x09, b[63] = 0x7C;
    const uint16_t last = S == 3 ? 2380 : 2404;
    b[64] = uint8_t(last >> 8), b[65] = uint8_t(last), b[68] = 0x02, b[69] = 0x58;
    return b;
  };
  // The refused pair are a second of two with the rows that belong to a last of three, and a
  // section 3 of only 2. One printer takes all the checks, and 3 of 3 passes straight after 2 of
  // 2: the memory check does not ask for sections in order, as printing does.
  const struct {
    uint8_t n, S;
    uint16_t rows;
    uint8_t refused;
  } cases[] = {{1, 2, 2428, 0}, {2, 2, 2404, 0}, {3, 3, 2380, 0}, {2, 3, 2428, 0}, {2, 2, 2380, 1}, {3, 2, 2404, 1}};
  for (const auto& c : cases) {
    p.receive(section(c.n, c.S, c.rows));
    EXPECT_EQ(p.takeReply(), (zelo::Data{0xE4, 'G', 'D', '3', 0, c.refused})) << int(c.n) << "/" << int(c.S);
  }
}

// What the printers refuse, each written from the printers' description: a job the printer would not
// print is read away, kept as a protocol error and prints no sheet; the printer answers the next
// message at once. The first case of each table is the valid job itself.
TEST(MitsuPrinter, RefusesWhatThePrinterWouldRefuse) {
  const uint16_t w = 1864, h = 1228;
  struct Case {
    const char* name;
    // Spoils one thing in an otherwise valid job, by editing the check, the header or the printer
    // itself. Where the overcoat changes, both messages are edited so that they still agree.
    // Setting m[7] to 0xCD makes the checked height 0x04CD = 1229 against the header's 1228.
    std::function<void(emu::MitsuPrinter&, zelo::Data& check, zelo::Data& header)> change;
  } cases[] = {
      {"valid", [](emu::MitsuPrinter&, zelo::Data&, zelo::Data&) {}},
      {"quality 4 with glossy", [](emu::MitsuPrinter&, zelo::Data& m, zelo::Data& j) { j[41] = 0, m[8] = 0; }},
      {"quality 7", [](emu::MitsuPrinter&, zelo::Data&, zelo::Data& j) { j[22] = 7; }},
      {"overcoat 1", [](emu::MitsuPrinter&, zelo::Data&, zelo::Data& j) { j[41] = 1; }},
      {"overcoat 0xFF", [](emu::MitsuPrinter&, zelo::Data&, zelo::Data& j) { j[41] = 0xFF; }},
      {"layout of two 6 x 4 on a 6 x 4", [](emu::MitsuPrinter&, zelo::Data&, zelo::Data& j) { j[48] = 1; }},
      {"layout 0 on a 6 x 4", [](emu::MitsuPrinter&, zelo::Data&, zelo::Data& j) { j[48] = 0; }},
      {"junk in a free header byte", [](emu::MitsuPrinter&, zelo::Data&, zelo::Data& j) { j[200] = 1; }},
      {"job to a sleeping printer", [](emu::MitsuPrinter& p, zelo::Data&, zelo::Data&) { p.setSleeping(true); }},
      {"size other than the memory check's", [](emu::MitsuPrinter&, zelo::Data& m, zelo::Data&) { m[7] = 0xCD; }},
      {"memory check byte 9", [](emu::MitsuPrinter&, zelo::Data& m, zelo::Data&) { m[9] = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu::MitsuPrinter p(emu::MitsuModel::CPD80DW);
    zelo::Data check = memoryCheck(w, h, 2), header = job(w, h, 0x80, 0);
    c.change(p, check, header);
    p.receive(check, true);
    (void)p.takeReply();
    p.receive(header, true);
    // The data follows even a refused header, as a host would send it. If the printer did not read
    // it away, the status query below would go unanswered.
    p.receive(zelo::Data(planes(w, h), 0), true);
    const bool valid = std::string(c.name) == "valid";
    EXPECT_EQ(p.sheets().size(), valid ? 1u : 0u);
    // The streamed text is evaluated only when the assertion fails, and for the valid case that
    // means there is a first error to show.
    EXPECT_EQ(p.protocolErrors().empty(), valid) << (valid ? p.protocolErrors()[0] : "");
    p.receive(zelo::Data{0x1B, 'V', '2', '1'}, true);
    EXPECT_TRUE(p.takeReply()) << "the status query after the job is answered";
  }
}

TEST(MitsuPrinter, PlanesOfTheWrongLengthAreRefusedAtOnce) {
  const uint32_t w = 1864, h = 1228;
  // Two plausible mistakes: planes padded to 256 instead of 512, 13734144 bytes and so 768 short,
  // and three bytes per pixel instead of six, 6866976 bytes.
  for (size_t bytes : {3 * ((size_t{w} * h * 2 + 255) / 256 * 256), size_t{w} * h * 3}) {
    SCOPED_TRACE(bytes);
    ASSERT_LT(bytes, planes(w, h));
    emu::MitsuPrinter p(emu::MitsuModel::CPD80DW);
    p.receive(job(w, h, 0x80, 0), true);
    // Ending the transfer here has to settle the matter: a printer still waiting for the rest
    // would swallow the query that follows.
    p.receive(zelo::Data(bytes, 0), true);
    p.receive(zelo::Data{0x1B, 'V', '2', '1'}, true);
    EXPECT_EQ(p.protocolErrors().size(), 1u);
    auto r = p.takeReply();
    ASSERT_TRUE(r) << "the status query was eaten as print data";
    EXPECT_EQ((*r)[131], 7);
    EXPECT_TRUE(p.sheets().empty());
  }
}

namespace {
// A panorama section's print setting (S P 0) as the description gives it.
zelo::Data sectionSetting(uint8_t n, uint8_t S) {
  const uint16_t last = S == 3 ? 2380 : 2404, rows = n < S ? 2428 : last;
  zelo::Data b = block("SP0", 1852, rows);
  b[13] = 0, b[10] = 0xFF, b[49] = 2, b[58] = 1, b[60] = S, b[61] = n, b[62] = 0x09, b[63] = 0x7C;
  b[64] = uint8_t(last >> 8), b[65] = uint8_t(last), b[68] = 0x02, b[69] = 0x58, b[71] = 0x0C, b[73] = 0x06;
  return b;
}
// Sends a print setting, the header and the data its size needs; true when it printed a sheet.
bool sendJob(emu::MitsuD90Printer& p, const zelo::Data& setting, zelo::Data header = {}) {
  const uint16_t w = uint16_t(setting[6] << 8 | setting[7]), h = uint16_t(setting[8] << 8 | setting[9]);
  const size_t before = p.sheets().size();
  p.receive(setting, true);
  (void)p.takeReply();
  if (header.empty()) header = d90Header(w, h);
  p.receive(header, true);
  const size_t bytes = setting[10] == 0xFF ? planes(w, h) : size_t{w} * h * 3;
  p.receive(zelo::Data(bytes, 0), true);
  return p.sheets().size() > before;
}
}  // namespace

TEST(MitsuD90Printer, RefusesWhatThePrinterWouldRefuse) {
  const zelo::Data page = block("SP0", 1852, 1226);
  struct Case {
    const char* name;
    // Each case must return false and leave a protocol error behind. The printer is a new one for
    // every case, so whatever state a case needs it builds itself.
    std::function<bool(emu::MitsuD90Printer&)> send;  // whether the last job printed
  } cases[] = {
      {"block byte 5", [&](emu::MitsuD90Printer& p) { auto b = page; b[5] = 0; return sendJob(p, b); }},
      {"block byte 4", [&](emu::MitsuD90Printer& p) { auto b = page; b[4] = 1; return sendJob(p, b); }},
      {"header byte 5", [&](emu::MitsuD90Printer& p) { auto h = d90Header(1852, 1226); h[5] = 0; return sendJob(p, page, h); }},
      {"junk in a free header byte",
       [&](emu::MitsuD90Printer& p) { auto h = d90Header(1852, 1226); h[300] = 7; return sendJob(p, page, h); }},
      {"copies 0", [&](emu::MitsuD90Printer& p) { auto b = page; b[13] = 0; return sendJob(p, b); }},
      {"overcoat 1", [&](emu::MitsuD90Printer& p) { auto b = page; b[48] = 1; return sendJob(p, b); }},
      {"a job to a sleeping printer", [&](emu::MitsuD90Printer& p) { p.setSleeping(true); return sendJob(p, page); }},
      {"a second print setting replacing the first",
       [&](emu::MitsuD90Printer& p) {
         auto first = page;
         first[13] = 1;
         p.receive(first, true);
         (void)p.takeReply();
         sendJob(p, page);
         // True only if a sheet came out with copies other than the first setting's 1. The
         // expected false therefore means that the second setting, with 2 copies, did not take
         // over.
         return p.sheets().size() == 1 && p.sheets()[0]->copies != 1;  // the second's copies
       }},
      {"sections out of order", [](emu::MitsuD90Printer& p) { sendJob(p, sectionSetting(1, 3)); return sendJob(p, sectionSetting(3, 3)); }},
      {"a lone last section", [](emu::MitsuD90Printer& p) { return sendJob(p, sectionSetting(2, 2)); }},
      {"sections of two panoramas",
       [](emu::MitsuD90Printer& p) { sendJob(p, sectionSetting(1, 2)); return sendJob(p, sectionSetting(2, 3)); }},
      {"a section repeated",
       [](emu::MitsuD90Printer& p) {
         sendJob(p, sectionSetting(1, 3));
         sendJob(p, sectionSetting(2, 3));
         // Section 2 has just printed, so section 3 is due and another 2 is refused.
         return sendJob(p, sectionSetting(2, 3));
       }},
      {"a section with copies", [](emu::MitsuD90Printer& p) { auto b = sectionSetting(1, 2); b[13] = 1; return sendJob(p, b); }},
      {"the next section after one that jammed",
       [](emu::MitsuD90Printer& p) {
         p.failSheet(1, 32);
         // Returning true here fails the case: the sheet that jams must not count as printed.
         if (sendJob(p, sectionSetting(1, 2))) return true;
         p.setError(0);  // cleared: the printer holds no section 1 to go on from
         return sendJob(p, sectionSetting(2, 2));
       }},
  };
  {
    // The valid ones: a page, both panoramas whole, and a panorama begun again after one broken off.
    emu::MitsuD90Printer p;
    EXPECT_TRUE(sendJob(p, page));
    // One printer takes 1 and 2 of two, then 1 to 3 of three: a finished panorama leaves the way
    // clear for the next.
    for (uint8_t S : {2, 3})
      for (uint8_t n = 1; n <= S; ++n) EXPECT_TRUE(sendJob(p, sectionSetting(n, S))) << int(n) << " of " << int(S);
    EXPECT_TRUE(sendJob(p, sectionSetting(1, 3)));
    EXPECT_TRUE(sendJob(p, sectionSetting(1, 2)));
    EXPECT_TRUE(sendJob(p, sectionSetting(2, 2)));
    EXPECT_TRUE(p.protocolErrors().empty()) << p.protocolErrors()[0];
    // Printed, a job leaves nothing of its data behind.
    EXPECT_LT(p.heldBytes(), 64u << 10);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu::MitsuD90Printer p;
    EXPECT_FALSE(c.send(p));
    EXPECT_FALSE(p.protocolErrors().empty());
    // A short request with a known answer, sent to show that nothing of the refused job is still
    // waiting to be read.
    p.receive(zelo::Data{0x1B, 'G', 'D', '0', 0, 0, 0x01, 0x28}, true);
    EXPECT_TRUE(p.takeReply()) << "the next message is answered";
  }
  // Data of the wrong length: refused at once, the next message answered.
  emu::MitsuD90Printer p;
  p.receive(page, true);
  (void)p.takeReply();
  p.receive(d90Header(1852, 1226), true);
  // Two pixels short of the full page, 6811650 bytes instead of 6811656.
  p.receive(zelo::Data(1852 * 1226 * 3 - 6, 0), true);
  p.receive(zelo::Data{0x1B, 'G', 'D', '0', 0, 0, 0x0A, 0x1E, 0x0C, 0x0E, 0x13, 0x0D, 0x17, 0x1F, 0x16, 0x2A, 0x29}, true);
  auto status = p.takeReply();
  ASSERT_TRUE(status) << "the status query was eaten as print data";
  EXPECT_EQ((*status)[40], 7);
  EXPECT_LT(p.heldBytes(), 64u << 10) << "a refused job's data is let go";
}

// unplug-at= names a Mitsubishi message as the printer's log names it ("data" for a job's data): the
// printer leaves the bus as that transfer arrives, and takes nothing of it.
TEST(MitsuPrinter, UnplugAtLeavesTheBusAsTheNamedMessageArrives) {
  const zelo::Data d90Status{0x1B, 'G', 'D', '0', 0, 0, 0x0A, 0x1E, 0x0C, 0x0E, 0x13, 0x0D, 0x17, 0x1F, 0x16, 0x2A, 0x29};
  const zelo::Data jobID{0x1B, 'G', 'D', '0', 0, 0, 0x01, 0x28};
  zelo::Data d90Data(size_t{1852} * 1226 * 3, 0x1B);  // data that begins like a message is still data
  const std::vector<zelo::Data> d90Job = {d90Status, block("GD3", 1852, 1226), jobID, block("SP0", 1852, 1226),
                                          d90Header(1852, 1226), d90Data, d90Status};
  const std::vector<std::string> d90Names = {"GD0 status", "GD3", "GD0 job", "SP0", "ZT", "data", "GD0 status"};
  // Made without data, so that header and data travel as two transfers and each can be the one the
  // printer leaves at.
  zelo::Data d80Header = job(1864, 1228, 0x80, 0);
  const std::vector<zelo::Data> d80Job = {zelo::Data{0x1B, 'V', '2', '1'}, memoryCheck(1864, 1228), d80Header,
                                          zelo::Data(planes(1864, 1228), 0), zelo::Data{0x1B, 'E', 'W', 'U'}};
  const std::vector<std::string> d80Names = {"V21", "V3", "ZT", "data", "EWU"};
  struct Case {
    const char* models;  // as ZELO_USB_EMULATE names them
    // References to the lists above, which spares copying megabytes of planes into each case.
    const std::vector<zelo::Data>& transfers;
    const std::vector<std::string>& names;
    // An index into transfers: "SP0" is number 3. "GD0 job" is number 2 and not 0, because the
    // status query has the same letters but a different name.
    size_t leavesAt;  // the transfer that takes it off the bus; names.size() for none
  } cases[] = {
      {"CP-D90DW", d90Job, d90Names, d90Names.size()},     {"CP-D90DW:unplug-at=SP0", d90Job, d90Names, 3},
      {"CP-D90DW:unplug-at=data", d90Job, d90Names, 5},   {"CP-D90DW:unplug-at=GD0 job", d90Job, d90Names, 2},
      {"CP-D80DW:unplug-at=ZT", d80Job, d80Names, 2},     {"CP-D70DW:unplug-at=data", d80Job, d80Names, 3},
      {"CP-D80DW", d80Job, d80Names, d80Names.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.models);
    auto bus = std::make_shared<usb::EmulatedBackend>();
    auto attached = emulators::attachModels(*bus, c.models);
    ASSERT_EQ(attached.size(), 1u);
    auto& device = *attached[0];
    for (size_t i = 0; i < c.transfers.size() && device.isAttached(); ++i)
      device.hostWrite(c.transfers[i].data(), static_cast<uint32_t>(c.transfers[i].size()));
    const auto names = device.commandNames();
    // The log includes the message at which the printer left: leaving at 3 logs 4 names. With no
    // unplugging the sum would be one too many, so it is capped at the full list.
    const size_t logged = std::min(c.leavesAt + 1, c.names.size());
    EXPECT_EQ(names, std::vector<std::string>(c.names.begin(), c.names.begin() + logged));
    EXPECT_EQ(device.isAttached(), c.leavesAt == c.names.size());
    // The engine never took the transfer the printer left at.
    std::vector<std::string> taken;
    if (auto d90 = std::dynamic_pointer_cast<emulators::EmulatedMitsuD90Printer>(attached[0])) taken = d90->mitsu().receivedMessages();
    else taken = std::dynamic_pointer_cast<emulators::EmulatedMitsuPrinter>(attached[0])->mitsu().receivedMessages();
    // One fewer than logged when the printer left: for leavesAt 3 the log has four names, but the
    // engine took only transfers 0 to 2.
    EXPECT_EQ(taken.size(), std::min(c.leavesAt, c.names.size())) << (taken.empty() ? "" : taken.back());
  }
}

// A sheet that fails while it prints (a jam, a roll end): its data is taken and the status right after
// it still tells of no error; the next one does, the sheet is not made, and the section due is still
// that one. jam-while-printing=N is that jam for the Nth sheet from the start.
TEST(MitsuD90Printer, ASheetFailingWhileItPrintsShowsAtTheSecondStatusAfterIt) {
  const zelo::Data query{0x1B, 'G', 'D', '0', 0, 0, 0x0A, 0x1E, 0x0C, 0x0E, 0x13, 0x0D, 0x17, 0x1F, 0x16, 0x2A, 0x29};
  // Section n of three, with 2428 rows as sections 1 and 2 have. Bytes 64 and 65 give the last
  // section's rows, 0x094C = 2380.
  auto section = [](const char* letters, uint8_t n) {
    zelo::Data b = block(letters, 1852, 2428);
    b[13] = 0, b[10] = 0xFF, b[49] = 2, b[58] = 1, b[60] = 3, b[61] = n;
    b[62] = 0x09, b[63] = 0x7C, b[64] = 0x09, b[65] = 0x4C, b[68] = 0x02, b[69] = 0x58, b[71] = 0x0C, b[73] = 6;
    return b;
  };
  zelo::Data data(3 * ((size_t{1852} * 2428 * 2 + 511) / 512 * 512), 0);
  usb::EmulatedBackend bus;
  // Each option belongs to the printer it follows, so only the first one jams. With 0 no sheet
  // does, which makes the second the control.
  auto attached = emulators::attachModels(bus, "CP-D90DW:jam-while-printing=1, CP-D90DW:jam-while-printing=0");
  ASSERT_EQ(attached.size(), 2u);
  struct Case {
    emu::MitsuD90Printer& p;
    uint8_t error;
  } cases[] = {{std::dynamic_pointer_cast<emulators::EmulatedMitsuD90Printer>(attached[0])->mitsu(), 32},
               {std::dynamic_pointer_cast<emulators::EmulatedMitsuD90Printer>(attached[1])->mitsu(), 0}};
  emu::MitsuD90Printer rollEnd;
  rollEnd.failSheetWhilePrinting(1, 8);
  // Copying a Case copies its reference, so p is the very printer attached or made above, and it
  // can be changed although the list's elements are const.
  for (auto& [p, error] : {cases[0], cases[1], Case{rollEnd, 8}}) {
    SCOPED_TRACE(int(error));
    p.receive(section("SP0", 1));
    p.takeReply();
    p.receive(d90Header(1852, 2428));
    p.receive(data);
    p.receive(query);
    EXPECT_EQ((*p.takeReply())[40], 0) << "the status right after the data";
    p.receive(query);
    auto next = p.takeReply();
    EXPECT_EQ((*next)[40], error);
    EXPECT_EQ(p.sheets().size(), error ? 0u : 1u);
    // Error 8 is the roll's end, so it has to bring the remaining count down to 0 as well.
    if (error == 8) {
      EXPECT_EQ((*next)[57] << 8 | (*next)[58], 0) << "the roll is empty";
    }
    // With the error cleared, only the order of sections can refuse the next setting: section 2 is
    // an error if the first sheet failed, and in turn if it printed.
    p.setError(0);
    p.receive(section("SP0", 2));  // the section due is still the first
    EXPECT_EQ(p.protocolErrors().size(), error ? 1u : 0u);
  }
}
