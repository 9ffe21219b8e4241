#pragma once
// The colour-table versions and checksums a DNP printer reports: the record keys, the queries each
// model is asked in order, and the text stored for an answer. Plain data; safe from any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/Value.h"

// Each key is also the name of the driver's read-only property that returns its entry.
inline constexpr const char* WENDRO_PrinterColorTableVersion = "colorTableVersion";
inline constexpr const char* WENDRO_PrinterColorTableVersion600 = "colorTableVersion600";
inline constexpr const char* WENDRO_PrinterColorTableVersion610 = "colorTableVersion610";
inline constexpr const char* WENDRO_PrinterColorTableVersion620 = "colorTableVersion620";
inline constexpr const char* WENDRO_PrinterColorTableChecksum300 = "colorTableChecksum300";
inline constexpr const char* WENDRO_PrinterColorTableChecksum600 = "colorTableChecksum600";
inline constexpr const char* WENDRO_PrinterColorTableChecksum610 = "colorTableChecksum610";
inline constexpr const char* WENDRO_PrinterColorTableChecksum620 = "colorTableChecksum620";
inline constexpr const char* WENDRO_PrinterColorTableVersion300HD = "colorTableVersion300HD";
inline constexpr const char* WENDRO_PrinterColorTableVersion600HD = "colorTableVersion600HD";
inline constexpr const char* WENDRO_PrinterColorTableVersion610HD = "colorTableVersion610HD";
inline constexpr const char* WENDRO_PrinterColorTableVersion620HD = "colorTableVersion620HD";
inline constexpr const char* WENDRO_PrinterColorTableChecksum300HD = "colorTableChecksum300HD";
inline constexpr const char* WENDRO_PrinterColorTableChecksum600HD = "colorTableChecksum600HD";
inline constexpr const char* WENDRO_PrinterColorTableChecksum610HD = "colorTableChecksum610HD";
inline constexpr const char* WENDRO_PrinterColorTableChecksum620HD = "colorTableChecksum620HD";

// All sixteen, versions before checksums, the SD tables before the PP ("HD") tables.
const std::array<const char*, 16>& dnp_colorTableKeys();

// What the record shows for a table the printer did not answer.
inline constexpr const char* kDnpNoColorTableText = "NULL";

// One query of a plan: the command, its payload (the media a DS820 is asked about), where the answer
// goes and the log line ("%@" takes the stored text).
struct DnpColorTableQuery {
  std::uint64_t code;
  const char* payload;  // "0001", "0003", or null: none
  const char* key;
  const char* logFormat;
  bool operator==(const DnpColorTableQuery&) const = default;
};

// The queries of the model, in the order they are sent; none for QW410 and unknown products.
std::vector<DnpColorTableQuery> dnp_colorTableVersionPlan(std::uint32_t productID);
std::vector<DnpColorTableQuery> dnp_colorTableChecksumPlan(std::uint32_t productID);

// The DS820's media payloads: SD media, and PP media (the "HD" keys).
zelo::Data dnp_commandPayloadForMediaSD();
zelo::Data dnp_commandPayloadForMediaPP();

// The stored text: the answer trimmed of white space and line ends, "NULL" when there was none (or its
// bytes are not text), so that the record keeps only strings.
std::string dnp_colorTableTextForAnswer(const std::optional<zelo::Data>& answer);
