/*
 * Answers two questions from fixed tables: which type identifier a file-name extension stands for,
 * and whether one type inherits from another. An extension is lower-cased and looked up, and its
 * identifier can then be tested by climbing the parent links of the type table. A third table
 * leads back from an identifier to one extension. The tables are built on first use and only read
 * afterwards, so the lookups share no changing state and need no order of calls.
 */
#include "support/TypeIdentifiers.h"

#include <algorithm>
#include <map>
#include <vector>

namespace WENDRO_UTType {

namespace {
// The tables are never destroyed: queues that run beside exit() (a watch's scan) may still ask them.
struct TypeEntry {
  const char* id;
  // Direct parents only; typeConformsTo reaches the more distant ancestors by recursion.
  std::vector<const char*> parents;
};

// Keyed by identifier. A type may have several parents, and branches may meet again higher up, but
// the links must never form a cycle: typeConformsTo keeps no list of visited types and would
// recurse without end. A parent with no entry of its own ends the climb there.
const std::map<std::string, TypeEntry>& types() {
  static const auto* t = new std::map<std::string, TypeEntry>{
      {"public.item", {"public.item", {}}},
      {"public.content", {"public.content", {}}},
      {"public.data", {"public.data", {"public.item"}}},
      {"public.directory", {"public.directory", {"public.item"}}},
      {"public.folder", {"public.folder", {"public.directory"}}},
      {"com.apple.package", {"com.apple.package", {"public.directory"}}},
      {"public.image", {"public.image", {"public.data", "public.content"}}},
      {"public.jpeg", {"public.jpeg", {"public.image"}}},
      {"public.png", {"public.png", {"public.image"}}},
      {"public.tiff", {"public.tiff", {"public.image"}}},
      {"public.heic", {"public.heic", {"public.image"}}},
      {"public.heif", {"public.heif", {"public.image"}}},
      {"public.webp", {"public.webp", {"public.image"}}},
      {"public.jpeg-2000", {"public.jpeg-2000", {"public.image"}}},
      {"public.camera-raw-image", {"public.camera-raw-image", {"public.image"}}},
      {"com.compuserve.gif", {"com.compuserve.gif", {"public.image"}}},
      {"com.microsoft.bmp", {"com.microsoft.bmp", {"public.image"}}},
      {"com.adobe.photoshop-image", {"com.adobe.photoshop-image", {"public.image"}}},
      {"com.adobe.pdf", {"com.adobe.pdf", {"public.data", "public.composite-content"}}},
      {"public.composite-content", {"public.composite-content", {"public.content"}}},
      {"public.text", {"public.text", {"public.data", "public.content"}}},
      {"public.plain-text", {"public.plain-text", {"public.text"}}},
      {"public.xml", {"public.xml", {"public.text"}}},
      {"public.comma-separated-values-text", {"public.comma-separated-values-text", {"public.text"}}},
      {"com.apple.log", {"com.apple.log", {"public.plain-text"}}},
      {"com.apple.property-list", {"com.apple.property-list", {"public.data"}}},
      {"com.apple.xml-property-list", {"com.apple.xml-property-list", {"com.apple.property-list", "public.xml"}}},
      {"com.apple.colorsync-profile", {"com.apple.colorsync-profile", {"public.data"}}},
      {"com.corvane.zelo.printjob", {"com.corvane.zelo.printjob", {"com.apple.package"}}},
      {"com.corvane.zelo.printpage", {"com.corvane.zelo.printpage", {"public.data"}}},
  };
  return *t;
}

// Keys must be lower case without a dot, because identifierForExtension lower-cases what it looks
// up. Several extensions may share an identifier, but each has just one. A value added here also
// needs an entry in types(), or it would conform to nothing but itself.
const std::map<std::string, std::string>& extensions() {
  static const auto* e = new std::map<std::string, std::string>{
      {"jpg", "public.jpeg"},        {"jpeg", "public.jpeg"},
      {"jpe", "public.jpeg"},        {"png", "public.png"},
      {"tif", "public.tiff"},        {"tiff", "public.tiff"},
      {"heic", "public.heic"},       {"heif", "public.heif"},
      {"webp", "public.webp"},       {"jp2", "public.jpeg-2000"},
      {"gif", "com.compuserve.gif"}, {"bmp", "com.microsoft.bmp"},
      {"psd", "com.adobe.photoshop-image"},
      {"dng", "public.camera-raw-image"}, {"cr2", "public.camera-raw-image"},
      {"nef", "public.camera-raw-image"}, {"arw", "public.camera-raw-image"},
      {"pdf", "com.adobe.pdf"},      {"txt", "public.plain-text"},
      {"text", "public.plain-text"}, {"xml", "public.xml"},
      {"csv", "public.comma-separated-values-text"},
      {"log", "com.apple.log"},      {"plist", "com.apple.property-list"},
      {"icc", "com.apple.colorsync-profile"}, {"icm", "com.apple.colorsync-profile"},
      {"zeloprintjob", "com.corvane.zelo.printjob"},
      {"printpage", "com.corvane.zelo.printpage"},
  };
  return *e;
}

// The extension the platform writes for a type; types without one (folders, raw images) are absent.
const std::map<std::string, std::string>& preferredExtensions() {
  // Going there and back need not return the same extension: "jpg" gives public.jpeg, which gives
  // "jpeg".
  static const auto* p = new std::map<std::string, std::string>{
      {"public.jpeg", "jpeg"}, {"public.png", "png"}, {"public.tiff", "tiff"}, {"public.heic", "heic"},
      {"public.heif", "heif"}, {"public.webp", "webp"}, {"public.jpeg-2000", "jp2"},
      {"com.compuserve.gif", "gif"}, {"com.microsoft.bmp", "bmp"}, {"com.adobe.photoshop-image", "psd"},
      {"com.adobe.pdf", "pdf"}, {"public.plain-text", "txt"}, {"public.xml", "xml"},
      {"public.comma-separated-values-text", "csv"}, {"com.apple.log", "log"},
      {"com.apple.property-list", "plist"}, {"com.apple.colorsync-profile", "icc"},
      {"com.corvane.zelo.printjob", "zeloprintjob"}, {"com.corvane.zelo.printpage", "printpage"},
  };
  return *p;
}

// The cast to unsigned char matters: tolower is undefined for the negative values that a plain
// char can hold for bytes above 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
  return s;
}
}  // namespace

// Expects the extension without its dot, so "JPG" is found and ".jpg" is not.
std::optional<std::string> identifierForExtension(const std::string& extension) {
  auto it = extensions().find(lower(extension));
  if (it == extensions().end()) return std::nullopt;
  return it->second;
}

// Unlike extensions, identifiers are matched exactly, with no change of case.
std::optional<std::string> preferredExtensionForIdentifier(const std::string& identifier) {
  auto it = preferredExtensions().find(identifier);
  if (it == preferredExtensions().end()) return std::nullopt;
  return it->second;
}

// Searches depth first. For public.png and public.content it goes to public.image, then tries
// public.data and public.item without success, then takes the second parent, public.content, and
// returns true.
bool typeConformsTo(const std::string& type, const std::string& conformsTo) {
  // Tested before the table lookup, so a type the table does not know still conforms to itself.
  if (type == conformsTo) return true;
  auto it = types().find(type);
  if (it == types().end()) return false;
  for (const char* p : it->second.parents)
    if (typeConformsTo(p, conformsTo)) return true;
  return false;
}

// With "JPG" and public.image this gives public.jpeg; with "JPG" and public.text it gives nothing.
std::optional<std::string> preferredIdentifierForExtension(const std::string& extension,
                                                           const std::string& conformingTo) {
  auto id = identifierForExtension(extension);
  // An empty conformingTo switches the conformance test off. A candidate that fails the test is
  // not replaced by another: "plist" with public.xml gives nothing, since its one identifier is
  // com.apple.property-list.
  if (!id || (!conformingTo.empty() && !typeConformsTo(*id, conformingTo))) return std::nullopt;
  return id;
}

}  // namespace WENDRO_UTType
