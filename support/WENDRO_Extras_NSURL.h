#pragma once
// Facts about the file a URL names: its type identifier, volume, dates, size and identity, whether it is
// a complete JPEG file, its image metadata, and rewrites of its orientation and capture date that keep
// the file's modification date. Nothing is cached: every call asks the file system.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/Date.h"
#include "platform/base/Error.h"
#include "platform/base/Url.h"
#include "platform/image/ImageMetadata.h"
#include "platform/plist/Value.h"

namespace WENDRO_Extras_NSURL {

inline constexpr const char* kUTTypeImage = "public.image";
inline constexpr const char* kUTTypeData = "public.data";
inline constexpr const char* kUTTypeFolder = "public.folder";

// Type identifiers.
std::optional<std::string> UTTypeForPathExtension(const std::string& extension);
// Nothing unless the argument is a string naming a type with a preferred extension.
std::optional<std::string> pathExtensionForUTType(const zelo::Value& type);
zelo::Url URLByAppendingPathExtensionForUTType(const zelo::Url& url, const std::string& type);
// The file's own type conforms to the type; NO for a file that does not exist.
bool conformsToUTType(const zelo::Url& url, const std::string& type);
// The type of the existing file: by its extension, "public.folder" for other folders, "public.data"
// for files of unknown extension; nothing when the file does not exist.
std::optional<std::string> UTI(const zelo::Url& url);

// The folder at which the file system that holds the item is mounted.
std::optional<zelo::Url> volumeURL(const zelo::Url& url);
zelo::Url localVolumeURL();

// The file's birth time where the file system keeps one.
std::optional<zelo::Date> dateCreated(const zelo::Url& url);
// Linux has no call that sets a birth time: anything but the date the file already has is logged as
// a failure.
bool setDateCreated(const zelo::Url& url, const zelo::Date& date);
std::optional<zelo::Date> dateModified(const zelo::Url& url);
bool setDateModified(const zelo::Url& url, const zelo::Date& date);
std::optional<int64_t> fileSize(const zelo::Url& url);
// Changes when the file is replaced by another (device, inode and the inode's generation).
std::optional<zelo::Value> generationID(const zelo::Url& url);
// The file's bytes, only from a regular file (a named pipe or a device is never opened), at most
// maxBytes of them; none, with the reason in why, otherwise.
std::optional<zelo::Data> contentsAsData(const zelo::Url& url, size_t maxBytes = SIZE_MAX, std::string* why = nullptr);

// At least two bytes, the last two the end-of-image marker 0xFF 0xD9.
bool isValidJPEGFile(const zelo::Url& url);
// The same test reading only the last two bytes.
bool isValidJPEGFileFaster(const zelo::Url& url);

// The property dictionary of the file's first image (platform/image's keys); nothing, with a log
// line, for a file that is not an image, and nothing for an image this reader cannot read.
std::optional<zelo::Value> imageProperties(const zelo::Url& url);
std::optional<int64_t> imageOrientation(const zelo::Url& url);
// The capture date the image's EXIF data holds (its date text, with its offset where given).
std::optional<zelo::Date> imageDateAndTime(const zelo::Url& url);

// Rewrites report whether the image was written. An orientation outside 1 to 8, or no date, does
// nothing and logs nothing (and gives false). The destination, when given, receives the image, with
// the type's extension appended when its own does not fit the type.
bool setImageOrientation(const zelo::Url& url, int64_t orientation);
bool setImageOrientationSavingToDestination(const zelo::Url& url, int64_t orientation,
                                            const std::optional<zelo::Url>& destination, zelo::Error* error = nullptr);
bool setImageDateAndTime(const zelo::Url& url, const std::optional<zelo::Date>& date);
bool setImageDateSavingToDestination(const zelo::Url& url, const std::optional<zelo::Date>& date,
                                     const std::optional<zelo::Url>& destination, zelo::Error* error = nullptr);
// The rewrite itself: the changed image is written atomically, then the target gets the receiver's
// earlier modification date. A failure at any step leaves the files as they were and is reported.
bool changeImagePropertiesSavingToDestination(const zelo::Url& url, const zelo::image::MetadataChanges& changes,
                                              const std::optional<zelo::Url>& destination,
                                              zelo::Error* error = nullptr);

}  // namespace WENDRO_Extras_NSURL
