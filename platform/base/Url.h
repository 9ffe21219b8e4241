#pragma once
// A URL as the platform keeps it: a string, relative to an optional base URL. File URLs are the common
// case (job files, images, profiles); their path is the percent-decoded path of the absolute form.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelo {

class Url {
 public:
  Url() = default;  // no URL: empty() is true

  // A file URL for the path; a relative path is taken against the current directory. A trailing
  // slash, or isDirectory, makes a directory URL ("file:///a/b/").
  static Url fileURLWithPath(std::string_view path, std::optional<bool> isDirectory = std::nullopt);
  // The string as it stands, relative to base when one is given; nothing for an empty string or one
  // with characters a URL cannot hold (blanks, controls, non-ASCII).
  static std::optional<Url> withString(std::string_view s, const Url* base = nullptr);

  bool empty() const { return relative_.empty() && !base_; }
  const std::string& relativeString() const { return relative_; }
  const Url* baseURL() const { return base_.get(); }
  // The URL resolved against its base (RFC 3986), or the string itself without a base.
  std::string absoluteString() const;
  std::string scheme() const;  // lower case
  bool isFileURL() const { return scheme() == "file"; }
  bool hasDirectoryPath() const;

  // The percent-decoded path of the absolute URL, without a trailing slash ("/" stays "/").
  std::string path() const;
  std::string lastPathComponent() const;
  std::string pathExtension() const;  // without the dot; empty when there is none

  // These give absolute URLs (the base folded in).
  Url URLByAppendingPathComponent(std::string_view component, bool isDirectory = false) const;
  Url URLByAppendingPathExtension(std::string_view extension) const;
  Url URLByDeletingLastPathComponent() const;
  Url URLByDeletingPathExtension() const;
  Url absoluteURL() const;

  // The platform's description: the string, followed by " -- " and the base when there is one.
  std::string description() const;
  // Equal when the strings and the bases are equal, as the platform compares URLs.
  bool operator==(const Url& o) const;

  static std::string percentEncodePath(std::string_view path);
  static std::string percentDecode(std::string_view s);

 private:
  std::string relative_;
  std::shared_ptr<const Url> base_;
};

}  // namespace zelo
