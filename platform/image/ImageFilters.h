#pragma once
// The image filters of the pipeline by the platform's names, with the platform's default parameters,
// and our implementations of them. Colour filters work in linear light (the working space, linear
// sRGB in float); vectors are arrays of numbers, transforms arrays [a b c d tx ty].
#include <optional>
#include <string_view>
#include <vector>

#include "platform/image/Image.h"
#include "platform/image/ImageFilter.h"

namespace zelo {

inline constexpr const char* kCIColorControls = "CIColorControls";
inline constexpr const char* kCIExposureAdjust = "CIExposureAdjust";
inline constexpr const char* kCIHueAdjust = "CIHueAdjust";
inline constexpr const char* kCIGammaAdjust = "CIGammaAdjust";
inline constexpr const char* kCIColorMatrix = "CIColorMatrix";
inline constexpr const char* kCISharpenLuminance = "CISharpenLuminance";
inline constexpr const char* kCILanczosScaleTransform = "CILanczosScaleTransform";
inline constexpr const char* kCIAffineTransform = "CIAffineTransform";
inline constexpr const char* kCISourceOverCompositing = "CISourceOverCompositing";
inline constexpr const char* kCIConstantColorGenerator = "CIConstantColorGenerator";

// The filter with every parameter at the platform's default; none for a name not implemented here.
std::optional<ImageFilter> makeImageFilter(std::string_view name);
bool isKnownImageFilter(std::string_view name);

Value vectorValue(const std::vector<double>& components);
Value transformValue(const AffineTransform& t);
Value colorValue(const Color& c);

// Runs a filter whose only image is its input image: none for the compositing filter (that is
// Image::sourceOver) and the generator (below), for a name not implemented here, or when the image is
// empty. Parameters that are missing or of the wrong type take their defaults.
std::optional<Image> applyImageFilter(const ImageFilter& filter, const Image& input);
// CIConstantColorGenerator, limited to a rectangle.
Image constantColorGenerator(const ImageFilter& filter, const Rect& extent);

}  // namespace zelo
