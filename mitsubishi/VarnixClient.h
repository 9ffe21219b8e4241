#pragma once
// The client of the conversion service: a Mitsubishi page's print data made in the service's process.
// Each call renders the page once at 8-bit RGB, opens a connection of its own, sends the raster and
// its size, and waits with no time limit until the reply comes or the connection breaks (the service
// died, or could not be started). It reads only regular files of the expected size inside the
// service's temporary folder, and deletes nothing outside it.
//
// The Mitsubishi page's `YMCData` and `panoramaData` are these two calls over its own rgb_8_chunky.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/WENDRO_RasterFormats.h"
#include "platform/plist/Value.h"

class VarnixClient {
 public:
  // The page's rendering at 8-bit RGB, packed, top row first (its rgb_8_chunky).
  using Render = std::function<zelo::Value(WENDRO_RasterProperties* properties)>;

  // CP-D70DW/CP-D80DW print data: three big-endian 16-bit planes, each padded to 512-byte blocks.
  // None when the page gives no raster or the service gives no usable result.
  static std::optional<zelo::Data> YMCData(const Render& render);
  // CP-D90DW panorama print data: one buffer a section, in order (2 sections for up to 4,256 rows,
  // 3 beyond). None on any failure, never a list of another length.
  static std::optional<std::vector<zelo::Data>> panoramaData(const Render& render);

  // The service executable: $ZELO_VARNIX when set, else "varnix" beside this program.
  static std::string serviceExecutable();
};
