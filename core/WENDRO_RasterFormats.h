#pragma once
// The rendered page as plain pixel data for a printer: the page's bitmap with its description, and the
// eight packed layouts (RGB or inverted YMC order, 8 or 16 bits, chunky or planar) with the raster
// properties dictionary that goes in and comes back.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/base/Error.h"
#include "platform/image/Bitmap.h"
#include "platform/image/ColorSpace.h"
#include "platform/image/Image.h"
#include "platform/plist/Value.h"

// Keys of the raster properties dictionary.
inline constexpr const char* kRasterBitsPerComponent = "bitsPerComponent";  // in: 16 or else 8
inline constexpr const char* kRasterPlanar = "planar";                      // in: YES for three planes
inline constexpr const char* kRasterCMY = "cmy";                            // in: YES for inverted Y, M, C
inline constexpr const char* kRasterWidth = "width";
inline constexpr const char* kRasterHeight = "height";
inline constexpr const char* kRasterNumberOfComponents = "numberOfComponents";
inline constexpr const char* kRasterBytesPerRow = "bytesPerRow";
inline constexpr const char* kRasterAlphaInfo = "alphaInfo";
inline constexpr const char* kRasterColorSpace = "colorSpace";
inline constexpr const char* kRasterError = "error";

// The dictionary: numbers under their keys, and the two objects that plain values cannot hold.
struct WENDRO_RasterProperties {
  zelo::Value::Dict values;
  std::optional<zelo::ColorSpace> colorSpace;  // "colorSpace"
  std::optional<zelo::Error> error;            // "error": then the only entry
  std::string description() const;
};

// imageRasterWithProperties: over the laid-out page (none: the page has no layout) and its output
// colour space. Answers a data buffer (chunky), an array of three data buffers (planar), or null.
// Without a layout the dictionary is left as it was; otherwise it becomes the output dictionary, or
// the error dictionary when no bitmap could be made.
zelo::Value WENDRO_imageRasterWithProperties(const std::optional<zelo::Image>& layout,
                                             const std::optional<zelo::ColorSpace>& outputColorSpace,
                                             WENDRO_RasterProperties* properties);

// The packing on a drawn bitmap of four components (the fourth a filler), 8 or 16 bits, rows without
// padding: chunky in place in the bitmap's own buffer, planar into three new planes.
zelo::Value WENDRO_packRaster(zelo::Bitmap&& bitmap, bool planar, bool cmy);

// The eight layout operations by their names.
enum class WENDRO_RasterLayout {
  rgb_8_chunky,
  rgb_8_planar,
  cmy_8_chunky,
  cmy_8_planar,
  rgb_16_chunky,
  cmy_16_chunky,
  rgb_16_planar,
  cmy_16_planar,
};

using WENDRO_ImageRasterWithProperties = std::function<zelo::Value(WENDRO_RasterProperties*)>;

// A layout operation: a copy of the caller's dictionary (or an empty one) with the layout's keys set
// ("planar" and "cmy" only ever to YES), the raster made from it, and the dictionary handed back.
zelo::Value WENDRO_rasterInLayout(WENDRO_RasterLayout layout, const WENDRO_ImageRasterWithProperties& raster,
                                  WENDRO_RasterProperties* properties);

// rasterData: the block is called once with the bitmap's description and its bytes, when there is a
// bitmap. The number of components follows the alpha kind: 3 without alpha, 1 for alpha only, else 4.
using WENDRO_RasterDataBlock =
    std::function<void(size_t width, size_t height, size_t bytesPerRow, size_t bitsPerComponent,
                       size_t numberOfComponents, uint32_t alphaInfo, bool planar, const zelo::Data& data)>;
void WENDRO_rasterData(const std::optional<zelo::Bitmap>& bitmap, const WENDRO_RasterDataBlock& block);
