#pragma once
// The metadata of image files (JPEG, PNG, TIFF) in the platform's property dictionary, and lossless
// rewrites of their orientation and capture date: only the EXIF block changes, the pixel data and every
// other byte of the file are copied as they are.
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Date.h"
#include "platform/plist/Value.h"

namespace zelo::image {

// The platform's property keys.
inline constexpr const char* kCGImagePropertyPixelWidth = "PixelWidth";
inline constexpr const char* kCGImagePropertyPixelHeight = "PixelHeight";
inline constexpr const char* kCGImagePropertyOrientation = "Orientation";
inline constexpr const char* kCGImagePropertyTIFFDictionary = "{TIFF}";
inline constexpr const char* kCGImagePropertyExifDictionary = "{Exif}";
inline constexpr const char* kCGImagePropertyTIFFDateTime = "DateTime";
inline constexpr const char* kCGImagePropertyExifDateTimeOriginal = "DateTimeOriginal";
inline constexpr const char* kCGImagePropertyExifDateTimeDigitized = "DateTimeDigitized";
inline constexpr const char* kCGImagePropertyExifOffsetTimeOriginal = "OffsetTimeOriginal";

// The properties of the file's first image: pixel size, orientation, and the "{TIFF}" and "{Exif}"
// dictionaries with the entries this reader knows (dates as the EXIF text "yyyy:MM:dd HH:mm:ss").
// Nothing, and the reason, for bytes that are no JPEG, PNG or TIFF image or are malformed.
std::optional<Value> imageProperties(const Data& bytes, std::string* error = nullptr);

struct MetadataChanges {
  std::optional<int> orientation;  // 1 to 8, the EXIF orientations
  std::optional<Date> dateTime;    // written as local time with its offset
};
// The file's bytes with the changes written into its EXIF data (made when there is none). Nothing, and
// the reason, when the bytes cannot be read as such an image or the EXIF data would grow too large.
std::optional<Data> copyWithChangedMetadata(const Data& bytes, const MetadataChanges& changes,
                                            std::string* error = nullptr);

// EXIF date texts: "yyyy:MM:dd HH:mm:ss", local time unless an offset ("+02:00") is given.
std::optional<Date> dateFromExifText(std::string_view text, std::optional<std::string_view> offset = std::nullopt);
std::string exifTextFromDate(const Date& d);
std::string exifOffsetFromDate(const Date& d);  // the local zone's offset at that date, "+01:00"

}  // namespace zelo::image
