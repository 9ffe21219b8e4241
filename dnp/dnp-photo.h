#pragma once
// The DNP vocabulary: command frames, status texts, multicut layouts, media, qualities, overcoats and
// the frames of multi-print sheets. Plain functions over fixed tables; safe from any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/Value.h"

namespace dnp {

// Pixels at 300 dpi in both directions unless a function says otherwise.
struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
  std::string description() const;  // "{w, h}"
};

// Origin at the lower-left corner of the sheet, y upward.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
  std::string description() const;  // "{{x, y}, {w, h}}"
};

// Codes of multicut modes, media, qualities and overcoats; always enumerated in ascending order.
using IndexSet = std::set<std::uint64_t>;

}  // namespace dnp

// ---- command frames

// Codes of the command table that the driver sends by name.
namespace dnp::code {
inline constexpr std::uint64_t kStatus = 0, kFirmware = 1, kSerialNumber = 2, kSensor = 3, kMedia = 4,
                               kMediaClass = 5, kFreeBuffer = 8, kMediaQuantity = 9, kMediaOffset = 14,
                               kDecurl = 20, kQuantity = 23, kMulticut = 24, kOvercoat = 25, kPlaneY = 26,
                               kPlaneM = 27, kPlaneC = 28, kCutter = 29, kPrintSpeed = 31, kStart = 32,
                               kBufferControl = 33, kCounterClear = 50, kSerialSwitchSet = 57,
                               kSerialSwitchRead = 58;
}  // namespace dnp::code


// Padded category followed by the name ("INFO  FVER", "STATUS"); nothing for a code without a command.
std::optional<std::string> dnp_stringForCommandCode(std::uint64_t code);
// The 32-byte header and the payload; nothing when the code refuses the payload's size. An empty
// payload stands for none.
std::optional<zelo::Data> dnp_printerCommandData(std::uint64_t code, const zelo::Data& payload = {});
// Copies text without its terminator to buffer[offset...]; copies nothing unless all of it fits.
void safeCopyCStringToBufferAtOffset(const char* text, std::uint8_t* buffer, std::size_t bufferSize,
                                     std::size_t offset);

// ---- answers

// The leading decimal integer of an answer (leading blanks, an optional sign, digits), clamped to the
// type's range; nothing when there are no digits.
std::optional<std::int64_t> dnp_leadingInteger(std::string_view text);
// The white space the printer's answers are trimmed of: blank, tab, line feed, CR, VT, FF.
bool dnp_isBlank(char c);

// ---- status

// The operator's text for an answer to STATUS. An answer that is missing or does not start with a
// number gives "Unknown Status: " and the answer, so that a silent or babbling printer never looks idle.
std::string dnp_stringForStatus(const std::optional<std::string>& answer);
inline constexpr const char* kDnpUnknownStatusText = "Unknown Status: ";
// "Idle", "Printing", "Sleeping (standby mode)"
std::vector<std::string> dnp_waitCodesAcceptableForQueueing();
// "Idle", "Printing"
std::vector<std::string> dnp_waitCodesAcceptableForReceiving();

// ---- multicut layouts and media

dnp::Size dnp_pixelsForMulticut(std::int32_t multicut);
dnp::Size dnp_pixelsForMulticutHiRes(std::int32_t multicut);  // 300 x 600 dpi: height doubled
std::string dnp_paperNameForMulticut(std::int32_t multicut);
std::int32_t dnp_mediaCodeForMultiCut(std::int32_t multicut);
std::string dnp_mediaNameForSize(std::int32_t mediaCode);

// The media-type answer of the printer, as stored under "mediaType".
std::string dnpNormalizedMediaType(const std::string& mediaType);
std::int32_t dnp_mediaCodeForType(const std::string& mediaType);
std::string dnp_mediaNameForType(const std::string& mediaType);
std::string dnp_mediaClassForCode(const std::string& mediaClass);
dnp::IndexSet dnp_multicutModesForMedia(std::int32_t mediaCode);
dnp::IndexSet dnp_multicutModesForMediaType(const std::string& mediaType);
std::int32_t dnp_defaultMulticutForMedia(const std::string& mediaType);
std::int32_t dnp_defaultMulticutForMediaCode(std::int32_t mediaCode);
std::int32_t dnp_multicutForNamedPaperSize(const std::string& paperName);
std::int64_t dnp_mediaRemainingForMQTY(const std::string& answer);

std::string dnp_nameForQuality(std::int32_t quality);
std::string dnp_nameForOvercoat(std::int32_t overcoat);
// One entry per code of the set, empty texts included.
std::vector<std::string> dnp_printQualityNamesForValues(const dnp::IndexSet& qualities);
std::vector<std::string> dnp_overcoatNamesForValues(const dnp::IndexSet& overcoats);
std::vector<std::string> dnp_paperNamesForMulticutModes(const dnp::IndexSet& multicuts);
std::vector<std::string> dnp_paperNamesForMedia(std::int32_t mediaCode);

dnp::IndexSet dnp_mediaForModel(const std::string& model);
std::vector<std::string> dnp_supportedPrinterModels();
std::vector<std::string> dnp_paperNamesForModel(const std::string& model);
std::string dnp_printerNameForProductID(std::uint32_t productID);
// The smallest layout that holds a sheet of this size; 0 when none does.
std::int32_t dnp_multicutForWidthHeight(std::int64_t width, std::int64_t height, bool equalParts);

// ---- frames of the prints on a sheet, first print first

std::vector<dnp::Rect> dnp_framesForMulticut(std::int32_t multicut, bool hiRes);
// Each component's full sheet, stacked from the bottom with the gap (pixels at 300 dpi) between them.
std::vector<dnp::Rect> framesForMuticutsAndGap(const std::vector<std::int32_t>& multicuts, bool hiRes,
                                               double gap);
std::vector<dnp::Rect> framesForCustom1(bool hiRes);  // multicut 95
std::vector<dnp::Rect> framesForCustom2(bool hiRes);  // multicut 96
