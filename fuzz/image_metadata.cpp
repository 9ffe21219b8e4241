// Image metadata of the photos jobs bring (JPEG, PNG, TIFF): reading never fails badly, and a rewrite
// leaves a file that reads at least as well as before and holds the values written.
#include <cstdlib>
#include <ctime>

#include "fuzz/FuzzSupport.h"
#include "platform/image/ImageMetadata.h"

using namespace zelo;
using namespace zelo::image;

namespace {

// The entries a rewrite of orientation and date leaves as they were.
void expectKept(const Value& before, const Value& after, const char* dict, std::initializer_list<const char*> keys) {
  const Value* b = dict ? before.find(dict) : &before;
  const Value* a = dict ? after.find(dict) : &after;
  if (!b) return;
  for (const char* k : keys)
    if (const Value* v = b->find(k)) FUZZ_CHECK(a && a->find(k) && *a->find(k) == *v, std::string("lost ") + k);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with an offset and summer time, the same on every machine.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  return 0;
}

// The input: a byte of changes (orientation 1 to 8 in its low nibble, 0 for none; bit 4 a date),
// four bytes of the date, then the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t what = in.byte();
  uint32_t when = in.u32();
  Data file = in.rest();
  MetadataChanges changes;
  if ((what & 15) >= 1 && (what & 15) <= 8) changes.orientation = what & 15;
  if (what & 16) changes.dateTime = Date::fromUnix(946684800.0 + when);
  if ((what & 15) > 8) changes.orientation = what & 15;  // refused, never written

  std::string err;
  auto before = imageProperties(file, &err);
  auto out = copyWithChangedMetadata(file, changes, &err);
  if (!out) return 0;
  FUZZ_CHECK(!changes.orientation || *changes.orientation <= 8, "an orientation out of range was written");
  auto after = imageProperties(*out, &err);
  if (before) FUZZ_CHECK(after, "the rewrite made the file unreadable: " + err);
  if (!after) return 0;
  if (before) {
    expectKept(*before, *after, nullptr, {kCGImagePropertyPixelWidth, kCGImagePropertyPixelHeight});
    expectKept(*before, *after, kCGImagePropertyTIFFDictionary, {"Make", "Model", "Software"});
    expectKept(*before, *after, kCGImagePropertyExifDictionary, {"PixelXDimension", "PixelYDimension"});
  }
  if (changes.orientation) {
    FUZZ_CHECK(after->integer(kCGImagePropertyOrientation) == *changes.orientation, "orientation not written");
  }
  if (changes.dateTime) {
    std::string text = exifTextFromDate(*changes.dateTime), offset = exifOffsetFromDate(*changes.dateTime);
    const Value* tiff = after->find(kCGImagePropertyTIFFDictionary);
    const Value* exif = after->find(kCGImagePropertyExifDictionary);
    FUZZ_CHECK(tiff && tiff->string(kCGImagePropertyTIFFDateTime) == text, "date not written");
    FUZZ_CHECK(exif && exif->string(kCGImagePropertyExifDateTimeOriginal) == text, "original date not written");
    FUZZ_CHECK(exif->string(kCGImagePropertyExifDateTimeDigitized) == text, "digitized date not written");
    FUZZ_CHECK(exif->string(kCGImagePropertyExifOffsetTimeOriginal) == offset, "offset not written");
  }
  return 0;
}
