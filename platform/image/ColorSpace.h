#pragma once
// A colour space made from ICC profile data through lcms2, with the platform's model numbers.
// Copies share one profile; a colour space is safe to use from several threads at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/Error.h"
#include "platform/plist/Value.h"

namespace zelo {

// The platform's colour-space model numbers.
enum class ColorSpaceModel : int {
  Unknown = -1,
  Monochrome = 0,
  RGB = 1,
  CMYK = 2,
  Lab = 3,
  DeviceN = 4,
  Indexed = 5,
  Pattern = 6,
  XYZ = 7,
};

class ColorSpace {
 public:
  ColorSpace();  // sRGB
  static ColorSpace sRGB();
  // None for data that is not an ICC profile lcms2 can read.
  static std::optional<ColorSpace> fromICCData(const Data& icc, Error* error = nullptr);
  static std::optional<ColorSpace> fromICCFile(const std::string& path, Error* error = nullptr);

  ColorSpaceModel model() const;
  size_t numberOfComponents() const;
  // Whether pixels can be converted into this space (the profile has a way back from the
  // connection space); device links, abstract and named-colour profiles cannot.
  bool supportsOutput() const;
  bool isMonochrome() const { return model() == ColorSpaceModel::Monochrome; }
  bool isRGB() const { return model() == ColorSpaceModel::RGB; }
  // The built-in sRGB space (not a profile that merely looks like it).
  bool isBuiltInSRGB() const;
  // The space's own name: "kCGColorSpaceSRGB" for the built-in sRGB, empty for a space made from data.
  std::string name() const;
  // The profile's description tag ("" when it has none).
  std::string profileDescription() const;
  const Data& iccData() const;
  // "<ColorSpace> (ICC-based; RGB; sRGB IEC61966-2.1)"
  std::string description() const;

  // Same profile bytes.
  bool operator==(const ColorSpace& o) const;

  struct Impl;
  const std::shared_ptr<const Impl>& impl() const { return impl_; }

 private:
  explicit ColorSpace(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace zelo
