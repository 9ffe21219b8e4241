/*
 * Holds the fixed colour-table queries of each supported product and turns a printer's answer into
 * the text to store. The two plan functions choose a list by product ID and return a copy of it.
 * Each entry ties a command code and optional media payload to the record key its answer belongs
 * under, and dnp_colorTableTextForAnswer makes the value for that key.
 */
#include "dnp/DnpColorTables.h"

#include "dnp/DnpPolling.h"
#include "dnp/DnpProducts.h"

namespace {

constexpr const char* kSD = "0001";
constexpr const char* kPP = "0003";

// These four share the one-query plans; a product missing here and from the checks in the plan
// functions gets an empty plan.
bool isSingleTableModel(std::uint32_t p) {
  return p == dnp::kProductDS40 || p == dnp::kProductDS80 || p == dnp::kProductRX1 || p == dnp::kProductDS80DX;
}

const std::vector<DnpColorTableQuery> kSingleVersion = {
    {36, nullptr, WENDRO_PrinterColorTableVersion, "printer color table version: %@"},  // TBL_RD Version
};
// The checksum's key ends in 300 while the matching version key has no number, here and in the
// longer plans.
const std::vector<DnpColorTableQuery> kSingleChecksum = {
    {38, nullptr, WENDRO_PrinterColorTableChecksum300, "printer color table checksum: %@"},  // MNT_RD CTRLD_CHKSUM
};

// TBL_RD CWD610/600/300_Version and _Checksum, without payload.
const std::vector<DnpColorTableQuery> kDS620Version = {
    {41, nullptr, WENDRO_PrinterColorTableVersion610, "printer color table version 610: %@"},
    {40, nullptr, WENDRO_PrinterColorTableVersion600, "printer color table version 600: %@"},
    {39, nullptr, WENDRO_PrinterColorTableVersion, "printer color table version 300: %@"},
};
// Each code is the version code of the same table plus 4: 41 becomes 45 for 610, 39 becomes 43 for
// 300.
const std::vector<DnpColorTableQuery> kDS620Checksum = {
    {45, nullptr, WENDRO_PrinterColorTableChecksum610, "printer color table CHECKSUM 610: %@"},
    {44, nullptr, WENDRO_PrinterColorTableChecksum600, "printer color table CHECKSUM 600: %@"},
    {43, nullptr, WENDRO_PrinterColorTableChecksum300, "printer color table CHECKSUM 300: %@"},
};

// The four CWD tables for SD media, then again for PP media.
const std::vector<DnpColorTableQuery> kDS820Version = {
    {42, kSD, WENDRO_PrinterColorTableVersion620, "printer color table version 620: %@"},
    {41, kSD, WENDRO_PrinterColorTableVersion610, "printer color table version 610: %@"},
    {40, kSD, WENDRO_PrinterColorTableVersion600, "printer color table version 600: %@"},
    {39, kSD, WENDRO_PrinterColorTableVersion, "printer color table version 300: %@"},
    {42, kPP, WENDRO_PrinterColorTableVersion620HD, "printer color table version 620HD: %@"},
    {41, kPP, WENDRO_PrinterColorTableVersion610HD, "printer color table version 610HD: %@"},
    {40, kPP, WENDRO_PrinterColorTableVersion600HD, "printer color table version 600HD: %@"},
    {39, kPP, WENDRO_PrinterColorTableVersion300HD, "printer color table version 300HD: %@"},
};
// The same four codes appear twice and differ only in payload, so the keys must differ too: 46
// with "0001" belongs to colorTableChecksum620, 46 with "0003" to colorTableChecksum620HD. Under a
// shared key the second answer would replace the first.
const std::vector<DnpColorTableQuery> kDS820Checksum = {
    {46, kSD, WENDRO_PrinterColorTableChecksum620, "printer color table CHECKSUM 620: %@"},
    {45, kSD, WENDRO_PrinterColorTableChecksum610, "printer color table CHECKSUM 610: %@"},
    {44, kSD, WENDRO_PrinterColorTableChecksum600, "printer color table CHECKSUM 600: %@"},
    {43, kSD, WENDRO_PrinterColorTableChecksum300, "printer color table CHECKSUM 300: %@"},
    {46, kPP, WENDRO_PrinterColorTableChecksum620HD, "printer color table CHECKSUM 620HD: %@"},
    {45, kPP, WENDRO_PrinterColorTableChecksum610HD, "printer color table CHECKSUM 610HD: %@"},
    {44, kPP, WENDRO_PrinterColorTableChecksum600HD, "printer color table CHECKSUM 600HD: %@"},
    {43, kPP, WENDRO_PrinterColorTableChecksum300HD, "printer color table CHECKSUM 300HD: %@"},
};

// Takes exactly four characters and leaves out the terminating NUL, so "0001" gives the bytes 30
// 30 30 31 hex. The text must be non-null and at least four characters long.
zelo::Data bytesOf(const char* text) { return zelo::Data(text, text + 4); }

}  // namespace

const std::array<const char*, 16>& dnp_colorTableKeys() {
  static constexpr std::array<const char*, 16> kKeys = {
      WENDRO_PrinterColorTableVersion,       WENDRO_PrinterColorTableVersion600,
      WENDRO_PrinterColorTableVersion610,    WENDRO_PrinterColorTableVersion620,
      WENDRO_PrinterColorTableChecksum300,   WENDRO_PrinterColorTableChecksum600,
      WENDRO_PrinterColorTableChecksum610,   WENDRO_PrinterColorTableChecksum620,
      WENDRO_PrinterColorTableVersion300HD,  WENDRO_PrinterColorTableVersion600HD,
      WENDRO_PrinterColorTableVersion610HD,  WENDRO_PrinterColorTableVersion620HD,
      WENDRO_PrinterColorTableChecksum300HD, WENDRO_PrinterColorTableChecksum600HD,
      WENDRO_PrinterColorTableChecksum610HD, WENDRO_PrinterColorTableChecksum620HD,
  };
  return kKeys;
}

std::vector<DnpColorTableQuery> dnp_colorTableVersionPlan(std::uint32_t productID) {
  if (isSingleTableModel(productID)) return kSingleVersion;
  if (productID == dnp::kProductDS620) return kDS620Version;
  if (productID == dnp::kProductDS820) return kDS820Version;
  return {};
}

// Groups the products as the version plan does; a model added to only one of the two functions
// would get versions without checksums, or the reverse.
std::vector<DnpColorTableQuery> dnp_colorTableChecksumPlan(std::uint32_t productID) {
  if (isSingleTableModel(productID)) return kSingleChecksum;
  if (productID == dnp::kProductDS620) return kDS620Checksum;
  if (productID == dnp::kProductDS820) return kDS820Checksum;
  return {};
}

zelo::Data dnp_commandPayloadForMediaSD() { return bytesOf(kSD); }
zelo::Data dnp_commandPayloadForMediaPP() { return bytesOf(kPP); }

// Only a missing text becomes "NULL"; an empty string from the conversion is kept as it is.
std::string dnp_colorTableTextForAnswer(const std::optional<zelo::Data>& answer) {
  return dnp_textForReply(answer, true).value_or(kDnpNoColorTableText);
}
