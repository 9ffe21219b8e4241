// Numbers in property lists, settings and formatted text read and write the same under a locale with a
// decimal comma as under C: the program runs with the environment's locale, as Qt sets it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/base/Format.h"
#include "platform/plist/PlistCodec.h"
#include "platform/settings/Settings.h"
#include "tests/support/DecimalCommaLocale.h"

using namespace zelo;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string rather than an error, so callers have to
// check for that. Binary mode keeps every byte as it is on disk.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct ReadAndWritten {
  std::string error, xml, binary, description;
};

// Parses the bytes once and writes the result in both formats. When parsing fails only error is
// set and the other strings stay empty, so check error before comparing them. A failed write
// leaves its string empty without setting error.
ReadAndWritten readAndWrite(const std::string& bytes) {
  ReadAndWritten r;
  Error e;
  auto v = readPlist(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &e);
  if (!v) {
    r.error = e.description();
    return r;
  }
  auto xml = writePlist(*v, PlistFormat::XML);
  auto binary = writePlist(*v, PlistFormat::Binary);
  if (xml) r.xml.assign(xml->begin(), xml->end());
  if (binary) r.binary.assign(binary->begin(), binary->end());
  r.description = v->description();
  return r;
}

}  // namespace

TEST(DecimalComma, TheTestLocaleWritesADecimalComma) {
  ZELO_REQUIRE_DECIMAL_COMMA_LOCALE();
  zelotest::DecimalCommaScope de;
  ASSERT_TRUE(de.active);
  char buf[16];
  snprintf(buf, sizeof buf, "%g", 0.5);
  EXPECT_STREQ(buf, "0,5");  // else the tests below could not fail
}

TEST(DecimalComma, PropertyListsReadAndWriteByteForByteAsUnderC) {
  ZELO_REQUIRE_DECIMAL_COMMA_LOCALE();
  std::vector<std::string> inputs;
  for (const char* f : {"tests/core/fixtures/oldzelo-dnp.plist", "tests/core/fixtures/oldzelo-mitsu.plist",
                        "tests/core/fixtures/printpage-platform.xml", "tests/app/fixtures/hotfolders-platform.xml"}) {
    inputs.push_back(slurp(fs::path(ZELO_SOURCE_DIR) / f));
    ASSERT_FALSE(inputs.back().empty()) << f;
  }
  // Covers blanks around a number, a negative exponent, a large exponent, a whole-numbered real,
  // and a string that merely looks like a number.
  inputs.push_back("<plist><array><real>0.2</real><real> -1.5e-7 </real><real>788918400.5</real><real>3</real>"
                   "<real>1e300</real><string>1.5</string><integer>-12</integer></array></plist>");
  for (const auto& in : inputs) {
    // The reference result is taken before the scope object exists and the second one inside it.
    // Reading both inside would compare the comma locale with itself.
    ReadAndWritten c = readAndWrite(in);
    // Without this check two reads that failed alike would have equal, empty outputs and pass.
    ASSERT_EQ(c.error, "");
    zelotest::DecimalCommaScope de;
    ASSERT_TRUE(de.active);
    ReadAndWritten d = readAndWrite(in);
    EXPECT_EQ(d.error, "") << in.substr(0, 200);
    EXPECT_EQ(d.xml, c.xml);
    EXPECT_TRUE(d.binary == c.binary);
    EXPECT_EQ(d.description, c.description);
  }
  // Equality between the two locales would also hold if both wrote the same wrong text, so the
  // exact form is pinned here: the padded " -1.5e-7 " comes back as -1.5e-07 without its blanks.
  ReadAndWritten reals = readAndWrite(inputs.back());
  EXPECT_NE(reals.xml.find("<real>0.2</real>\n\t<real>-1.5e-07</real>\n\t<real>788918400.5</real>"), std::string::npos)
      << reals.xml;
}

TEST(DecimalComma, FormattedNumbersAndSettingsAreTheCLocales) {
  ZELO_REQUIRE_DECIMAL_COMMA_LOCALE();
  char tmpl[] = "/tmp/zelo-settings-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  zelotest::DecimalCommaScope de;
  ASSERT_TRUE(de.active);
  // 2.25 is exact in binary, so one decimal is a tie that goes to the even digit, 2.2, padded to
  // width five. The ' flag adds no grouping to 1234567.
  EXPECT_EQ(Format("%g|%.2f|%e|%5.1f|%'d", 0.2, 3.72, 1.5, 2.25, 1234567), "0.2|3.72|1.500000e+00|  2.2|1234567");
  EXPECT_EQ(Format("%@ %@ %@", 0.2, 1240.5, 1.25e-05), "0.2 1240.5 1.25e-05");
  // The sum needs 17 significant digits to read back as the same double; plain %g would shorten it
  // to 0.3.
  EXPECT_EQ(describe(0.1 + 0.2), "0.30000000000000004");
  Settings s((dir / "settings.plist").string());
  s.setValue(Value("1.5"), "text");
  s.setValue(Value(2.5), "real");
  EXPECT_EQ(s.doubleForKey("text"), 1.5);
  EXPECT_EQ(s.stringForKey("real"), "2.5");
  // A second object on the same path has to see the value while the first one is still alive.
  Settings again((dir / "settings.plist").string());
  EXPECT_EQ(again.doubleForKey("real"), 2.5);
  fs::remove_all(dir);
}
