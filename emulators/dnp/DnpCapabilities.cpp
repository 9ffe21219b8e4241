/*
 * Answers yes-or-no and lookup questions about what the emulated printers accept, from one
 * constant table and a few switches, with no state and no locking. Sheet size, media and model are
 * separate questions: a layout may fit the roll and still be refused by the model, so a caller
 * that needs both has to ask both. dnpFirmwareNumber turns the firmware text into the number that
 * the checks with a minimum firmware compare against. A code without an entry gives nullopt, false
 * or 0.
 */
#include "emulators/dnp/DnpCapabilities.h"
#include "platform/base/Numbers.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <initializer_list>

namespace emu {

namespace {

struct Sheet {
  std::int32_t code;
  std::uint32_t width, height;
};

// Searched by code from front to back, so the gaps in the numbering (23, 36, 42) are simply
// unknown codes. Two codes may share a size, as 14 and 17 do at 2448 x 3102, so a size does not
// lead back to one code.
constexpr Sheet kSheets[] = {
    {1, 1548, 1088},  {2, 1844, 1240},  {3, 1548, 2138},  {4, 1844, 2436},  {5, 1844, 2740},  {6, 2448, 3036},
    {7, 2448, 3636},  {8, 2448, 1236},  {9, 2448, 1536},  {10, 2448, 1836}, {11, 2448, 2436}, {12, 1844, 2498},
    {13, 2448, 2502}, {14, 2448, 3102}, {15, 2448, 3702}, {16, 2448, 2802}, {17, 2448, 3102}, {18, 2448, 3402},
    {19, 2448, 3702}, {20, 2448, 3768}, {21, 2448, 3544}, {22, 1548, 2176}, {25, 2448, 3186}, {26, 2448, 3186},
    {27, 1844, 1836}, {28, 2448, 3702}, {29, 1548, 1540}, {30, 1844, 1386}, {31, 1844, 2802}, {32, 2448, 2136},
    {33, 2448, 2736}, {34, 2528, 1784}, {35, 2528, 3102}, {37, 2528, 1536}, {38, 2528, 1836}, {39, 2528, 2436},
    {40, 2528, 3036}, {41, 2528, 3544}, {43, 2528, 3102}, {47, 1266, 1236}, {48, 1266, 1836}, {49, 1266, 2436},
    {50, 1408, 1386}, {51, 1408, 1836}, {52, 1408, 2436}, {91, 1844, 2436}, {93, 1548, 2138},
};

bool among(std::int32_t v, std::initializer_list<std::int32_t> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool inRange(std::int32_t v, std::int32_t from, std::int32_t to) { return v >= from && v <= to; }

}  // namespace

std::optional<DnpSheetSize> dnpPrinterSheet(std::int32_t multicut) {
  for (const auto& s : kSheets)
    if (s.code == multicut) return DnpSheetSize{s.width, s.height};
  return std::nullopt;
}

// Each roll has its own list. Roll 51 takes every layout of roll 50 and adds longer or further
// ones such as 7 and 15; a roll without a case takes none.
bool dnpMediaAllowsMulticut(std::int32_t media, std::int32_t multicut) {
  switch (media) {
    case 15: return among(multicut, {47, 48});
    case 16: return among(multicut, {50, 51, 52});
    case 20: return multicut == 1;
    case 21: return among(multicut, {1, 3, 22, 29, 93});
    case 30: return multicut == 2;
    case 31: return among(multicut, {2, 4, 12, 27, 30, 91});
    case 40: return among(multicut, {2, 4, 5, 12, 27, 30, 31, 91});
    case 50: return among(multicut, {6, 8, 9, 10, 11, 13, 14, 16, 17, 32, 33});
    case 51: return among(multicut, {6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 25, 26, 28, 32, 33});
    case 60: return among(multicut, {34, 35, 37, 38, 39, 40, 41, 43});
    default: return false;
  }
}

// Each default has to stay in the same roll's list in dnpMediaAllowsMulticut, as 5 does for roll
// 40. The 0 for an unknown roll is no code in kSheets.
std::int32_t dnpMediaDefaultMulticut(std::int32_t media) {
  switch (media) {
    case 15: return 48;
    case 16: return 52;
    case 20: return 1;
    case 21: return 3;
    case 30: return 2;
    case 31: return 4;
    case 40: return 5;
    case 50: return 6;
    case 51: return 7;
    case 60: return 41;
    default: return 0;
  }
}

// For "DS620 1.30 " the trailing blank is passed over, the last blank before the end is at 5, and
// the word taken is "1.30".
double dnpFirmwareNumber(const std::string& firmware) {
  const size_t end = firmware.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return 0;
  const size_t blank = firmware.find_last_of(" \t", end);
  const size_t from = blank == std::string::npos ? 0 : blank + 1;
  const std::string word = firmware.substr(from, end + 1 - from);
  // A last word such as "v1.30" gives 0, which is below every minimum firmware in the checks that
  // follow.
  if (word.empty() || !(std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '.')) return 0;
  return zelo::parseReal(word.c_str());
}

bool dnpModelTakesMulticut(DnpModel model, double fw, std::int32_t m) {
  // Code 12 is left out between the two ranges. DS80, DS80DX and DS820 all build on this set.
  const bool ds80 = inRange(m, 6, 11) || inRange(m, 13, 21);
  switch (model) {
    case DnpModel::DS40:
      // Codes with a minimum firmware are settled before the plain list, so firmware 1.4 refuses
      // 22 here whatever the list holds.
      if (m == 22) return fw >= 1.5;
      if (m == 27) return fw >= 1.61;
      return among(m, {1, 2, 3, 4, 5, 12});
    case DnpModel::DS80: return ds80;
    case DnpModel::DS80DX: return ds80 || among(m, {25, 26, 28});
    case DnpModel::RX1:
      if (m == 22) return fw >= 1.2;
      if (m == 27 || m == 29) return fw >= 2.06;
      return among(m, {1, 2, 3, 4, 12});
    case DnpModel::DS620:
      if (among(m, {5, 30, 31})) return fw >= 1.1;
      return among(m, {1, 2, 3, 4, 12, 22, 27, 29, 91, 93});
    case DnpModel::DS820: return ds80 || inRange(m, 32, 35) || inRange(m, 37, 41) || m == 43;
    case DnpModel::QW410: return inRange(m, 47, 52);
  }
  return false;
}

bool dnpModelTakesOvercoat(DnpModel model, double fw, std::int32_t overcoat) {
  if (overcoat == 0 || overcoat == 1) return true;
  const bool ds620 = model == DnpModel::DS620, ds820 = model == DnpModel::DS820;
  // A DS620 at 1.2 takes 21, 101 and 121 but not yet 22 and 122, which need 1.3.
  if (among(overcoat, {21, 101, 121})) return ds820 || (ds620 && fw >= 1.2);
  if (among(overcoat, {22, 122})) return ds820 || (ds620 && fw >= 1.3);
  return false;
}

bool dnpModelTakesPrintSpeed(DnpModel model, std::int32_t speed) {
  // Only the models with a choice of print speed have the command; they take their qualities.
  if (model == DnpModel::DS820) return among(speed, {0, 10, 20, 30});
  if (model == DnpModel::QW410) return among(speed, {0, 30});
  return false;
}

// 1000 passes for every model and firmware; 120 depends on the model, and DS80 and DS80DX refuse
// it through the default case.
bool dnpModelTakesCutMode(DnpModel model, double fw, std::int32_t cutMode) {
  if (cutMode == 1000) return true;
  if (cutMode != 120) return false;
  switch (model) {
    case DnpModel::DS40: return fw >= 1.4;
    case DnpModel::RX1: return fw >= 1.1;
    case DnpModel::DS620:
    case DnpModel::DS820:
    case DnpModel::QW410: return true;
    default: return false;
  }
}

bool dnpModelTakesDecurl(DnpModel model, const std::string& payload) {
  // The length test also keeps out an empty payload, for which std::all_of alone would be true.
  return model == DnpModel::QW410 && payload.size() == 12 &&
         std::all_of(payload.begin(), payload.end(), [](char c) { return c == '0' || c == '1'; });
}

bool dnpModelPrints600Dpi(DnpModel model) { return model != DnpModel::QW410; }

}  // namespace emu
