// URL and path helpers over the paths that job files, settings and bookmarks name: no call throws,
// and each edit keeps the URL's other components.
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/base/Url.h"

using zelo::Url;

namespace {

// What follows the path: the query and the fragment, as written.
std::string afterPath(const std::string& s) {
  size_t at = s.find_first_of("?#");
  return at == std::string::npos ? std::string() : s.substr(at);
}

bool plainName(const std::string& s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s)
    if (c == '/' || c == '\0' || c == '.') return false;
  return true;
}

void check(const Url& u, const std::string& name) {
  const std::string abs = u.absoluteString();
  const std::string path = u.path();
  (void)u.description();
  (void)u.hasDirectoryPath();
  (void)u.lastPathComponent();
  (void)u.absoluteURL();

  const std::string ext = u.pathExtension();
  Url cut = u.URLByDeletingPathExtension();
  FUZZ_CHECK(cut.scheme() == u.scheme(), abs);
  FUZZ_CHECK(afterPath(cut.absoluteString()) == afterPath(abs), abs);
  if (ext.empty()) FUZZ_CHECK(cut.path() == path, abs);
  else FUZZ_CHECK(cut.path() == path.substr(0, path.size() - ext.size() - 1), abs + " -> " + cut.absoluteString());

  Url up = u.URLByDeletingLastPathComponent();
  FUZZ_CHECK(up.scheme() == u.scheme() && afterPath(up.absoluteString()) == afterPath(abs), abs);

  bool encodedSlash = abs.find("%2F") != std::string::npos || abs.find("%2f") != std::string::npos;
  if (plainName(name) && !path.empty() && !encodedSlash) {
    Url added = u.URLByAppendingPathComponent(name);
    FUZZ_CHECK(added.lastPathComponent() == name, abs + " + " + name);
    FUZZ_CHECK(afterPath(added.absoluteString()) == afterPath(abs), abs);
    FUZZ_CHECK(added.URLByDeletingLastPathComponent().path() == path, abs + " + " + name);
    if (path != "/") {
      Url withExt = u.URLByAppendingPathExtension(name);
      FUZZ_CHECK(withExt.pathExtension() == name, abs + " . " + name);
      FUZZ_CHECK(withExt.URLByDeletingPathExtension().path() == path, abs + " . " + name);
    }
  }
}

}  // namespace

// The input: the URL's text, a NUL, the base's text, a NUL, a name to add.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::string text = in.text(), baseText = in.text(), name = in.text();
  auto base = Url::withString(baseText);
  if (auto u = Url::withString(text, base ? &*base : nullptr)) check(*u, name);
  check(Url::fileURLWithPath(text), name);
  FUZZ_CHECK(Url::percentDecode(Url::percentEncodePath(name)) == name || name.find('\0') != std::string::npos, name);
  return 0;
}
