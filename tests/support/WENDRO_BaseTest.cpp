/*
 * Exercises a class's static helpers: folder lookup, temporary files, host and startup texts,
 * memory figures, string functions and hex dumps. Where a result depends on the machine, the
 * expected value is built here from the system's own sources, such as uname, /proc/meminfo and
 * /etc/os-release, so the tests hold no fixed machine facts. Some tests steer the helpers through
 * environment variables and unset them afterwards, so a value the process inherited is not
 * restored.
 */
#include "support/WENDRO_Base.h"

#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using B = WENDRO_Base;

TEST(WENDRO_Base, StandardFoldersByKindAndDomain) {
  setenv("XDG_DOCUMENTS_DIR", "/srv/docs", 1);
  // An inherited value could replace the "~/.cache" that the caches case expects.
  unsetenv("XDG_CACHE_HOME");
  struct Case {
    uint64_t kind, domains;
    // No value means that none of the asked domains has such a folder, or that the kind is
    // unknown, as with 9999.
    std::optional<std::string> expected;
  } cases[] = {
      {B::DocumentDirectory, 0, "/srv/docs"},                 // 0 searches every domain, the user's first
      {B::CachesDirectory, B::UserDomain, "~/.cache"},        // the tilde is left as it is
      {B::CachesDirectory, B::LocalDomain | B::SystemDomain, "/var/cache"},
      {B::ApplicationSupportDirectory, B::SystemDomain, "/usr/share"},
      {B::UserDirectory, B::UserDomain, std::nullopt},
      {B::UserDirectory, B::AllDomains, "/home"},
      {B::DocumentDirectory, B::NetworkDomain, std::nullopt},
      {9999, 0, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(B::firstFoundDirectoryTypeInDomain(c.kind, c.domains), c.expected) << c.kind << "/" << c.domains;
  // The same call gave "/srv/docs" above, so the lookup has to read the variable afresh each time
  // and fall back to the home folder once it is gone.
  unsetenv("XDG_DOCUMENTS_DIR");
  EXPECT_EQ(B::firstFoundDirectoryTypeInDomain(B::DocumentDirectory, 0), "~/Documents");
}

TEST(WENDRO_Base, SafeTempFilesAreNewEmptyAndTheOwnersAlone) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/zelo-base-XXXXXX";
  fs::path folder = mkdtemp(tmpl);
  setenv("TMPDIR", folder.c_str(), 1);

  auto a = B::safeTempFile();
  auto b = B::safeTempFile();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& p : {*a, *b}) {
    EXPECT_EQ(fs::path(p).parent_path(), folder);
    EXPECT_EQ(fs::path(p).filename().string().size(), 16u);
    EXPECT_EQ(fs::file_size(p), 0u);
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Starts at a value that fails the check below, so passing it proves the call stored a
  // descriptor. The caller owns that descriptor and closes it.
  int fd = -2;
  auto c = B::safeTempFile(&fd);
  ASSERT_TRUE(c);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "x", 1), 1);
  close(fd);
  // The byte written through the descriptor shows up under the returned path, so both name the
  // same file.
  EXPECT_EQ(fs::file_size(*c), 1u);

  setenv("TMPDIR", (folder / "missing").c_str(), 1);
  // A failed call has to overwrite this with -1, or a caller could write to or close an unrelated
  // descriptor.
  fd = 7;
  EXPECT_FALSE(B::safeTempFile(&fd));
  EXPECT_EQ(fd, -1);
  unsetenv("TMPDIR");
  fs::remove_all(folder);
}

namespace {
// Reads up to the first zero byte, or the whole file if there is none, then trims trailing white
// space such as the newline sysfs adds. A file that can't be opened gives an empty string, which
// the model lookup below relies on to try its second source.
std::string firstLineOf(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line, '\0');  // the device tree ends its text with a zero
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}
// Matching the key together with "=" keeps VERSION from matching a VERSION_ID line. One pair of
// enclosing double quotes is removed, so NAME="Some OS" gives Some OS. A missing key gives an
// empty string.
std::string osReleaseField(const std::string& key) {
  std::ifstream in("/etc/os-release");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) {
      std::string v = line.substr(key.size() + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  return "";
}
}  // namespace

// The banner's whole text, each figure taken from where the system keeps it; only the free memory,
// which moves while the test runs, is matched as a number.
TEST(WENDRO_Base, StartupAndHostTexts) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  std::string model = firstLineOf("/sys/class/dmi/id/product_name");
  if (model.empty()) model = firstLineOf("/proc/device-tree/model");
  const std::optional<std::string> host =
      model.empty() ? std::nullopt : std::optional<std::string>(model + " (" + u.machine + ")");
  EXPECT_EQ(B::hostModelAndArch(), host);

  uint64_t totalKB = 0;
  {
    std::ifstream in("/proc/meminfo");
    std::string key;
    in >> key >> totalKB;
    ASSERT_EQ(key, "MemTotal:");
  }
  char libc[32];
  // Three decimals are always printed, so a library version of "2.36" is expected as "2.360".
  snprintf(libc, sizeof libc, "%.3f", strtod(gnu_get_libc_version(), nullptr));
  const std::string name = osReleaseField("NAME"), version = osReleaseField("VERSION");
  ASSERT_FALSE(name.empty() || version.empty());
  const std::string before = std::string(80, '^') + "\n" + program_invocation_short_name + " starting up\n" + name + " " +
                             version + " (Linux " + u.release + ") foundation (" + libc + ");\n" +
                             std::to_string(totalKB / 1024) + "MB (";
  const std::string after = "MB free); " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " CPU; " +
                            (std::endian::native == std::endian::little ? "LittleEndian" : "BigEndian") +
                            " (64-bit); " + host.value_or("(null)");
  const std::string s = B::startupInfo();
  // Guards the subtractions below: in a shorter text the head and tail would overlap and the
  // unsigned length of the middle would wrap round.
  ASSERT_GT(s.size(), before.size() + after.size()) << s;
  EXPECT_EQ(s.substr(0, before.size()), before);
  EXPECT_EQ(s.substr(s.size() - after.size()), after);
  const std::string free = s.substr(before.size(), s.size() - before.size() - after.size());
  ASSERT_FALSE(free.empty());
  // Checked before std::stoull, which would accept leading digits and ignore whatever follows
  // them.
  EXPECT_EQ(free.find_first_not_of("0123456789"), std::string::npos) << free;
  EXPECT_LE(std::stoull(free), totalKB / 1024);

  auto vm = B::vmStats();
  ASSERT_TRUE(vm);
  auto bytes = vm->unsignedInteger("freeBytes"), pages = vm->unsignedInteger("freePages");
  ASSERT_TRUE(bytes && pages);
  EXPECT_EQ(vm->unsignedInteger("freeMB"), *bytes >> 20);
  // The byte count must be a whole number of bytes per page.
  EXPECT_EQ(*bytes % *pages, 0u);
}

TEST(WENDRO_Base, StringAdditions) {
  using namespace WENDRO_NSStringAdditions;
  // Two strings to find and one replacement: the second is removed, inside the range only.
  EXPECT_EQ(stringByReplacingSubStringsWithValues("ab-ab-cd|ab-cd", {"ab", "cd"}, {"X"}, 0, 0, 8),
            "X-X-|ab-cd");
  EXPECT_EQ(stringByReplacingSubStringsWithValues("Foo foo", {"FOO"}, {"bar"}, NSCaseInsensitiveSearch, 0, 99),
            "bar bar");
  // The range covers only the middle letter: "aaa" becomes "aba" by the first pair, and the second
  // pair then turns that new b into c.
  EXPECT_EQ(stringByReplacingSubStringsWithValues("aaa", {"a", "b"}, {"b", "c"}, 0, 1, 1), "aca");  // in turn
  EXPECT_EQ(stringByReplacingSubStringsWithValues("xyz", {"y"}, {"Y"}, 0, 50, 5), "xyz");          // range clamped
  // In UTF-16 units the second é is at index 2. Counted in UTF-8 bytes, index 2 would be the
  // hyphen and nothing would be replaced.
  EXPECT_EQ(stringByReplacingSubStringsWithValues("é-é", {"é"}, {"e"}, 0, 2, 1), "é-e");           // UTF-16 units

  // The two orders differ on purpose. The numeric one reads digit runs as numbers, so 9 sorts
  // before 10 and 007 equals 7. The localized one goes character by character, so "9" sorts after
  // "1", and it finds the two photo paths equal although their folder, extension and case differ.
  struct Cmp {
    const char *a, *b;
    int numeric, localized;
  } cases[] = {
      {"file9", "file10", -1, 1},
      {"File10", "file10", 0, 0},
      {"img007", "img7", 0, -1},
      {"a2b", "a2c", -1, -1},
      {"/x/Photo.JPG", "/y/photo.png", -1, 0},
      {"abc", "ab", 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numericalCaseInsensitiveCompare(c.a, c.b), c.numeric) << c.a << " " << c.b;
    EXPECT_EQ(myLocalizedCompare(c.a, c.b), c.localized) << c.a << " " << c.b;
  }
  EXPECT_EQ(stringByDeletingCharactersInSet("a-b_c é!", "-_!é"), "abc ");
}

TEST(WENDRO_Base, HexdumpCollapsesRepeatedLinesAndPathToSelf) {
  // Four equal rows of 16 zeros and a lone byte: the first row is printed, the other three become
  // the "repeated" line, and the last row starts at 64, or 0x40.
  zelo::Data d(16 * 4, 0);
  d.push_back(1);
  std::string dump = WENDRO_NSDataAdditions::hexdump(d, 0, d.size());
  EXPECT_EQ(dump,
            "00000000  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "* last line repeated 3 times\n"
            "00000040  01                                                |.|\n");
  // The length is cut to the one byte left, and the printed offset counts from the start of the
  // range, not of the data.
  EXPECT_EQ(WENDRO_NSDataAdditions::hexdump(d, 64, 100), "00000000  01                                                |.|\n");
  EXPECT_EQ(WENDRO_NSDataAdditions::hexdump(d, 1000, 5), "");
  auto self = WENDRO_NSObjectAdditions::pathToSelf();
  ASSERT_TRUE(self);
  EXPECT_TRUE(fs::exists(*self));
}
