#pragma once
// The Mitsubishi family's vocabulary shared by its drivers and its page: media codes and their names,
// the multicut layouts each media allows and each model offers, and the printers' error and state
// texts. Plain lookups, no state.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mitsu {

using IndexSet = std::set<int64_t>;

inline constexpr uint16_t kVendor = 0x06D3;
inline constexpr uint16_t kProductCPD70DW = 0x3B30;
inline constexpr uint16_t kProductCPD80DW = 0x3B36;
inline constexpr uint16_t kProductCPD90DW = 0x3B60;

// Old printer codes of the models.
inline constexpr uint64_t kOldCodeCPD70DW = 47;
inline constexpr uint64_t kOldCodeCPD80DW = 56;
inline constexpr uint64_t kOldCodeCPD90DW = 57;

inline constexpr uint16_t kRemainUnknown = 0xFFFF;

// The model names, which pages name as their required model.
inline constexpr const char* kModelCPD70DW = "Mitsu CP-D70DW [BETA-may not work]";
inline constexpr const char* kModelCPD80DW = "Mitsu CP-D80DW [BETA]";
inline constexpr const char* kModelCPD90DW = "Mitsubishi CP-D90DW";

// The multicut codes the model (by USB product) offers before the media is taken into account.
IndexSet multicutModesForProduct(uint16_t product);
// Whether the layout is two prints of one picture on one sheet (6 x 4 and 6 x 2, each twice).
inline bool isTwoUp(uint64_t multicut) { return multicut == 1 || multicut == 5; }
// The model name of a product ("" for none of the family's).
std::string modelNameForProduct(uint16_t product);
// The models (by USB product) whose drivers take pages of an old printer code: 47 and 56 the
// CP-D70DW and CP-D80DW, 57 the CP-D90DW, the code of any model all three.
std::vector<uint16_t> productsTakingOldCode(uint64_t code);
// The state text of a state code; none for a code without one.
std::optional<std::string> stringForStateCode(uint16_t code);

}  // namespace mitsu

// "5 x 3.5", "6 x 4", "5 x 7", "6 x 9", "6 x 8"; "unknown media" for any other code.
std::string mitsu1_nameForMediaCode(uint8_t mediaCode);
// The media a multicut code is cut from.
uint8_t mitsu_mediaCodeForMultiCut(uint64_t multicut);
// The layout a new page gets on the media.
uint64_t mitsu_defaultMulticutForMedia(uint8_t mediaCode);
// The layouts a media allows; none for a media without any.
std::optional<mitsu::IndexSet> mitsu_multicutModesForMedia(uint8_t mediaCode);
// The CP-D70DW/CP-D80DW error texts; "Unknown Error: %x" for a code without one.
std::string mitsu1_stringForErrorCode(uint8_t code);
