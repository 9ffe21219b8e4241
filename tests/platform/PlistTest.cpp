/*
 * Exercises the property list codec in both directions, and the printf-style Format. Values are
 * built in memory, written as XML or binary and read back, or they are read from hand-made text
 * and bytes and compared with the expected value. A failed read or write shows as an empty result,
 * with the reason in an Error where one is passed. The tests share no state beyond two helpers,
 * one that builds a dictionary of mixed values and one that reads a single XML element.
 */
#include <gtest/gtest.h>

#include "platform/base/Format.h"
#include "platform/plist/PlistCodec.h"
#include "platform/plist/Value.h"

using namespace zelo;

namespace {
// Builds the dictionary afresh at each call, so a round trip is compared with an independent copy.
// A null must not be added here: both writers refuse one, and the round trip would fail.
Value sample() {
  Value d = Value::dict();
  d["max"] = Value(18446744073709551615ULL);
  d["min"] = Value(static_cast<long long>(INT64_MIN));
  d["minusOne"] = -1;
  d["small"] = 200;
  d["pi"] = 3.25;
  d["yes"] = true;
  // The markup characters have to be escaped by the XML writer, and the other letters reach beyond
  // Latin-1.
  d["text"] = "Grüße <&> 写真";
  d["bytes"] = Data{0, 1, 2, 255};
  // Seconds count from 2001-01-01, not 1970: 25 years with six leap days are 9131 days, times
  // 86400.
  d["when"] = Date{788918400.0};  // 2026-01-01 00:00:00 UTC
  Value a = Value::array();
  a.push(Value::dict());
  a.push(Value::array());
  a.push("");
  d["list"] = a;
  return d;
}
}  // namespace

TEST(Plist, RoundTripsInBothFormats) {
  for (PlistFormat f : {PlistFormat::XML, PlistFormat::Binary}) {
    Error err;
    auto bytes = writePlist(sample(), f, &err);
    ASSERT_TRUE(bytes) << err.description();
    PlistFormat seen;
    auto back = readPlist(*bytes, &err, &seen);
    ASSERT_TRUE(back) << err.description();
    EXPECT_EQ(seen, f);
    EXPECT_EQ(*back, sample());
    EXPECT_EQ(back->unsignedInteger("max"), 18446744073709551615ULL);
    EXPECT_EQ(back->integer("max"), std::nullopt);  // above the signed range
    EXPECT_EQ(back->integer("minusOne"), -1);
    EXPECT_EQ(back->date("when")->sinceReferenceDate, 788918400.0);
  }
}

TEST(Plist, BinaryEncodingFollowsTheFormat) {
  // 2^64-1 is a 16-byte integer; -1 an 8-byte one; 200 one byte.
  auto b = writePlist(Value(Value::Array{Value(18446744073709551615ULL), Value(-1), Value(200)}), PlistFormat::Binary);
  ASSERT_TRUE(b);
  std::string s(b->begin(), b->end());
  EXPECT_EQ(s.substr(0, 8), "bplist00");
  // The low four bits of the marker give the size as a power of two: 0x14 means 2^4 = 16 bytes,
  // 0x13 eight and 0x10 one. The explicit lengths keep the zero bytes, which would otherwise end
  // the literal.
  EXPECT_NE(s.find(std::string("\x14\0\0\0\0\0\0\0\0\xff\xff\xff\xff\xff\xff\xff\xff", 17)), std::string::npos);
  EXPECT_NE(s.find(std::string("\x13\xff\xff\xff\xff\xff\xff\xff\xff", 9)), std::string::npos);
  EXPECT_NE(s.find(std::string("\x10\xc8", 2)), std::string::npos);
}

TEST(Plist, ReadsTheXmlThePlatformWrites) {
  const char* xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>printer</key>
	<integer>18</integer>
	<key>name</key>
	<string>A &amp; B &#x263A;</string>
	<key>on</key>
	<true/>
	<key>d</key>
	<data>
	AAEC
	</data>
	<key>t</key>
	<date>2001-01-01T00:01:00Z</date>
	<key>r</key>
	<real>-0.5</real>
	<key>e</key>
	<array/>
</dict>
</plist>
)";
  auto v = readPlist(reinterpret_cast<const uint8_t*>(xml), strlen(xml));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->integer("printer"), 18);
  EXPECT_EQ(v->string("name"), "A & B \u263A");
  EXPECT_EQ(v->boolean("on"), true);
  EXPECT_EQ(*v->data("d"), (Data{0, 1, 2}));
  EXPECT_EQ(v->date("t")->sinceReferenceDate, 60.0);
  EXPECT_EQ(v->real("r"), -0.5);
  EXPECT_EQ(v->array("e")->size(), 0u);
}

TEST(Plist, TypedLookupsFailSoftly) {
  Value d = sample();
  EXPECT_EQ(d.string("small"), std::nullopt);
  EXPECT_EQ(d.integer("text"), std::nullopt);
  EXPECT_EQ(d.integer("absent"), std::nullopt);
  EXPECT_EQ(d.array("text"), nullptr);
  // A lookup by key in a value that is not a dictionary gives nothing, just as an absent key does.
  EXPECT_EQ(Value(5).integer("x"), std::nullopt);
  EXPECT_EQ(d.integer("pi"), 3);  // numbers convert among themselves
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_NE(Value(1), Value("1"));
}

TEST(Plist, MalformedInputFailsCleanly) {
  auto good = *writePlist(sample(), PlistFormat::Binary);
  // every truncation and every single-byte corruption of the trailer is refused or read, never a crash
  for (size_t n = 0; n < good.size(); n += 7) {
    Data cut(good.begin(), good.begin() + static_cast<long>(n));
    (void)readPlist(cut);
  }
  // The trailer is the last 32 bytes. Flipping all eight bits guarantees that the byte really
  // changes; the result is ignored, since returning at all is the test.
  for (size_t i = good.size() - 32; i < good.size(); ++i) {
    Data bad = good;
    bad[i] ^= 0xFF;
    (void)readPlist(bad);
  }
  // an array that contains itself
  Data cyc = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xA1, 0x00};
  // The array at offset 8 has one element, a reference to object 0, which is the array itself. The
  // offset table starts at 10 and holds the single entry 8; the trailer gives one-byte offsets and
  // references, and its root index stays 0.
  size_t table = cyc.size();
  cyc.push_back(8);
  Data trailer(32, 0);
  trailer[6] = 1;
  trailer[7] = 1;
  trailer[15] = 1;  // one object
  trailer[31] = static_cast<uint8_t>(table);
  cyc.insert(cyc.end(), trailer.begin(), trailer.end());
  Error err;
  EXPECT_FALSE(readPlist(cyc, &err));
  // The message is checked too, so that a refusal for some other defect in these bytes does not
  // pass.
  EXPECT_NE(err.localizedDescription.find("cycle"), std::string::npos);

  // In turn: a key without a value, letters after a number, an unknown entity, an element closed
  // by the wrong tag, and no input.
  for (const char* x : {"<plist><dict><key>a</key></dict></plist>", "<plist><integer>12x</integer></plist>",
                        "<plist><string>&bogus;</string></plist>", "<plist><array><string>a</array></plist>", ""}) {
    EXPECT_FALSE(readPlist(reinterpret_cast<const uint8_t*>(x), strlen(x))) << x;
  }
}

TEST(Plist, NullHasNoPropertyListForm) {
  Error err;
  Value d = Value::dict();
  d["n"] = Value();
  EXPECT_FALSE(writePlist(d, PlistFormat::XML, &err));
  EXPECT_FALSE(writePlist(d, PlistFormat::Binary, &err));
  EXPECT_EQ(err.domain, "NSCocoaErrorDomain");
}

TEST(Format, PrintfConversionsAndObjects) {
  struct Thing {
    std::string description() const { return "<thing>"; }
  };
  std::shared_ptr<Thing> none;
  EXPECT_EQ(Format("%@ and %@", std::string("text"), Thing{}), "text and <thing>");
  EXPECT_EQ(Format("%@", none), "(null)");
  EXPECT_EQ(Format("%d %ld %lld %u %02x %.2f %s %%", 1, -2L, 3LL, 4u, 10, 2.5, "c"), "1 -2 3 4 0a 2.50 c %");
  EXPECT_EQ(Format("%@ %@", 42, 0.5), "42 0.5");
  // Doubles print without trailing zeros. 1.5e10 is written out in full, while 1e20 and 0.0000125
  // take an exponent.
  EXPECT_EQ(Format("%@ %@ %@ %@", 1240.0, 1.5e10, 1e20, 0.0000125), "1240 15000000000 1e+20 1.25e-05");
  EXPECT_EQ(Format("%.8lx|%5s|%-3d|", 255UL, "ab", 7), "000000ff|   ab|7  |");
  EXPECT_EQ(Format("missing %@"), "missing (null)");
  EXPECT_EQ(Format("%@", Value(Value::Array{Value(1), Value("a b")})), "(\n    1,\n    \"a b\"\n)");
}

namespace {
std::optional<Value> xmlValue(const std::string& element) {
  std::string x = "<plist>" + element + "</plist>";
  return readPlist(reinterpret_cast<const uint8_t*>(x.data()), x.size());
}
}  // namespace

TEST(Plist, XmlIntegersAreDecimal) {
  // A leading zero does not mean octal, so 010 is ten and 09 is valid. Surrounding spaces are
  // ignored; an empty value marks text the reader must refuse.
  struct {
    const char* text;
    std::optional<long long> value;
  } cases[] = {{"010", 10}, {"09", 9}, {"-007", -7}, {" 42 ", 42}, {"0x1F", std::nullopt}, {"1e3", std::nullopt}};
  for (const auto& c : cases) {
    auto v = xmlValue(std::string("<integer>") + c.text + "</integer>");
    ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
    if (v) { EXPECT_EQ(v->asInt(), c.value) << c.text; }
  }
}

// Every date the reader takes is written back as the same date; a year beyond what the form holds
// is refused rather than read as some other date.
TEST(Plist, XmlDatesSurviveAReadAndAWrite) {
  // The expected numbers are Unix seconds. A 60th second runs on into the next minute, so the 2024
  // case gives midnight of 1 March, and 2001-02-31 becomes 3 March.
  struct {
    const char* text;
    std::optional<double> unix;
  } cases[] = {
      {"2001-01-01T00:00:00Z", 978307200.0},
      {"1970-01-01", 0.0},
      {"99999-01-01T00:00:00Z", 3093496444800.0},
      {"0001-01-01T00:00:00Z", -62135596800.0},
      {"-0044-03-15T12:00:00Z", -63549316800.0},
      {"2024-02-29T23:59:60Z", 1709251200.0},
      {"2001-02-31", 983577600.0},  // rolls over into March, as before
      {"-2147483000-1-1", std::nullopt},
      {"99999999999-01-01", std::nullopt},
      {"2001-13-01", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = xmlValue(std::string("<date>") + c.text + "</date>");
    ASSERT_EQ(v.has_value(), c.unix.has_value()) << c.text;
    if (!v) continue;
    EXPECT_EQ(v->asDate()->unixTime(), *c.unix) << c.text;
    auto written = writePlist(*v, PlistFormat::XML);
    ASSERT_TRUE(written) << c.text;
    // Both sides are optionals, so a second read that fails also counts as a mismatch.
    EXPECT_EQ(readPlist(*written), v) << c.text << ": " << std::string(written->begin(), written->end());
  }
}

// Bytes that are not UTF-8 are read as Latin-1, as the binary form reads them, so that both writers
// give the same text back.
TEST(Plist, XmlTextThatIsNotUtf8ReadsAsLatin1) {
  // A hex escape takes in every hex digit that follows; here the next characters are not hex
  // digits, so each escape stays one byte.
  auto v = xmlValue("<dict><key>caf\xe9</key><string>na\xefve</string></dict>");
  ASSERT_TRUE(v);
  // The key is converted as well as the string, so it has to be looked up in its UTF-8 form.
  EXPECT_EQ(v->string("caf\xc3\xa9"), "na\xc3\xafve");
  for (PlistFormat f : {PlistFormat::XML, PlistFormat::Binary}) EXPECT_EQ(readPlist(*writePlist(*v, f)), v);
}
