/*
 * Compares the helpers for byte dumps, C strings, UTF-16, digests, Base64, property lists,
 * addresses and file types with results written out as literals. Input bytes come from the small
 * builders below, and digests are turned into hex text so that a failure shows readable values.
 * Decoding cases expect either an exact string or no value, which keeps an empty result apart from
 * a refusal. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "platform/base/Format.h"
#include "support/WENDRO_ClassExtensions.h"

using zelo::Data;
using namespace HexRepresentation;

namespace {
// Takes ints so that characters and values above 0x7F can be mixed in one list; each keeps only
// its low 8 bits.
Data bytes(std::initializer_list<int> l) {
  Data d;
  for (int b : l) d.push_back(static_cast<uint8_t>(b));
  return d;
}
// The letters repeat after 26 bytes: byte 32 is 0x41 + 32 % 26 = 0x47, the value expected at the
// start of the second line in the Lines test.
Data range(size_t n) {
  Data d;
  for (size_t i = 0; i < n; ++i) d.push_back(static_cast<uint8_t>(0x41 + i % 26));
  return d;
}
// Two digits per byte, leading zero kept, so the text is twice as long as the data and 16 digits
// stand for 8 bytes.
std::string hex(const Data& d) {
  std::string s;
  for (uint8_t b : d) s += zelo::Format("%02x", b);
  return s;
}
}  // namespace

TEST(HexDump, Layout) {
  EXPECT_EQ(hexDump({}), "");
  // One byte more than a row holds: the second row has offset 0x10, and its short hex part is
  // padded so that the text column stays aligned. A newline opens each row; none closes the dump.
  EXPECT_EQ(hexDump(range(17)),
            "\n00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|"
            "\n00000010  51                                                |Q|");
  // 0x7F and 0x1F lie just outside printable ASCII and show as dots, while 0x20 is its lowest
  // value and shows as a space. The percent sign must come out as plain text, not act as a format.
  EXPECT_EQ(hexDump(bytes({0x25, 0x7F, 0x1F, 0x20})),
            "\n00000000  25 7f 1f 20                                       |%.. |");
}

TEST(HexString, Lines) {
  std::string s = hexString(range(33));
  // Each byte takes three characters, and one newline follows the 32nd: 33 * 3 + 1 = 100, with the
  // newline at index 96.
  EXPECT_EQ(s.size(), 33u * 3 + 1);
  EXPECT_EQ(s.substr(32 * 3, 1), "\n");
  EXPECT_EQ(s.substr(32 * 3 + 1), "47 ");
  EXPECT_EQ(hexString(bytes({1, 2, 3}), 2), "01 02 \n03 ");
  for (int16_t w : {0, -3}) EXPECT_EQ(hexString(bytes({1, 2, 3}), w), "01 02 03 ");  // no division by zero
  EXPECT_EQ(hexString2(bytes({0x41})), "000 41 A\n\n\n");
  // A byte outside ASCII keeps its hex but leaves the character column empty.
  EXPECT_EQ(hexString2(bytes({0xC8})), "000 c8 \n\n\n");
  EXPECT_EQ(hexString2({}), "\n\n");
  EXPECT_EQ(hexString({}), "");
}

TEST(CString, LimitsAndEncodings) {
  using namespace WENDRO_NSString;
  Data four = bytes({'a', 'b', 'c', 'd', 0, 0});
  // No terminating zero here, so only the limit or the buffer's size can end the text.
  Data six = bytes({'a', 'b', 'c', 'd', 'e', 'f'});
  // A max of 0 means no limit, and an empty out means that decoding is refused. A leading byte
  // order mark is dropped and, for NSUnicodeStringEncoding, decides the byte order; unmarked input
  // is read there as little-endian. The byte 0xE9 is a letter in Latin-1 but lies above ASCII's
  // 0x7F, so the same input succeeds once and fails once.
  struct Case {
    Data in;
    uint64_t max;
    uint64_t enc;
    std::optional<std::string> out;
  } cases[] = {
      {four, 6, NSUTF8StringEncoding, "abcd"},
      {six, 6, NSUTF8StringEncoding, "abcdef"},
      {six, 4, NSUTF8StringEncoding, "abcd"},
      {six, 0, NSUTF8StringEncoding, "abcdef"},  // no limit: stops at the buffer's end, not beyond
      {bytes({0, 'a'}), 2, NSUTF8StringEncoding, ""},
      {bytes({0xEF, 0xBB, 0xBF, 'h', 'i', 0}), 6, NSUTF8StringEncoding, "hi"},
      {bytes({'h', 'i'}), 1, NSUnicodeStringEncoding, std::nullopt},
      {bytes({'h', 0, 'i', 0, 0, 0}), 0, NSUnicodeStringEncoding, "hi"},
      {bytes({0xFE, 0xFF, 0, 'h', 0, 'i'}), 0, NSUnicodeStringEncoding, "hi"},
      {bytes({0, 'h', 0, 'i'}), 0, NSUTF16BigEndianStringEncoding, "hi"},
      {bytes({'h', 0, 0, 0, 0, 0, 0, 0}), 8, NSUTF32LittleEndianStringEncoding, "h"},
      {bytes({0xE9, 0}), 0, NSISOLatin1StringEncoding, "\u00e9"},
      {bytes({0xE9, 0}), 0, NSASCIIStringEncoding, std::nullopt},
      {bytes({0xFF, 0xFE, 0}), 0, NSUTF8StringEncoding, std::nullopt},  // malformed UTF-8
      {bytes({'a'}), 0, 9999, std::nullopt},
  };
  for (const auto& c : cases) {
    // The cases have no names, so the message prints the bytes and the encoding number to identify
    // the one that failed.
    EXPECT_EQ(stringWithCString(c.in.data(), c.in.size(), c.max, c.enc), c.out) << hex(c.in) << " " << c.enc;
  }
}

TEST(UTF16, MarksAndShortInput) {
  using namespace WENDRO_NSString;
  Data le = bytes({0x41, 0, 0x42, 0});
  EXPECT_EQ(stringFromUTF16LittleEndian(le.data(), le.size()), "AB");
  Data marked = bytes({0xFE, 0xFF, 0, 0x41});
  // The mark wins over the order in the function's name: after FE FF the bytes 00 41 are read as
  // 0x0041.
  EXPECT_EQ(stringFromUTF16LittleEndian(marked.data(), marked.size()), "A");
  EXPECT_EQ(stringFromUTF16BigEndian(le.data(), le.size()), "\u4100\u4200");
  // one byte and no byte: nothing is read beyond the input
  auto one = std::make_unique<uint8_t[]>(1);
  // 0xFF could begin a little-endian mark, so a check for the second byte without a look at the
  // size would leave this one-byte allocation.
  one[0] = 0xFF;
  EXPECT_EQ(stringFromUTF16LittleEndian(one.get(), 1), "");
  EXPECT_EQ(stringFromUTF16LittleEndian(nullptr, 0), "");
}

TEST(Digests, PublishedVectors) {
  using namespace WENDRO_NSData;
  // The number in a digest's name is its length in bytes, so digest16 gives 32 hex digits; plain
  // digest must equal digest32.
  Data abc = bytes({'a', 'b', 'c'});
  EXPECT_EQ(hex(digest16(abc)), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hex(digest20(abc)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(digest28(abc)), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
  EXPECT_EQ(hex(digest32(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(digest(abc)), hex(digest32(abc)));
  EXPECT_EQ(hex(digest48(abc)).substr(0, 16), "cb00753f45a35e8b");
  EXPECT_EQ(hex(digest64(abc)).substr(0, 16), "ddaf35a193617aba");
  EXPECT_EQ(hex(digest32({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Encodings, Base64AndBase16) {
  using namespace WENDRO_NSData;
  struct Case {
    const char* in;
    const char* b64;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (auto c : cases) {
    Data d(c.in, c.in + strlen(c.in));
    EXPECT_EQ(encodedBase64(d), c.b64);
    EXPECT_EQ(decodedBase64(c.b64), d);
  }
  EXPECT_EQ(decodedBase64("Zm9v\nYm*Fy"), (Data{'f', 'o', 'o', 'b', 'a', 'r'}));  // outside the alphabet: skipped
  EXPECT_EQ(encodedBase16(bytes({0x00, 0xAB, 0x7f})), "00AB7F");
  // Empty input gives no value here, whereas encodedBase64 returns an empty string, so callers
  // must test the result before using it.
  EXPECT_EQ(encodedBase16({}), std::nullopt);
  auto shared = std::make_shared<const Data>(bytes({1, 2, 3}));
  auto dd = asDispatchData(shared);
  EXPECT_EQ(dd.bytes, shared->data());  // not copied
  EXPECT_EQ(dd.size, 3u);
}

TEST(PlistText, RoundTripAndRefusals) {
  using namespace WENDRO_plist;
  zelo::Value d = zelo::Value::dict();
  d["serial"] = "DS6A12345";
  d["count"] = 3;
  auto text = asBase64EncodedString(d);
  ASSERT_TRUE(text);
  EXPECT_EQ(fromBase64EncodedString(zelo::Value(*text)), d);
  EXPECT_EQ(fromBase64EncodedString(zelo::Value(5)), std::nullopt);
  // A valid property list, but its root is an array; no value comes back, unlike for the
  // dictionary above.
  zelo::Value arr(zelo::Value::Array{zelo::Value(1)});
  auto arrText = WENDRO_NSData::encodedBase64(*zelo::writePlist(arr, zelo::PlistFormat::Binary));
  EXPECT_EQ(fromBase64EncodedString(zelo::Value(arrText)), std::nullopt);
  auto xml = stringWithPlistObject(d);
  ASSERT_TRUE(xml);
  EXPECT_NE(xml->find("<key>serial</key>"), std::string::npos);
  EXPECT_EQ(plistObject(*xml), d);
  EXPECT_EQ(plistObject("not a plist"), std::nullopt);
}

TEST(Strings, EmailAndTypes) {
  using WENDRO_email::isValidEmailAddress;
  EXPECT_TRUE(isValidEmailAddress("Operator@Studio.Example.COM"));
  EXPECT_TRUE(isValidEmailAddress("first.last+tag@example.org"));
  EXPECT_TRUE(isValidEmailAddress("x@[192.168.0.1]"));
  EXPECT_FALSE(isValidEmailAddress("no-at-sign.example.org"));
  // A host without a dot is refused, though the bracketed numeric address above is accepted.
  EXPECT_FALSE(isValidEmailAddress("a@localhost"));
  EXPECT_FALSE(isValidEmailAddress(std::string(300, 'a') + "@example.org"));
  // The extension is matched without regard to case, and a path without one conforms to nothing
  // here.
  EXPECT_TRUE(WENDRO_NSString::pathExtensionConformsToUTType("/x/IMG_1.JPG", "public.image"));
  EXPECT_FALSE(WENDRO_NSString::pathExtensionConformsToUTType("/x/job.plist", "public.image"));
  EXPECT_FALSE(WENDRO_NSString::pathExtensionConformsToUTType("/x/noext", "public.image"));
}
