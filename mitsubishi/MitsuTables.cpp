/*
 * Turns the numbers that stand for products, media, layouts, states and errors into layout sets,
 * names and texts, by exact match in a switch or a constant table. A code without an entry gets a
 * fallback, which is an empty result, nullopt, a catch-all code or an "unknown" text, depending on
 * the function. Product and media limit the layouts independently, so a layout has to be in both
 * sets to suit a given printer and its media. The layout tables must agree: each media's default
 * layout is in that media's own set.
 */
#include "mitsubishi/MitsuTables.h"

#include <utility>

#include "core/WENDRO_PrintPage.h"
#include "platform/base/Format.h"

namespace mitsu {

// The CP-D80DW set lacks 16, 1024 and 2048, so it shares nothing with media 1, whose set is just
// 16.
IndexSet multicutModesForProduct(uint16_t product) {
  static const IndexSet cpd70{16, 32, 64, 5, 128, 1, 256, 512, 1024, 2048};
  switch (product) {
    case kProductCPD70DW: return cpd70;
    case kProductCPD80DW: return {32, 64, 5, 128, 1, 256, 512};
    case kProductCPD90DW: {
      // Works on a copy, since cpd70 is shared by all calls and must stay without the two added
      // codes.
      IndexSet s = cpd70;
      s.insert({4232, 6036});
      return s;
    }
    default: return {};
  }
}

std::string modelNameForProduct(uint16_t product) {
  switch (product) {
    case kProductCPD70DW: return kModelCPD70DW;
    case kProductCPD80DW: return kModelCPD80DW;
    case kProductCPD90DW: return kModelCPD90DW;
    default: return "";
  }
}

std::vector<uint16_t> productsTakingOldCode(uint64_t code) {
  if (code == WENDRO_PrinterModelAny) return {kProductCPD70DW, kProductCPD80DW, kProductCPD90DW};
  if (code == kOldCodeCPD70DW || code == kOldCodeCPD80DW) return {kProductCPD70DW, kProductCPD80DW};
  if (code == kOldCodeCPD90DW) return {kProductCPD90DW};
  return {};
}

// The whole 16-bit code is compared, so 0x80 and 0x8000 need separate entries although both read
// "Initializing".
std::optional<std::string> stringForStateCode(uint16_t code) {
  static const std::pair<uint16_t, const char*> kStates[] = {
      {0x00, "Idle"},
      {0x20, "Printing"},
      {0x30, "Loading Media"},
      {0x50, "Cutting"},
      {0x80, "Initializing"},
      {0x5010, "Initializing"},
      {0x5021, "Initializing Yellow"},
      {0x5022, "Printing Yellow"},
      {0x5023, "Initializing Magenta"},
      {0x5024, "Printing Magenta"},
      {0x5025, "Initializing Cyan"},
      {0x5026, "Printing Cyan"},
      {0x5027, "Initializing Overcoat"},
      {0x5028, "Printing Overcoat"},
      {0x502F, "Ejecting Print"},
      {0x5030, "Rewinding Ink Ribbon"},
      {0x5038, "Return to Standby"},
      {0x8000, "Initializing"},
      {0x8010, "Feeding for Cut"},
      {0x8015, "Initializing Ribbon"},
      {0x8020, "Printer starting up"},
  };
  for (const auto& [c, text] : kStates)
    if (c == code) return std::string(text);
  return std::nullopt;
}

}  // namespace mitsu

std::string mitsu1_nameForMediaCode(uint8_t mediaCode) {
  switch (mediaCode) {
    case 1: return "5 x 3.5";
    case 2: return "6 x 4";
    case 4: return "5 x 7";
    case 5: return "6 x 9";
    case 15: return "6 x 8";
    default: return "unknown media";
  }
}

// Several media can allow one layout, but this picks a single one: 16 gives media 1 although media
// 4 allows it too. Codes 1, 5, 256 and 512 reach the default 15, as does an unlisted code.
uint8_t mitsu_mediaCodeForMultiCut(uint64_t multicut) {
  switch (multicut) {
    case 16: return 1;
    case 32:
    case 64: return 4;
    case 128: return 2;
    case 1024:
    case 2048: return 5;
    default: return 15;
  }
}

// Mapping the default back with mitsu_mediaCodeForMultiCut returns the same media for 1, 2, 4, 5
// and 15: media 5 gives 2048, which gives 5. Any other code gets 512, which maps to 15.
uint64_t mitsu_defaultMulticutForMedia(uint8_t mediaCode) {
  switch (mediaCode) {
    case 1: return 16;
    case 2: return 128;
    case 4: return 64;
    case 5: return 2048;
    default: return 512;
  }
}

// 0 and 255 get the full set of media 15 here, though mitsu1_nameForMediaCode calls them unknown.
// A code such as 3 gives nullopt, not an empty set.
std::optional<mitsu::IndexSet> mitsu_multicutModesForMedia(uint8_t mediaCode) {
  switch (mediaCode) {
    case 0:
    case 15:
    case 255: return mitsu::IndexSet{5, 128, 1, 256, 512, 4232, 6036};
    case 1: return mitsu::IndexSet{16};
    case 2: return mitsu::IndexSet{128, 5};
    case 4: return mitsu::IndexSet{16, 32, 64};
    case 5: return mitsu::IndexSet{5, 128, 1, 256, 512, 1024, 2048};
    default: return std::nullopt;
  }
}

std::string mitsu1_stringForErrorCode(uint8_t code) {
  static const std::pair<uint8_t, const char*> kErrors[] = {
      {0, "Idle"},
      {1, "Scrap Box Missing"},
      {2, "Ribbon Missing"},
      {3, "Paper Missing"},
      {4, "Paper/Ribbon Missing"},
      {5, "Ribbon End"},
      {6, "Ribbon Error"},
      {7, "ImageData/Media MisMatch"},
      {8, "Paper End"},
      {9, "Ribbon End"},
      {10, "Cover Open"},
      {11, "Cover Open During Printing"},
      {12, "Lost Power During Printing"},
      {13, "Ribbon Mark Not Detected"},
      {14, "Ribbon Skipped (1)"},
      {15, "Ribbon Skipped (2)"},
      {16, "Ribbon Stuck to Paper"},
      {32, "Paper Jam (110)"},
      {33, "Paper Jam (111)"},
      {34, "Paper Jam (115)"},
      {35, "Paper Jam (120)"},
      {37, "Paper Jam (210)"},
      {38, "Paper Jam (310)"},
      {39, "Paper Jam (311)"},
      {40, "Paper Jam (315)"},
      {41, "Paper Jam (320)"},
      {48, "Mechanical Error (200)"},
      {49, "Mechanical Error (210)"},
      {50, "Mechanical Error (213)"},
      {51, "Mechanical Error (400)"},
      {52, "Mechanical Error (410)"},
      {54, "Mechanical Error (425)"},
      {55, "Mechanical Error (205)"},
      {58, "RFID Read Error"},
      {59, "FLASH Read Error"},
      {60, "EEPROM Read Error"},
      {61, "Preheat Timeout Error"},
      {62, "MDA State Error"},
      {63, "Power Fan Locked Error"},
  };
  for (const auto& [c, text] : kErrors)
    if (c == code) return text;
  // The number is hexadecimal while the table is written in decimal: code 36, a gap in the table,
  // reads "Unknown Error: 24".
  return zelo::Format("Unknown Error: %x", static_cast<unsigned>(code));
}
