/*
 * Holds a URL as text plus an optional base, and derives the rest on demand by splitting,
 * resolving and joining strings; nothing parsed is cached. absoluteString resolves recursively
 * through the chain of bases, and the accessors for scheme and path start from its result. The
 * URLBy methods edit the path in its encoded form and rebuild the URL through withPath, so escapes
 * outside the edited part survive and the result has no base.
 */
#include "platform/base/Url.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <vector>

namespace zelo {

namespace {

// An absent part differs from an empty one: "a?" has an empty query, and join writes its "?" back.
struct Parts {
  std::optional<std::string> scheme, authority, query, fragment;
  std::string path;
};

Parts split(std::string_view s) {
  Parts p;
  // scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  size_t colon = s.find(':');
  // A colon that does not end a valid scheme, as in "a/b:c", stays in the path.
  if (colon != std::string_view::npos && colon > 0 && isalpha(static_cast<unsigned char>(s[0]))) {
    bool ok = true;
    for (size_t i = 0; i < colon && ok; ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      ok = isalnum(c) || c == '+' || c == '-' || c == '.';
    }
    if (ok) {
      p.scheme = std::string(s.substr(0, colon));
      s.remove_prefix(colon + 1);
    }
  }
  // The fragment is cut before the query because a "?" after "#" belongs to the fragment:
  // "/a?x#y?z" has query "x" and fragment "y?z".
  size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    p.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  size_t q = s.find('?');
  if (q != std::string_view::npos) {
    p.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (s.substr(0, 2) == "//") {
    s.remove_prefix(2);
    size_t slash = s.find('/');
    p.authority = std::string(s.substr(0, slash));
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  p.path = std::string(s);
  return p;
}

// Moves the path segment by segment from in to out, and ".." takes the last segment back off out.
// For "/a/b/../c", out grows to "/a/b", shrinks to "/a" and ends as "/a/c".
std::string removeDotSegments(std::string in) {
  std::string out;
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0) in.erase(0, 3);
    else if (in.rfind("./", 0) == 0) in.erase(0, 2);
    else if (in.rfind("/./", 0) == 0) in.erase(0, 2);
    else if (in == "/.") in = "/";
    else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in.size() == 3 ? "/" : in.substr(3);
      // With nothing left in out this changes nothing, so ".." cannot climb above the root:
      // "/../x" gives "/x".
      size_t last = out.find_last_of('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") in.clear();
    else {
      // Takes one segment with its leading slash but leaves the next slash in place, since the
      // patterns above start with it.
      size_t start = in[0] == '/' ? 1 : 0;
      size_t next = in.find('/', start);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

std::string join(const Parts& p) {
  std::string s;
  if (p.scheme) s += *p.scheme + ":";
  if (p.authority) s += "//" + *p.authority;
  s += p.path;
  if (p.query) s += "?" + *p.query;
  if (p.fragment) s += "#" + *p.fragment;
  return s;
}

std::string resolve(std::string_view ref, std::string_view base) {
  Parts r = split(ref), b = split(base), t;
  if (r.scheme) {
    t = r;
    t.path = removeDotSegments(r.path);
  } else {
    if (r.authority) {
      t.authority = r.authority;
      t.path = removeDotSegments(r.path);
      t.query = r.query;
    } else {
      if (r.path.empty()) {
        t.path = b.path;
        t.query = r.query ? r.query : b.query;
      } else {
        if (r.path[0] == '/') t.path = removeDotSegments(r.path);
        else {
          std::string merged;
          if (b.authority && b.path.empty()) merged = "/" + r.path;
          else {
            size_t last = b.path.find_last_of('/');
            merged = (last == std::string::npos ? std::string() : b.path.substr(0, last + 1)) + r.path;
          }
          t.path = removeDotSegments(merged);
        }
        t.query = r.query;
      }
      t.authority = b.authority;
    }
    t.scheme = b.scheme;
  }
  t.fragment = r.fragment;
  return join(t);
}

bool keepInPath(unsigned char c) {
  // strchr also finds the terminating zero, so the caller has to rule out a zero byte first.
  return isalnum(c) || strchr("-._~!$&'()*+,;=:@/", c) != nullptr;
}

}  // namespace

std::string Url::percentEncodePath(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string o;
  // Expects unencoded text: "%" is itself escaped, so encoding twice changes the result. "?" and
  // "#" are escaped too, or they would end the path.
  for (unsigned char c : path) {
    if (c != 0 && keepInPath(c)) o += static_cast<char>(c);
    else {
      o += '%';
      o += hex[c >> 4];
      o += hex[c & 15];
    }
  }
  return o;
}

namespace {
// The decoded text; with from, also where each decoded character begins in s (and s.size() last).
std::string decode(std::string_view s, std::vector<size_t>* from) {
  std::string o;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    // For "a%20b" the text is "a b" and from holds 0, 1, 4, 5; the closing entry lets a range end
    // at the last character.
    if (from) from->push_back(i);
    // "%00" stays as it is: no path holds a zero byte, and one would cut the path short at open().
    if (s[i] == '%' && i + 2 < s.size() && val(s[i + 1]) >= 0 && val(s[i + 2]) >= 0 &&
        (val(s[i + 1]) | val(s[i + 2])) != 0) {
      o += static_cast<char>(val(s[i + 1]) * 16 + val(s[i + 2]));
      i += 2;
    } else {
      o += s[i];
    }
  }
  if (from) from->push_back(s.size());
  return o;
}
}  // namespace

std::string Url::percentDecode(std::string_view s) { return decode(s, nullptr); }

Url Url::fileURLWithPath(std::string_view path, std::optional<bool> isDirectory) {
  std::string p(path);
  if (p.empty() || p[0] != '/') {
    char buf[PATH_MAX];
    std::string cwd = getcwd(buf, sizeof buf) ? buf : "/";
    if (cwd.empty() || cwd.back() != '/') cwd += '/';
    p = cwd + p;
  }
  // Settled before the trailing slashes are stripped below. An empty path has become the current
  // directory with a slash by now, so it counts as a directory by default.
  bool dir = isDirectory.value_or(!p.empty() && p.back() == '/');
  p = removeDotSegments(p);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (dir && p.back() != '/') p += '/';
  Url u;
  u.relative_ = "file://" + percentEncodePath(p);
  return u;
}

std::optional<Url> Url::withString(std::string_view s, const Url* base) {
  if (s.empty()) return std::nullopt;
  // A "%" passes without a look at the digits after it; decode leaves a malformed escape as it
  // stands.
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}')
      return std::nullopt;
  Url u;
  u.relative_ = std::string(s);
  // A copy, so the caller's base need not outlive this URL.
  if (base && !base->empty()) u.base_ = std::make_shared<const Url>(*base);
  return u;
}

std::string Url::absoluteString() const {
  if (!base_) return relative_;
  return resolve(relative_, base_->absoluteString());
}

std::string Url::scheme() const {
  Parts p = split(absoluteString());
  std::string s = p.scheme.value_or("");
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

bool Url::hasDirectoryPath() const {
  std::string p = split(absoluteString()).path;
  return !p.empty() && p.back() == '/';
}

std::string Url::path() const {
  // Slashes are stripped after decoding, so a trailing "%2F" goes as well.
  std::string p = percentDecode(split(absoluteString()).path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string Url::lastPathComponent() const {
  std::string p = path();
  if (p == "/") return p;
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string Url::pathExtension() const {
  std::string name = lastPathComponent();
  size_t dot = name.find_last_of('.');
  // A leading or final dot makes no extension: ".profile" and "name." have none, "a.tar.gz" has
  // "gz".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot + 1);
}

Url Url::absoluteURL() const {
  Url u;
  u.relative_ = absoluteString();
  return u;
}

namespace {
// encodedPath must already be percent-encoded and the joined text not empty, because withString's
// result is dereferenced unchecked.
Url withPath(const Url& u, const std::string& encodedPath) {
  Parts p = split(u.absoluteString());
  p.path = encodedPath;
  // In a relative reference a colon in the first segment would read as the end of a scheme.
  if (!p.scheme && !p.authority) {
    for (size_t i = 0; i < p.path.size() && p.path[i] != '/'; ++i)
      if (p.path[i] == ':') p.path.replace(i, 1, "%3A");
  }
  return *Url::withString(join(p));
}
std::string encodedPathOf(const Url& u) {
  return split(u.absoluteString()).path;
}
}  // namespace

Url Url::URLByAppendingPathComponent(std::string_view component, bool isDirectory) const {
  std::string p = encodedPathOf(*this);
  // Together with the stripping of the component's leading slashes, this puts one slash at the
  // joint. Slashes inside the component remain separators, and one at its end makes a directory
  // URL even without isDirectory.
  if (p.empty() || p.back() != '/') p += '/';
  std::string c(component);
  while (!c.empty() && c.front() == '/') c.erase(0, 1);
  p += percentEncodePath(c);
  if (isDirectory && p.back() != '/') p += '/';
  return withPath(*this, p);
}

Url Url::URLByAppendingPathExtension(std::string_view extension) const {
  std::string p = encodedPathOf(*this);
  // The slash is set aside and put back, so "/a/b/" with "txt" becomes "/a/b.txt/".
  bool dir = !p.empty() && p.back() == '/';
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  p += "." + percentEncodePath(extension);
  if (dir) p += '/';
  return withPath(*this, p);
}

Url Url::URLByDeletingLastPathComponent() const {
  std::string p = encodedPathOf(*this);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.find_last_of('/');
  // "/a/b" gives "/a/" and the root stays "/". A lone "b" gives "./", as an empty path would not
  // name a directory.
  p = slash == std::string::npos ? std::string("./") : p.substr(0, slash + 1);
  return withPath(*this, p);
}

Url Url::URLByDeletingPathExtension() const {
  std::string ext = pathExtension();
  if (ext.empty()) return absoluteURL();
  // The extension is found in the decoded path; the cut is made where those characters lie in the
  // path as it is written, which may encode them otherwise than percentEncodePath would.
  std::string p = encodedPathOf(*this);
  std::vector<size_t> from;
  std::string decoded = decode(p, &from);
  // Skips the slashes that path() strips, so that end lies just after the extension. For
  // "/a%2Etxt/", decoded as "/a.txt/", end is 6 and dot is 2; from maps them to 8 and 2, and
  // cutting those six characters leaves "/a/".
  size_t end = decoded.size();
  while (end > 1 && decoded[end - 1] == '/') --end;
  size_t dot = end - ext.size() - 1;
  p.erase(from[dot], from[end] - from[dot]);
  return withPath(*this, p);
}

std::string Url::description() const {
  if (!base_) return relative_;
  return relative_ + " -- " + base_->description();
}

bool Url::operator==(const Url& o) const {
  if (relative_ != o.relative_) return false;
  // Bases are compared in turn down the chain, so two URLs with the same absolute form but
  // different bases are unequal.
  if (!base_ || !o.base_) return !base_ && !o.base_;
  return *base_ == *o.base_;
}

}  // namespace zelo
