/*
 * Checks URL parsing, resolution and path editing by comparing the encoded string with the decoded
 * path. File URLs are built from plain paths, while withString takes text that is already encoded
 * and gives an empty result when it is not valid. The editing calls return new URLs, so the tests
 * chain them.
 */
#include <gtest/gtest.h>

#include "platform/base/Url.h"

using zelo::Url;

TEST(UrlTest, FileUrlsKeepTheirPathThroughEncoding) {
  Url u = Url::fileURLWithPath("/Users/zelo/Jobs/photo 1 ü%.jpg");
  // The path is encoded as UTF-8 bytes, so ü becomes %C3%BC, and a literal percent sign becomes
  // %25 so that decoding gives it back.
  EXPECT_EQ(u.absoluteString(), "file:///Users/zelo/Jobs/photo%201%20%C3%BC%25.jpg");
  EXPECT_EQ(u.path(), "/Users/zelo/Jobs/photo 1 ü%.jpg");
  EXPECT_EQ(u.lastPathComponent(), "photo 1 ü%.jpg");
  EXPECT_EQ(u.pathExtension(), "jpg");
  EXPECT_TRUE(u.isFileURL());
  EXPECT_FALSE(u.hasDirectoryPath());
  // "b/.." cancels out and "." drops away, while the final slash stays and marks a directory.
  EXPECT_EQ(Url::fileURLWithPath("/a/b/../c/./d/").absoluteString(), "file:///a/c/d/");
  EXPECT_EQ(Url::fileURLWithPath("/").path(), "/");
  // An encoded zero byte stays encoded in the path, while %2F is decoded to a slash.
  EXPECT_EQ(Url::withString("file:///a/b%00c%2Fd")->path(), "/a/b%00c/d");
}

TEST(UrlTest, RelativeStringsResolveAgainstTheirBase) {
  // The final slash matters: relative names resolve inside "one" and do not replace it.
  Url base = *Url::withString("file:///jobs/one/");
  struct { const char* rel; const char* abs; } cases[] = {
      {"photo.jpg", "file:///jobs/one/photo.jpg"},
      {"../two/x.jpg", "file:///jobs/two/x.jpg"},
      {"../../../../x", "file:///x"},
      {"/abs.jpg", "file:///abs.jpg"},
      {"file:///other/y.png", "file:///other/y.png"},
  };
  // Resolution changes only the absolute form; the text as given must still be readable. Four
  // "../" steps from /jobs/one/ stop at the root and give /x.
  for (auto& c : cases) {
    Url u = *Url::withString(c.rel, &base);
    EXPECT_EQ(u.absoluteString(), c.abs) << c.rel;
    EXPECT_EQ(u.relativeString(), c.rel);
  }
  EXPECT_EQ(Url::withString("photo.jpg", &base)->description(), "photo.jpg -- file:///jobs/one/");
  EXPECT_FALSE(Url::withString("has blank"));
  EXPECT_FALSE(Url::withString(""));
}

TEST(UrlTest, PathEditing) {
  Url u = Url::fileURLWithPath("/jobs/photo.jpg");
  EXPECT_EQ(u.URLByDeletingLastPathComponent().absoluteString(), "file:///jobs/");
  EXPECT_EQ(u.URLByDeletingPathExtension().URLByAppendingPathExtension("zeloprintjob").path(),
            "/jobs/photo.zeloprintjob");
  EXPECT_EQ(u.URLByDeletingLastPathComponent().URLByAppendingPathComponent("a b", true).absoluteString(),
            "file:///jobs/a%20b/");
  EXPECT_EQ(Url::fileURLWithPath("/jobs/x"), Url::fileURLWithPath("/jobs/x"));
  EXPECT_FALSE(Url::fileURLWithPath("/jobs/x") == Url::fileURLWithPath("/jobs/y"));
}

// The extension is cut where it lies in the path as written, however the path encodes it.
TEST(UrlTest, DeletingThePathExtensionKeepsTheRestOfTheUrl) {
  // %70 is an encoded "p" and belongs to the extension, whereas the encoded slash in "a.b%2F" ends
  // it and is kept. A lone "%" is accepted too, and a query and fragment survive the cut.
  struct {
    const char* url;
    const char* result;
  } cases[] = {
      {"file:///tmp/photo.jpg", "file:///tmp/photo"},
      {"file:///tmp/photo.j%70g", "file:///tmp/photo"},
      {"file:///tmp/x.b[1]", "file:///tmp/x"},
      {"file:///tmp/a.b%2F", "file:///tmp/a%2F"},
      {"file:///tmp/dir.d/?q=1#f", "file:///tmp/dir/?q=1#f"},
      {"s.%", "s"},
      {"!s.%", "!s"},
      {"file:///tmp/noext", "file:///tmp/noext"},
  };
  for (const auto& c : cases) {
    Url u = *Url::withString(c.url);
    EXPECT_EQ(u.URLByDeletingPathExtension().absoluteString(), c.result) << c.url;
  }
  // A colon added to a relative reference's first segment must not turn it into a scheme.
  Url added = Url::withString("f")->URLByAppendingPathExtension(":");
  // The result is "f.:", and since a scheme may contain dots, "f." could be read as one.
  EXPECT_EQ(added.scheme(), "");
  EXPECT_EQ(added.pathExtension(), ":");
  EXPECT_EQ(added.URLByDeletingPathExtension().path(), "f");
}
