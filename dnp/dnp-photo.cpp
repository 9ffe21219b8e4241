/*
 * Holds the fixed tables for the printers and the functions that read them: command codes become
 * framed bytes, status answers become text, and media, paper and layout codes are turned into one
 * another, into pixel sizes or into print rectangles. A media answer is normalised to a
 * two-character code, which selects a media row, whose layout codes then select sizes and paper
 * names. The tables never change once built, so the functions share no mutable state and need no
 * call order. A failed table lookup gives a neutral value such as 0, an empty string or "missing";
 * refused frames give nullopt and a log entry.
 */
#include "dnp/dnp-photo.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/base/Format.h"
#include "platform/base/Unicode.h"
#include "support/Logger.h"

using zelo::Format;

namespace dnp {

std::string Size::description() const {
  return "{" + zelo::describe(width) + ", " + zelo::describe(height) + "}";
}

std::string Rect::description() const {
  return "{{" + zelo::describe(x) + ", " + zelo::describe(y) + "}, {" + zelo::describe(width) + ", " +
         zelo::describe(height) + "}}";
}

}  // namespace dnp

// Compares characters directly instead of calling isspace, so the locale has no effect and a
// negative char is no problem.
bool dnp_isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

namespace {

constexpr const char* kUnit = "dnp-photo";


// The leading decimal integer of a text, as the platform reads a number out of a string: leading
// white space, an optional sign, digits; clamped to the type's range. Nothing when there are no digits.
std::optional<std::int64_t> leadingInteger(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && dnp_isBlank(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // A sign must be followed at once by a digit: "-5" is a number, while "- 5" and "abc" give
  // nothing.
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t v = 0;  // magnitude, at most kLimit + 1
  bool clamped = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    auto digit = static_cast<std::uint64_t>(s[i] - '0');
    // Tests before multiplying whether v * 10 + digit would exceed kLimit + 1. With v =
    // 922337203685477580 the digit 8 still fits and reaches kLimit + 1, but 9 does not. The flag
    // has to stick: v is left unchanged on overflow, so a following 0 would pass the test and be
    // appended.
    if (clamped || v > (kLimit + 1 - digit) / 10) {
      clamped = true;
      continue;
    }
    v = v * 10 + digit;
  }
  // Negation is done unsigned, so the magnitude kLimit + 1 becomes the minimum without signed
  // overflow.
  if (negative)
    return clamped ? std::numeric_limits<std::int64_t>::min() : static_cast<std::int64_t>(0 - v);
  // kLimit + 1 is a valid magnitude only for a negative number; here it clamps to the maximum.
  return (clamped || v > kLimit) ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(v);
}

// Text without a number counts as 0, and values outside 32 bits stop at the nearest limit:
// "3000000000" gives 2147483647.
std::int32_t leadingInt32(std::string_view s) {
  std::int64_t v = leadingInteger(s).value_or(0);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Set members are unsigned and may lie beyond any code; they must not wrap onto one.
template <class F>
auto lookupIndex(std::uint64_t index, F lookup) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  // A plain cast would turn 4294967298 into 2, a real layout code. -1 has no row in the tables, so
  // the lookup takes its unknown path.
  return lookup(index > kMax ? std::int32_t{-1} : static_cast<std::int32_t>(index));
}

// Gives one entry per member in the set's iteration order. Unknown codes are not dropped but keep
// their place with whatever the lookup returns, so the result has as many entries as the set.
template <class F>
std::vector<std::string> namesForSet(const dnp::IndexSet& set, F name) {
  std::vector<std::string> out;
  out.reserve(set.size());
  for (std::uint64_t code : set) out.push_back(lookupIndex(code, name));
  return out;
}

// ---- commands

enum class Payload { None, Exactly, Any };

// One row of the command table. The rule says how dnp_printerCommandData treats the payload:
// Exactly refuses any other size, None only logs an unexpected payload, and Any applies just the
// general size limit.
struct Command {
  const char* category;  // padded to 6; null: no command
  const char* name;
  Payload rule;
  // Read only under Payload::Exactly; the helpers set 0 for the other rules.
  size_t size;
};

constexpr Command none(const char* category, const char* name) { return {category, name, Payload::None, 0}; }
constexpr Command exactly(const char* category, const char* name, size_t n) {
  return {category, name, Payload::Exactly, n};
}
constexpr Command any(const char* category, const char* name) { return {category, name, Payload::Any, 0}; }
// Fills the gaps in the numbering and stands in for codes past the end. The null category is what
// marks it, so callers test that and not the name, which may be empty for a real command.
constexpr Command kNoCommand{nullptr, nullptr, Payload::None, 0};

// The position in the array is the command code, so rows cannot be reordered or removed; an unused
// code needs a kNoCommand row to keep later ones in place. Category and name together may take at
// most 22 bytes, and "INFO  MEDIA_CLASS_RFID" uses them all.
constexpr std::array<Command, 59> kCommands = {{
    none("STATUS", ""),                       // 0
    none("INFO  ", "FVER"),                   // 1
    none("INFO  ", "SERIAL_NUMBER"),          // 2
    none("INFO  ", "SENSOR"),                 // 3
    none("INFO  ", "MEDIA"),                  // 4
    none("INFO  ", "MEDIA_CLASS_RFID"),       // 5
    kNoCommand,                               // 6
    kNoCommand,                               // 7
    none("INFO  ", "FREE_PBUFFER"),           // 8
    none("INFO  ", "MQTY"),                   // 9
    none("INFO  ", "RQTY"),                   // 10
    kNoCommand,                               // 11
    kNoCommand,                               // 12
    none("INFO  ", "MQTY_DEFAULT"),           // 13
    none("INFO  ", "MEDIA_OFFSET"),           // 14
    none("INFO  ", "UNIT_FVER"),              // 15
    none("INFO  ", "UNIT_STATUS"),            // 16
    none("INFO  ", "UNIT_CUT_PAPER"),         // 17
    none("MNT_RD", "COUNTER_DUPLEX"),         // 18
    none("CNTRL ", "DUPLEX_CANCEL"),          // 19
    exactly("CNTRL ", "DECURL", 12),          // 20
    none("INFO  ", "PANORAMA_PRINT"),         // 21
    exactly("CNTRL ", "CONT_PANORAMA", 8),    // 22
    exactly("CNTRL ", "QTY", 8),              // 23
    exactly("IMAGE ", "MULTICUT", 8),         // 24
    exactly("CNTRL ", "OVERCOAT", 8),         // 25
    any("IMAGE ", "YPLANE"),                  // 26
    any("IMAGE ", "MPLANE"),                  // 27
    any("IMAGE ", "CPLANE"),                  // 28
    exactly("CNTRL ", "CUTTER", 8),           // 29
    any("CNTRL ", "FULL_CUTTER_SET"),         // 30
    exactly("CNTRL ", "PRINTSPEED", 8),       // 31
    none("CNTRL ", "START"),                  // 32
    exactly("CNTRL ", "BUFFCNTRL", 8),        // 33
    none("TBL_CL", ""),                       // 34
    any("TBL_WT", "CTRLD_UPDATE_CW"),         // 35
    none("TBL_RD", "Version"),                // 36
    any("TBL_WT", "Version"),                 // 37
    none("MNT_RD", "CTRLD_CHKSUM"),           // 38
    any("TBL_RD", "CWD300_Version"),          // 39
    any("TBL_RD", "CWD600_Version"),          // 40
    any("TBL_RD", "CWD610_Version"),          // 41
    any("TBL_RD", "CWD620_Version"),          // 42
    any("TBL_RD", "CWD300_Checksum"),         // 43
    any("TBL_RD", "CWD600_Checksum"),         // 44
    any("TBL_RD", "CWD610_Checksum"),         // 45
    any("TBL_RD", "CWD620_Checksum"),         // 46
    none("MNT_RD", "COUNTER_LIFE"),           // 47
    none("MNT_RD", "COUNTER_A"),              // 48
    none("MNT_RD", "COUNTER_B"),              // 49
    exactly("MNT_WT", "COUNTER_CLEAR", 4),    // 50
    none("MNT_RD", "COUNTER_P"),              // 51
    exactly("MNT_WT", "COUNTERP_SET", 8),     // 52
    none("MNT_RD", "COUNTER_MATTE"),          // 53
    none("MNT_RD", "COUNTER_M"),              // 54
    none("FW_UPD", "FLASH_REWRITE"),          // 55
    any("FW_UPD", "FLASH_PROGRAM"),           // 56
    exactly("MNT_WT", "USB_ISERI_SET", 4),    // 57
    none("MNT_RD", "USB_ISERI_SET"),          // 58
}};

// The bound is checked on the full 64-bit code, so a huge value cannot be narrowed onto a real
// row.
const Command& commandFor(std::uint64_t code) {
  return code < kCommands.size() ? kCommands[code] : kNoCommand;
}

// Frame layout: two lead bytes, command text in bytes 2 to 23, payload length as decimal text in
// 24 to 31, payload from byte 32. The length field ends exactly where the payload starts, so these
// constants must change together.
constexpr size_t kHeaderSize = 32;
constexpr size_t kLengthOffset = 24;
constexpr size_t kLengthDigits = 8;
constexpr size_t kMaxPayload = 99999999;  // what 8 digits can state

// ---- status

struct StatusText {
  std::int64_t number;
  const char* text;
};

// The rows for 0, 1 and 900 must stay: the dnp_waitCodes functions build strings straight from
// their text, and a null pointer there would be undefined behaviour.
constexpr StatusText kStatusTexts[] = {
    {0, "Idle"},
    {1, "Printing"},
    {500, "Head cool down cycle"},
    {510, "Motor cool down cycle"},
    {900, "Sleeping (standby mode)"},
    {1000, "Cover Open"},
    {1010, "Scrap Box Missing"},
    {1100, "Paper End"},
    {1200, "Ribbon End"},
    {1300, "Paper Jam"},
    {1400, "Ribbon Error"},
    {1500, "Wrong Paper"},
    {1600, "Bad Data"},
    {2000, "Head Voltage Error"},
    {2010, "USB Power Supply Voltage Error"},
    {2100, "Head Position Error"},
    {2200, "Power supply Error"},
    {2300, "Cutter Error"},
    {2400, "Pinch Roller Error"},
    {2500, "Head Temp High Error"},
    {2600, "Media Temp Error"},
    {2610, "Motor Temp Error"},
    {2700, "Ribbon Tension Error"},
    {2800, "RFID Module Error"},
    {3000, "System Fail Error"},
};

const char* textForStatusNumber(std::int64_t number) {
  for (const auto& s : kStatusTexts)
    if (s.number == number) return s.text;
  return nullptr;
}

// ---- multicut and media tables

struct Multicut {
  // One print layout, with its size in pixels at normal resolution. High resolution doubles the
  // height only, which the callers do.
  std::int32_t code;
  const char* paperName;
  int width;
  int height;
  // A single media code, even where several media accept the layout: layout 2 names media 30, but
  // the media table lists it under 31 and 40 as well.
  std::int32_t media;
};

// Layouts made of several prints carry the size of the whole sheet, gaps included. Code 12 is two
// 1240 prints with a gap of 18, so 2 * 1240 + 18 = 2498.
constexpr Multicut kMulticuts[] = {
    {1, "5 x 3.5", 1548, 1088, 20},
    {2, "6 x 4", 1844, 1240, 30},
    {3, "5 x 7", 1548, 2138, 21},
    {4, "6 x 8", 1844, 2436, 31},
    {5, "6 x 9", 1844, 2740, 40},
    {6, "8 x 10", 2448, 3036, 50},
    {7, "8 x 12", 2448, 3636, 51},
    {8, "8 x 4", 2448, 1236, 50},
    {9, "8 x 5", 2448, 1536, 50},
    {10, "8 x 6", 2448, 1836, 50},
    {11, "8 x 8", 2448, 2436, 50},
    {12, "6 x 4 (x2)", 1844, 2498, 31},
    {13, "8 x 4 (x2)", 2448, 2502, 50},
    {14, "8 x 5 (x2)", 2448, 3102, 50},
    {15, "8 x 6 (x2)", 2448, 3702, 51},
    {16, "(8 x 5) + (8 x 4)", 2448, 2802, 50},
    {17, "(8 x 6) + (8 x 4)", 2448, 3102, 50},
    {18, "(8 x 6) + (8 x 5)", 2448, 3402, 51},
    {19, "(8 x 8) + (8 x 4)", 2448, 3702, 51},
    {20, "8 x 4 (x3)", 2448, 3768, 51},
    {21, "8 x A4Length", 2448, 3544, 51},
    {22, "5 x 3.5 (x2)", 1548, 2176, 21},
    {25, "8 x 10.5", 2448, 3186, 51},
    {26, "8 x 10.75", 2448, 3186, 51},
    {27, "6 x 6", 1844, 1836, 31},
    {28, "8 x 4 (x3)", 2448, 3702, 51},
    {29, "5 x 5", 1548, 1540, 21},
    {30, "6 x 4.5", 1844, 1386, 40},
    {31, "6 x 4.5 (x2)", 1844, 2802, 40},
    {32, "8 x 7", 2448, 2136, 50},
    {33, "8 x 9", 2448, 2736, 50},
    {34, "A4 x 5", 2528, 1784, 60},
    {35, "A5 x 2", 2528, 3102, 60},
    {37, "A4 x 5", 2528, 1536, 60},
    {38, "A4 x 6", 2528, 1836, 60},
    {39, "A4 x 8", 2528, 2436, 60},
    {40, "A4 x 10", 2528, 3036, 60},
    {41, "A4", 2528, 3544, 60},
    {43, "A4 x 5 (x2)", 2528, 3102, 60},
    {47, "4 x 4", 1266, 1236, 15},
    {48, "4 x 6", 1266, 1836, 15},
    {49, "4 x 8", 1266, 2436, 15},
    {50, "4.5 x 4.5", 1408, 1386, 16},
    {51, "4.5 x 6", 1408, 1836, 16},
    {52, "4.5 x 8", 1408, 2436, 16},
    // the strips the composite layouts are built from; no name, no media
    {64, "", 1844, 609, 0},
    {65, "", 1548, 598, 0},
    {66, "6 x 2 (x2)", 1844, 1240, 30},
    {68, "6 x 2 (x4)", 1844, 2436, 31},
    {91, "(6 x 6) + (6 x 2)", 1844, 2436, 31},
    {93, "(5 x 5) + (5 x 2)", 1548, 2138, 21},
    {95, "(5 x 5) + (3 x 3)x2 + (5 x 1)", 1844, 2436, 31},
    {96, "(3 x 2.5) x 5 + (extras)", 1844, 2436, 31},
};
// The array takes its length from its rows, so this catches a row lost or added by accident;
// change the count along with the table.
static_assert(std::size(kMulticuts) == 53);

// Searches instead of indexing because the codes have gaps, such as 23, 24 and 36.
const Multicut* multicutFor(std::int32_t code) {
  for (const auto& m : kMulticuts)
    if (m.code == code) return &m;
  return nullptr;
}

struct Media {
  std::int32_t code;
  const char* name;
  dnp::IndexSet multicuts;
  // Also a member of multicuts in each row below; keep it so, or the default would be a layout the
  // media does not list.
  std::int32_t defaultMulticut;
};

const std::vector<Media>& mediaTable() {
  // Built on the first call and kept until the program ends, so the pointers mediaFor hands out
  // stay valid.
  static const std::vector<Media> table = {
      {15, "4x6", {47, 48}, 48},
      {16, "4.5x8", {50, 51, 52}, 52},
      {20, "5x3.5", {1}, 1},
      {21, "5x7", {1, 3, 22, 29, 93}, 3},
      {30, "6x4", {2, 66}, 2},
      {31, "6x8", {2, 4, 12, 27, 30, 66, 68, 91, 95, 96}, 4},
      {40, "6x9", {2, 4, 5, 12, 27, 30, 31, 91}, 5},
      {50, "8x10", {6, 8, 9, 10, 11, 13, 14, 16, 17, 32, 33}, 6},
      {51, "8x12", {6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 25, 26, 28, 32, 33}, 7},
      {60, "A4", {34, 35, 37, 38, 39, 40, 41, 43}, 41},
  };
  return table;
}

const Media* mediaFor(std::int32_t code) {
  for (const auto& m : mediaTable())
    if (m.code == code) return &m;
  return nullptr;
}

struct NamedPaper {
  const char* name;
  // Orientation counts: "6x4" gives 2, while "4x6" gives 48, a layout for other media.
  std::int32_t multicut;
};

// Compared in this order.
constexpr NamedPaper kNamedPapers[] = {
    {"6x8", 4},   {"8x10", 6},  {"8x12", 7},  {"6x4", 2},    {"6x9", 5},     {"6x4.5", 30},  {"5x3.5", 1},
    {"5x7", 3},   {"6x6", 27},  {"5x5", 29},  {"8x4", 8},    {"8x5", 9},     {"8x6", 10},    {"8x8", 11},
    {"4x6", 48},  {"4x4", 47},  {"4x8", 49},  {"4.5x8", 52}, {"4.5x6", 51},  {"4.5x4.5", 50},
};

struct ModelMedia {
  const char* model;
  dnp::IndexSet media;
};

const std::vector<ModelMedia>& modelMediaTable() {
  // The names are matched exactly by dnp_mediaForModel and are the same seven that
  // dnp_supportedPrinterModels returns, so a new model needs an entry in both.
  static const std::vector<ModelMedia> table = {
      {"DNP DS40", {30, 31, 40}},  {"DNP DS620", {30, 31, 40}},   {"DNP RX1", {20, 21, 30, 31}},
      {"DNP QW410", {15, 16}},     {"DNP DS820", {50, 51, 60}},   {"DNP DS80", {50, 51}},
      {"DNP DP-DS80D", {50, 51}},
  };
  return table;
}

// One class of sheet widths: the first code whose height limit the height does not exceed.
struct HeightLimit {
  std::int64_t height;
  std::int32_t multicut;          // when the parts are unequal
  // Differs from multicut only where two layouts share a height. At 3102 equal parts mean 14, two
  // 8 x 5 prints, and unequal parts mean 17, an 8 x 6 with an 8 x 4; at 3702 the pair is 15 and
  // 19.
  std::int32_t equalPartsMulticut;
};

struct WidthClass {
  std::int64_t width;
  std::vector<HeightLimit> heights;
};

const std::vector<WidthClass>& widthClasses() {
  // Widths, and the heights within each width, must stay in ascending order, because
  // dnp_multicutForWidthHeight takes the first limit that fits.
  static const std::vector<WidthClass> classes = {
      {1266, {{1236, 47, 47}, {1836, 48, 48}, {2436, 49, 49}}},
      {1408, {{1386, 50, 50}, {1836, 51, 51}, {2436, 52, 52}}},
      {1548, {{1088, 1, 1}, {1540, 29, 29}, {2138, 3, 3}, {2176, 22, 22}}},
      {1844, {{1240, 2, 2}, {1386, 30, 30}, {1836, 27, 27}, {2436, 4, 4}, {2498, 12, 12}, {2740, 5, 5},
              {2802, 31, 31}}},
      {2448, {{1236, 8, 8},   {1536, 9, 9},   {1836, 10, 10}, {2136, 32, 32}, {2436, 11, 11},
              {2502, 13, 13}, {2736, 33, 33}, {2802, 16, 16}, {3036, 6, 6},   {3102, 17, 14},
              {3186, 25, 25}, {3402, 18, 18}, {3544, 21, 21}, {3636, 7, 7},   {3702, 19, 15},
              {3768, 20, 20}}},
      {2528, {{1536, 37, 37}, {1784, 34, 34}, {1836, 38, 38}, {2436, 39, 39}, {3036, 40, 40}, {3544, 41, 41}}},
  };
  return classes;
}

// ---- frames

struct Composite {
  std::int32_t multicut;
  std::vector<std::int32_t> components;  // bottom to top
  // Pixels between neighbouring prints at normal resolution; a negative gap makes them overlap.
  double gap;
};

const std::vector<Composite>& compositeLayouts() {
  // Layouts 95 and 96 are absent because their prints also stand side by side, which a single
  // stack cannot express; they have functions of their own. Any other code not listed here is
  // treated as one print.
  static const std::vector<Composite> layouts = {
      {12, {2, 2}, 18},           {13, {8, 8}, 30},           {14, {9, 9}, 30},
      {15, {10, 10}, 30},         {16, {8, 9}, 30},           {17, {8, 10}, 30},
      {18, {9, 10}, 30},          {19, {8, 11}, 30},          {20, {8, 8, 8}, 30},
      {22, {1, 1}, 0},            {28, {8, 8, 8}, -2},        {31, {30, 30}, 30},
      {35, {34, 34}, 30},         {43, {37, 37}, 30},         {66, {64, 64}, 18},
      {68, {64, 64, 64, 64}, 0},  {91, {64, 27}, 30},         {93, {65, 29}, 30},
  };
  return layouts;
}

// Only y and height change, since high resolution adds rows and leaves the columns alone. The list
// is taken by value, so the caller's copy is not touched.
std::vector<dnp::Rect> scaledFrames(std::vector<dnp::Rect> frames, bool hiRes) {
  if (hiRes)
    for (auto& f : frames) {
      f.y *= 2;
      f.height *= 2;
    }
  return frames;
}

}  // namespace

// ---- command frames

std::optional<std::string> dnp_stringForCommandCode(std::uint64_t code) {
  // The category's padding is part of the text: code 1 gives "INFO  FVER" with two spaces, and
  // code 0 has an empty name and gives just "STATUS".
  const Command& c = commandFor(code);
  if (!c.category) return std::nullopt;
  return std::string(c.category) + c.name;
}

void safeCopyCStringToBufferAtOffset(const char* text, std::uint8_t* buffer, std::size_t bufferSize,
                                     std::size_t offset) {
  if (!text || !buffer || bufferSize == 0) {
    Logger::setError(Format("Internal error 2 L%d", 12));
    return;
  }
  size_t length = strlen(text);
  // The offset is tested first so that the subtraction cannot wrap. Eight digits at offset 24 of a
  // 32-byte buffer fit exactly. On failure nothing is written.
  if (offset > bufferSize || length > bufferSize - offset) {
    Logger::setError(Format("Internal error 1 L%d", 8));
    return;
  }
  // Copies without the terminating zero, so the bytes after the text keep their values.
  memcpy(buffer + offset, text, length);
}

// Builds the complete frame for one command: checks the payload against the command's rule, blanks
// the header, then writes the command text, the length and the payload. Wrong exact sizes and
// oversized payloads return nullopt.
std::optional<zelo::Data> dnp_printerCommandData(std::uint64_t code, const zelo::Data& payload) {
  const Command& c = commandFor(code);
  if (c.rule == Payload::Exactly && payload.size() != c.size) {
    Logger::setError(Format("ERROR: incorrect payload size for command code:%ld (%s:L%d)", code, kUnit, __LINE__));
    return std::nullopt;
  }
  // Only logged; the frame is still built and carries the payload.
  if (c.rule == Payload::None && !payload.empty())
    Logger::setError(Format("ERROR: unrecognized payload size for command code:%ld (%s:L%d)", code, kUnit, __LINE__));
  // A longer payload would push a ninth digit over its own first byte and misstate its length.
  if (payload.size() > kMaxPayload) {
    Logger::setError(Format("ERROR: payload too large for command code:%ld (%s:L%d)", code, kUnit, __LINE__));
    return std::nullopt;
  }

  zelo::Data frame(kHeaderSize + payload.size(), 0);
  // Unused header bytes must be spaces, not zeros. Without a payload the length field stays blank
  // too, rather than reading "00000000".
  std::fill_n(frame.begin(), kHeaderSize, ' ');
  frame[0] = 0x1B;
  frame[1] = 0x50;
  std::optional<std::string> text = dnp_stringForCommandCode(code);
  // The text may fill bytes 2 to 23 only; one byte more would run into the length field.
  bool ascii = text && text->size() <= kLengthOffset - 2 &&
               std::all_of(text->begin(), text->end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  if (ascii)
    std::copy(text->begin(), text->end(), frame.begin() + 2);
  else
    Logger::setError(Format("Internal error 3 L%d", 2175));
  if (!payload.empty()) {
    char digits[24];  // room for any size_t; larger payloads were refused above
    // A payload of 12 bytes is stated as "00000012".
    snprintf(digits, sizeof digits, "%08zu", payload.size());
    // The size passed is the end of the length field, not of the frame, so the copy cannot reach
    // the payload area.
    safeCopyCStringToBufferAtOffset(digits, frame.data(), kLengthOffset + kLengthDigits, kLengthOffset);
    std::copy(payload.begin(), payload.end(), frame.begin() + kHeaderSize);
  }
  return frame;
}

// ---- status

std::optional<std::int64_t> dnp_leadingInteger(std::string_view text) { return leadingInteger(text); }

std::string dnp_stringForStatus(const std::optional<std::string>& answer) {
  // Tested before parsing, since the answer starts with a letter and would yield no number.
  if (answer && *answer == "FU00001") return "Firmware Update Mode";
  std::optional<std::int64_t> number = answer ? leadingInteger(*answer) : std::nullopt;
  // Leading zeros do no harm: "01000" parses to 1000 and gives "Cover Open". An unlisted number
  // falls through and is reported with the raw answer attached.
  if (number)
    if (const char* text = textForStatusNumber(*number)) return text;
  return kDnpUnknownStatusText + answer.value_or("");
}

// Returns the same texts dnp_stringForStatus produces, so the two can be compared. Standby counts
// as ready here but not in dnp_waitCodesAcceptableForReceiving.
std::vector<std::string> dnp_waitCodesAcceptableForQueueing() {
  return {textForStatusNumber(0), textForStatusNumber(1), textForStatusNumber(900)};
}

std::vector<std::string> dnp_waitCodesAcceptableForReceiving() {
  return {textForStatusNumber(0), textForStatusNumber(1)};
}

// ---- multicut layouts and media

dnp::Size dnp_pixelsForMulticut(std::int32_t multicut) {
  const Multicut* m = multicutFor(multicut);
  return m ? dnp::Size{static_cast<double>(m->width), static_cast<double>(m->height)} : dnp::Size{};
}

// Layout 2 is 1844 x 1240 and becomes 1844 x 2480.
dnp::Size dnp_pixelsForMulticutHiRes(std::int32_t multicut) {
  dnp::Size s = dnp_pixelsForMulticut(multicut);
  s.height *= 2;
  return s;
}

// Empty for an unknown code and also for 64 and 65, which exist but have no name, so an empty
// result does not prove the code is unknown.
std::string dnp_paperNameForMulticut(std::int32_t multicut) {
  const Multicut* m = multicutFor(multicut);
  return m ? m->paperName : "";
}

std::int32_t dnp_mediaCodeForMultiCut(std::int32_t multicut) {
  const Multicut* m = multicutFor(multicut);
  return m ? m->media : 0;
}

std::string dnp_mediaNameForSize(std::int32_t mediaCode) {
  const Media* m = mediaFor(mediaCode);
  return m ? m->name : "missing";
}

std::string dnpNormalizedMediaType(const std::string& mediaType) {
  // Counted in UTF-16 units, as the printer's answer is measured elsewhere in the system.
  std::u16string s = zelo::utf8ToUtf16(mediaType);
  if (s.starts_with(u"MT")) s.erase(0, 2);
  // Keeps the two characters before the last one. "MT00310" loses its prefix to become "00310" and
  // yields "31", the 6x8 media. Text shorter than three units passes unchanged, so a bare "31"
  // works too.
  if (s.size() >= 3) s = s.substr(s.size() - 3, 2);
  return zelo::utf16ToUtf8(s);
}

// Text without a leading number gives 0, which has no media row, so the functions built on this
// return their "not found" values.
std::int32_t dnp_mediaCodeForType(const std::string& mediaType) {
  return leadingInt32(dnpNormalizedMediaType(mediaType));
}

std::string dnp_mediaNameForType(const std::string& mediaType) {
  return dnp_mediaNameForSize(dnp_mediaCodeForType(mediaType));
}

std::string dnp_mediaClassForCode(const std::string& mediaClass) {
  switch (leadingInt32(mediaClass)) {
    case 1: return "SD";
    case 2: return "PD";
    case 3: return "PP";
    default: return "unknown";
  }
}

dnp::IndexSet dnp_multicutModesForMedia(std::int32_t mediaCode) {
  const Media* m = mediaFor(mediaCode);
  return m ? m->multicuts : dnp::IndexSet{};
}

dnp::IndexSet dnp_multicutModesForMediaType(const std::string& mediaType) {
  return dnp_multicutModesForMedia(dnp_mediaCodeForType(mediaType));
}

std::int32_t dnp_defaultMulticutForMedia(const std::string& mediaType) {
  return dnp_defaultMulticutForMediaCode(dnp_mediaCodeForType(mediaType));
}

std::int32_t dnp_defaultMulticutForMediaCode(std::int32_t mediaCode) {
  const Media* m = mediaFor(mediaCode);
  return m ? m->defaultMulticut : 0;
}

std::int32_t dnp_multicutForNamedPaperSize(const std::string& paperName) {
  std::string_view name = paperName;
  // The prefix is optional: "dnp6x8" and "6x8" both give 4. The rest must match exactly, including
  // case.
  if (name.starts_with("dnp")) name.remove_prefix(3);
  for (const auto& p : kNamedPapers)
    if (name == p.name) return p.multicut;
  return 0;
}

std::int64_t dnp_mediaRemainingForMQTY(const std::string& answer) {
  std::string_view s = answer;
  // The prefix has to go first because the parser accepts only blanks and a sign before the
  // digits: "MQTY0400" gives 400. An answer without digits gives 0, the same as a reported zero.
  if (s.starts_with("MQTY")) s.remove_prefix(4);
  return leadingInteger(s).value_or(0);
}

std::string dnp_nameForQuality(std::int32_t quality) {
  switch (quality) {
    case 0: return "High Speed";
    case 10: return "High Quality";
    case 20: return "Low Speed";
    case 30: return "High Density";
    default: return "Unknown";
  }
}

std::string dnp_nameForOvercoat(std::int32_t overcoat) {
  switch (overcoat) {
    case 0: return "Glossy";
    case 1: return "Matte";
    case 21: return "Fine Matte";
    case 22: return "Luster";
    case 101: return "Partial Matte";
    case 121: return "Partial Fine Matte";
    case 122: return "Partial Luster";
    default: return "unknown";
  }
}

std::vector<std::string> dnp_printQualityNamesForValues(const dnp::IndexSet& qualities) {
  return namesForSet(qualities, [](std::int32_t q) -> std::string {
    std::string name = dnp_nameForQuality(q);
    // Depends on the exact fallback text of dnp_nameForQuality; change both together.
    return name == "Unknown" ? "" : name;
  });
}

std::vector<std::string> dnp_overcoatNamesForValues(const dnp::IndexSet& overcoats) {
  // Keeps its own list instead of calling dnp_nameForOvercoat: 15 and 31 are named only here, the
  // partial finishes 101, 121 and 122 only there, and unknown values give an empty string, not
  // "unknown".
  return namesForSet(overcoats, [](std::int32_t o) -> std::string {
    switch (o) {
      case 0: return "Glossy";
      case 1: return "Matte";
      case 15: return "Watermark";
      case 21: return "Fine Matte";
      case 22: return "Luster";
      case 31: return "Light Matte";
      default: return "";
    }
  });
}

std::vector<std::string> dnp_paperNamesForMulticutModes(const dnp::IndexSet& multicuts) {
  return namesForSet(multicuts, dnp_paperNameForMulticut);
}

std::vector<std::string> dnp_paperNamesForMedia(std::int32_t mediaCode) {
  return dnp_paperNamesForMulticutModes(dnp_multicutModesForMedia(mediaCode));
}

dnp::IndexSet dnp_mediaForModel(const std::string& model) {
  for (const auto& m : modelMediaTable())
    if (model == m.model) return m.media;
  return {};
}

std::vector<std::string> dnp_supportedPrinterModels() {
  return {"DNP DS40", "DNP DS80", "DNP DP-DS80D", "DNP DS620", "DNP DS820", "DNP QW410", "DNP RX1"};
}

// Joins the paper names of each media the model takes, without removing repeats: "6 x 4" appears
// three times for "DNP DS40", because media 30, 31 and 40 all list layout 2.
std::vector<std::string> dnp_paperNamesForModel(const std::string& model) {
  std::vector<std::string> names;
  for (std::uint64_t media : dnp_mediaForModel(model)) {
    auto more = lookupIndex(media, dnp_paperNamesForMedia);
    names.insert(names.end(), more.begin(), more.end());
  }
  return names;
}

// These names are spelled differently from the model names in modelMediaTable, so they cannot be
// used as keys for dnp_mediaForModel.
std::string dnp_printerNameForProductID(std::uint32_t productID) {
  switch (productID) {
    case 3: return "DS-40";
    case 4: return "DS-80";
    case 5: return "DS-RX1";
    case 8: return "DS-80DX";
    case 0x8B01: return "DS620";
    case 0x9001: return "DS820";
    case 0x9201: return "QW410";
    default: return "unknown model";
  }
}

// Picks the narrowest width class that holds the width, then the lowest height limit that holds
// the height. 1844 x 1241 passes the limit 1240 and lands on 1386, layout 30.
std::int32_t dnp_multicutForWidthHeight(std::int64_t width, std::int64_t height, bool equalParts) {
  for (const auto& c : widthClasses()) {
    if (width > c.width) continue;
    for (const auto& h : c.heights)
      if (height <= h.height) return equalParts ? h.equalPartsMulticut : h.multicut;
    // A height beyond the class ends the search without trying a wider one: 1844 x 2803 gives 0,
    // although the 2448 class goes up to 3768.
    return 0;
  }
  return 0;
}

// ---- frames

std::vector<dnp::Rect> framesForMuticutsAndGap(const std::vector<std::int32_t>& multicuts, bool hiRes,
                                               double gap) {
  // The gap is vertical, so it doubles together with the heights.
  if (hiRes) gap *= 2;
  std::vector<dnp::Rect> frames;
  frames.reserve(multicuts.size());
  double y = 0;
  for (std::int32_t code : multicuts) {
    dnp::Size s = hiRes ? dnp_pixelsForMulticutHiRes(code) : dnp_pixelsForMulticut(code);
    frames.push_back({0, y, s.width, s.height});
    // Each print starts above the previous one plus the gap. Layout 12 gives y = 0 and y = 1240 +
    // 18 = 1258, and its top edge, 2498, equals the sheet height in kMulticuts. In high resolution
    // the second starts at 2480 + 36 = 2516.
    y += s.height + gap;
  }
  return frames;
}

// Layout 95, as x, y, width and height at normal resolution. The three narrow prints together are
// as tall as the large one beside them: 501 + 501 + 502 = 1504, so both end at 2427. Neighbouring
// columns stand one pixel apart, as 26 + 1504 = 1530 and the next starts at 1531.
std::vector<dnp::Rect> framesForCustom1(bool hiRes) {
  return scaledFrames({{26, 923, 1504, 1504},
                       {26, 22, 900, 900},
                       {927, 22, 900, 900},
                       {1531, 923, 296, 501},
                       {1531, 1424, 296, 501},
                       {1531, 1925, 296, 502}},
                      hiRes);
}

// Layout 96: two columns, the left one 750 wide and the right one 1050. Each print starts one
// pixel after the one below it ends, such as 22 + 750 = 772 and then 773. The last entry in each
// column is a shorter strip.
std::vector<dnp::Rect> framesForCustom2(bool hiRes) {
  return scaledFrames({{26, 22, 750, 1050},
                       {26, 1073, 750, 1050},
                       {26, 2124, 750, 300},
                       {777, 22, 1050, 750},
                       {777, 773, 1050, 750},
                       {777, 1524, 1050, 750},
                       {777, 2275, 1050, 152}},
                      hiRes);
}

std::vector<dnp::Rect> dnp_framesForMulticut(std::int32_t multicut, bool hiRes) {
  // These two must be caught here: with no entry in compositeLayouts they would otherwise come out
  // as one print covering the whole sheet.
  if (multicut == 95) return framesForCustom1(hiRes);
  if (multicut == 96) return framesForCustom2(hiRes);
  for (const auto& c : compositeLayouts())
    if (c.multicut == multicut) return framesForMuticutsAndGap(c.components, hiRes, c.gap);
  // A plain layout is a stack of one, placed at the origin. A code without a kMulticuts row also
  // gives one frame here, not an empty list.
  return framesForMuticutsAndGap({multicut}, hiRes, 0);
}
