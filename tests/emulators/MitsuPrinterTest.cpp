// The emulated Mitsubishi printers on their own, fed bytes built here from the printer's description:
// the status layout, the memory check, a job becoming a sheet, and what they refuse.
#include <gtest/gtest.h>

#include "emulators/EmulatedPrinter.h"
#include "emulators/mitsubishi/EmulatedMitsuPrinter.h"
#include "emulators/mitsubishi/MitsuPrinter.h"

namespace {

zelo::Data memoryCheck(uint16_t w, uint16_t h, uint8_t overcoat = 0) {
  return {0x1B, 'V', '3', 0, uint8_t(w >> 8), uint8_t(w), uint8_t(h >> 8), uint8_t(h), overcoat, 0};
}

zelo::Data job(uint16_t w, uint16_t h, uint8_t layout, size_t dataBytes) {
  zelo::Data d(512 + dataBytes, 0);
  d[0] = 0x1B, d[1] = 'Z', d[2] = 'T', d[3] = 1;
  d[5] = 9;  // job 9
  d[16] = uint8_t(w >> 8), d[17] = uint8_t(w), d[18] = uint8_t(h >> 8), d[19] = uint8_t(h);
  d[22] = 4, d[32] = 1, d[41] = 2, d[48] = layout;
  return d;
}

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
  EXPECT_EQ((*r)[62], 'L');
  EXPECT_EQ((*r)[131], 10);
  EXPECT_EQ((*r)[145], 5);
  EXPECT_EQ((*r)[148] << 8 | (*r)[149], 300);
  EXPECT_EQ((*r)[150] << 8 | (*r)[151], 0xFFFF);
  p.receive(zelo::Data{0x1B, 'E', 'W', 'U'});
  EXPECT_FALSE(p.takeReply());  // no reply to the wake-up
}

TEST(MitsuPrinter, MemoryCheckRefusesSizesTheModelCannotPrintOnTheMedia) {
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
  for (size_t at = 0; at < j.size(); at += 100000) p.receive(j.data() + at, std::min<size_t>(100000, j.size() - at));
  ASSERT_EQ(p.sheets().size(), 1u);
  const auto& s = *p.sheets()[0];
  EXPECT_EQ(s.jobID, 9);
  EXPECT_EQ(s.width, 1864u);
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
  q.setError(0);
  q.setRemainingPrints(0);
  q.receive(job(1864, 1228, 0x80, planes(1864, 1228)));
  EXPECT_TRUE(q.sheets().empty());
  EXPECT_EQ(q.error(), 8);  // Paper End
  q.receive(zelo::Data{0x00, 0x1B, 'X', 'Y', 'Z'});
  EXPECT_EQ(q.protocolErrors().size(), 3u);  // the size, the stray byte, the unknown message
}

TEST(MitsuPrinter, TheModelsAreAttachedByName) {
  usb::EmulatedBackend bus;
  auto attached = emulators::attachModels(bus, "CP-D80DW, CP-D70DW");
  ASSERT_EQ(attached.size(), 2u);
  EXPECT_EQ(attached[0]->identity().idVendor, 0x06D3);
  EXPECT_EQ(attached[0]->identity().idProduct, 0x3B36);
  EXPECT_EQ(attached[1]->identity().idProduct, 0x3B30);
  EXPECT_TRUE(std::dynamic_pointer_cast<emulators::EmulatedMitsuPrinter>(attached[0]));
}
