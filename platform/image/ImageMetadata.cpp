// EXIF data inside JPEG (APP1 "Exif"), PNG (eXIf) and TIFF files. A rewrite never moves existing
// bytes: a value of the same size is overwritten in place, anything else is written as a new IFD at
// the end of the TIFF block that replaces the old one in the chain, so that offsets held elsewhere in
// the block (maker notes, thumbnails, strips) stay valid. A value is overwritten in place only where
// it lies clear of the header, of every IFD table and of every other value: a file may say a value
// lies anywhere, and writing there would break what the file still needs.
#include "platform/image/ImageMetadata.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

namespace zelo::image {

namespace {

constexpr uint16_t kOrientation = 0x0112, kDateTime = 0x0132, kMake = 0x010F, kModel = 0x0110,
                   kSoftware = 0x0131, kWidth = 0x0100, kHeight = 0x0101, kExifIfd = 0x8769;
constexpr uint16_t kDateTimeOriginal = 0x9003, kDateTimeDigitized = 0x9004, kOffsetTime = 0x9010,
                   kOffsetTimeOriginal = 0x9011, kOffsetTimeDigitized = 0x9012, kPixelX = 0xA002, kPixelY = 0xA003;
constexpr uint16_t kShort = 3, kLong = 4, kAscii = 2;
// Bounds the work a damaged entry count can cause; readIfd refuses a larger table outright instead
// of reading part of it.
constexpr size_t kMaxEntries = 1000;

// Bytes per component of a TIFF field type. An unknown type gives 0, which valueOf turns into "no
// value": such an entry is carried along in a rewrite but not interpreted.
size_t typeSize(uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
  }
}

// One 12-byte IFD entry. Its field holds the value itself when that takes at most 4 bytes,
// otherwise the value's offset from the start of the block; both are in the block's byte order.
struct Entry {
  uint16_t tag = 0, type = 0;
  uint32_t count = 0;
  std::array<uint8_t, 4> field{};
  size_t at = 0;     // where the entry lies in the block; 0 for a new one
  Data newValue;     // the value of a new or changed entry, placed when its IFD is written
  bool changed = false;
};

// An IFD held in memory. modified means that the entries differ from the table in the block, so
// the IFD has to be appended anew; overwriting a value in place leaves it false.
struct Ifd {
  bool present = false;
  std::vector<Entry> entries;
  uint32_t next = 0;
  bool modified = false;
};

// A stretch of the block that something of the file needs: the header, an IFD table, or the value of
// the entry at owner (0 for the first two).
struct Claim {
  // Half-open range. An IFD starts at offset 8 or later and its first entry 2 bytes after that, so
  // no existing entry has offset 0 and the value is free to mean "no owner".
  size_t start, end, owner;
};

// Reads and edits the caller's block through a reference. Appending may reallocate the block, so
// positions are kept as offsets, not as pointers or iterators.
struct Tiff {
  Data& d;
  bool le = false;
  std::string err;
  std::vector<Claim> claims;

  // Keeps the first message, as it names the cause, and returns false so that a check can report
  // and leave in one statement.
  bool fail(std::string e) {
    if (err.empty()) err = std::move(e);
    return false;
  }
  // Subtracts instead of adding, so a huge length cannot wrap round: at 10 with length 2^64 - 1
  // the sum would be 9 and seem to fit.
  bool in(uint64_t at, uint64_t len) const { return at <= d.size() && len <= d.size() - at; }
  // No bounds check here or in u32: the caller must have tested the range with in(), or taken the
  // offset from valueOf.
  uint16_t u16(size_t at) const {
    return le ? static_cast<uint16_t>(d[at] | d[at + 1] << 8) : static_cast<uint16_t>(d[at] << 8 | d[at + 1]);
  }
  uint32_t u32(size_t at) const {
    uint32_t a = d[at], b = d[at + 1], c = d[at + 2], e = d[at + 3];
    return le ? (a | b << 8 | c << 16 | e << 24) : (a << 24 | b << 16 | c << 8 | e);
  }
  void bytes16(uint8_t* p, uint16_t v) const {
    if (le) { p[0] = static_cast<uint8_t>(v); p[1] = static_cast<uint8_t>(v >> 8); }
    else { p[0] = static_cast<uint8_t>(v >> 8); p[1] = static_cast<uint8_t>(v); }
  }
  void bytes32(uint8_t* p, uint32_t v) const {
    for (int i = 0; i < 4; ++i) p[le ? i : 3 - i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void append16(uint16_t v) { uint8_t b[2]; bytes16(b, v); d.insert(d.end(), b, b + 2); }
  void append32(uint32_t v) { uint8_t b[4]; bytes32(b, v); d.insert(d.end(), b, b + 4); }

  bool header(uint32_t& ifd0) {
    if (d.size() < 8) return fail("EXIF data too short");
    if (d[0] == 'I' && d[1] == 'I') le = true;
    else if (d[0] == 'M' && d[1] == 'M') le = false;
    else return fail("EXIF data without byte order");
    if (u16(2) != 42) return fail("EXIF data without its TIFF mark");
    ifd0 = u32(4);
    return true;
  }

  // Accepts a table only when all of it fits: 2 bytes of count, 12 per entry and 4 for the next
  // offset, so 42 bytes for 3 entries. Where the values lie is left to valueOf, so one bad value
  // does not cost the whole IFD.
  bool readIfd(uint32_t off, Ifd& out) {
    if (off < 8 || !in(off, 2)) return fail("IFD offset out of range");
    size_t n = u16(off);
    if (n > kMaxEntries || !in(off + 2, n * 12 + 4)) return fail("IFD runs past the data");
    out = Ifd{};
    out.present = true;
    for (size_t i = 0; i < n; ++i) {
      size_t at = off + 2 + 12 * i;
      Entry e;
      e.tag = u16(at);
      e.type = u16(at + 2);
      e.count = u32(at + 4);
      std::copy(d.begin() + static_cast<long>(at + 8), d.begin() + static_cast<long>(at + 12), e.field.begin());
      e.at = at;
      out.entries.push_back(e);
    }
    out.next = u32(off + 2 + 12 * n);
    return true;
  }

  // Where an entry's value lies; nothing when it runs outside the data.
  std::optional<std::pair<size_t, size_t>> valueOf(const Entry& e) const {
    // Multiplied in 64 bits: a count near 2^32 times 8 bytes would overflow 32 bits and pass for a
    // small value.
    uint64_t size = static_cast<uint64_t>(typeSize(e.type)) * e.count;
    if (size == 0) return std::nullopt;
    // A short value is located in the block's table, not in e.field, so the two copies have to be
    // kept equal; set() does that.
    if (size <= 4) return std::pair<size_t, size_t>(e.at + 8, size);
    uint32_t off = le ? (e.field[0] | e.field[1] << 8 | e.field[2] << 16 | static_cast<uint32_t>(e.field[3]) << 24)
                      : (static_cast<uint32_t>(e.field[0]) << 24 | e.field[1] << 16 | e.field[2] << 8 | e.field[3]);
    if (!in(off, size)) return std::nullopt;
    return std::pair<size_t, size_t>(off, static_cast<size_t>(size));
  }

  // Text up to its first NUL. When there is none, find gives npos and substr keeps the whole
  // value.
  std::optional<std::string> ascii(const Entry& e) const {
    if (e.type != kAscii) return std::nullopt;
    auto v = valueOf(e);
    if (!v) return std::nullopt;
    std::string s(d.begin() + static_cast<long>(v->first), d.begin() + static_cast<long>(v->first + v->second));
    s = s.substr(0, s.find('\0'));
    return s;
  }
  // The first component of a SHORT or LONG. A SHORT occupies the first two bytes of the 4-byte
  // field in either byte order, so reading at the start of the value suits both.
  std::optional<uint32_t> number(const Entry& e) const {
    auto v = valueOf(e);
    if (!v || e.count < 1) return std::nullopt;
    if (e.type == kShort) return u16(v->first);
    if (e.type == kLong) return u32(v->first);
    return std::nullopt;
  }

  // The first entry with the tag wins, as in set(). The pointer goes into the entries vector, so
  // adding an entry can invalidate it.
  static const Entry* find(const Ifd& ifd, uint16_t tag) {
    for (const auto& e : ifd.entries)
      if (e.tag == tag) return &e;
    return nullptr;
  }

  // Records what the IFD occupies: its table and the values that lie outside it.
  void claim(uint32_t off, const Ifd& ifd) {
    // A table of 2 entries at offset 8 claims 8 to 38. Values of up to 4 bytes are inside that
    // range already; longer ones get a claim in their entry's name, so that an entry can still
    // overwrite its own value.
    claims.push_back({off, off + 2 + 12 * ifd.entries.size() + 4, 0});
    for (const auto& e : ifd.entries)
      if (auto v = valueOf(e); v && v->second > 4) claims.push_back({v->first, v->first + v->second, e.at});
  }
  // The IFDs that follow in the chain (a thumbnail's, further pages'), as far as they can be read.
  void claimChain(uint32_t next) {
    // A damaged chain can lead back to an IFD already visited; remembering the offsets ends such a
    // loop, and the limit of 64 ends a very long chain.
    std::set<uint32_t> seen;
    for (int i = 0; i < 64 && next != 0 && seen.insert(next).second; ++i) {
      Ifd more;
      // A later IFD that cannot be read does not fail the edit, so the error text returns to what
      // it was before the attempt.
      std::string keep = err;
      if (!readIfd(next, more)) {
        err = keep;
        return;
      }
      claim(next, more);
      next = more.next;
    }
  }
  // With valuesOnly, the header and the tables do not count: a field of a table may change, as long
  // as no value the file keeps lies over it.
  bool clearOfClaims(size_t start, size_t end, size_t owner, bool valuesOnly = false) const {
    // Ranges are half open: a value that ends at 40 does not collide with one that starts there.
    // Skipping the owner's claims lets an entry replace its own bytes.
    for (const auto& c : claims)
      if (c.owner != owner && !(valuesOnly && c.owner == 0) && start < c.end && c.start < end) return false;
    return true;
  }

  // Sets a tag: in place when the old value has the same type and size and lies clear of everything
  // else the file holds, else as a changed entry.
  void set(Ifd& ifd, uint16_t tag, uint16_t type, uint32_t count, const Data& value) {
    for (auto& e : ifd.entries) {
      if (e.tag != tag) continue;
      // Once an entry is changed, its value waits in newValue and its field no longer describes
      // bytes in the block, so it must not be written in place.
      if (e.type == type && e.count == count && !e.changed) {
        // A value of up to 4 bytes lies inside its own IFD's table, whose claim would always
        // collide with it. Only other entries' values are tested in that case.
        if (auto v = valueOf(e); v && v->second == value.size() &&
                                 clearOfClaims(v->first, v->first + v->second, e.at, v->second <= 4)) {
          std::copy(value.begin(), value.end(), d.begin() + static_cast<long>(v->first));
          // append() writes unchanged entries from their fields. If an orientation is set here and
          // a date then forces IFD0 to be rewritten, a stale field would bring the old orientation
          // back.
          if (value.size() <= 4) std::copy(d.begin() + static_cast<long>(e.at + 8), d.begin() + static_cast<long>(e.at + 12), e.field.begin());
          return;
        }
      }
      // Its old value is no longer kept, and no longer stands in the way of anything.
      std::erase_if(claims, [&](const Claim& c) { return c.owner == e.at; });
      e.type = type;
      e.count = count;
      e.newValue = value;
      e.changed = true;
      ifd.modified = true;
      return;
    }
    // A tag the IFD lacks goes to the end for now; append() sorts it into place.
    Entry e;
    e.tag = tag;
    e.type = type;
    e.count = count;
    e.newValue = value;
    e.changed = true;
    ifd.entries.push_back(e);
    ifd.modified = true;
  }

  // Writes the IFD (and its new values) at the end of the block; its offset.
  std::optional<uint32_t> append(Ifd& ifd) {
    // Stable: of duplicate tags the reader takes the first, which must stay first.
    std::stable_sort(ifd.entries.begin(), ifd.entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    // New values are written ahead of the table, so each field already holds its final offset when
    // the entries follow. Unchanged entries keep their fields and go on pointing at the old bytes.
    for (auto& e : ifd.entries) {
      if (!e.changed) continue;
      // Clearing first leaves the unused bytes of a short value zero: orientation 6 in a
      // big-endian block becomes 0 6 0 0.
      e.field = {};
      if (e.newValue.size() <= 4) {
        std::copy(e.newValue.begin(), e.newValue.end(), e.field.begin());
      } else {
        // TIFF wants values and IFDs to begin at even offsets, hence the padding byte here and
        // before the table.
        if (d.size() % 2) d.push_back(0);
        bytes32(e.field.data(), static_cast<uint32_t>(d.size()));
        d.insert(d.end(), e.newValue.begin(), e.newValue.end());
      }
    }
    if (d.size() % 2) d.push_back(0);
    uint64_t off = d.size();
    // The 6 bytes are the entry count and the next offset. TIFF offsets have 32 bits, so a table
    // that would end beyond them could not be addressed.
    if (off + 6 + 12 * ifd.entries.size() > UINT32_MAX) {
      fail("EXIF data too large");
      return std::nullopt;
    }
    append16(static_cast<uint16_t>(ifd.entries.size()));
    for (const auto& e : ifd.entries) {
      append16(e.tag);
      append16(e.type);
      append32(e.count);
      d.insert(d.end(), e.field.begin(), e.field.end());
    }
    // Carries over the old link, which keeps the IFDs behind this one reachable.
    append32(ifd.next);
    return static_cast<uint32_t>(off);
  }
};

// The closing NUL counts as part of an ASCII value: the 19 characters of a date become a count of
// 20.
Data asciiValue(const std::string& s) {
  Data v(s.begin(), s.end());
  v.push_back(0);
  return v;
}

// ---- reading ----

void readTiffProperties(Data& block, Value& props, bool sizeFromTags) {
  // A block with an unreadable header or IFD0 adds nothing and reports nothing, so damaged EXIF
  // data does not cost the caller the properties it has from elsewhere.
  Tiff t{block, false, {}, {}};
  uint32_t off;
  Ifd ifd0;
  if (!t.header(off) || !t.readIfd(off, ifd0)) return;
  Value tiff = Value::dict(), exif = Value::dict();
  for (auto [tag, key] : {std::pair{kMake, "Make"}, {kModel, "Model"}, {kSoftware, "Software"}, {kDateTime, "DateTime"}})
    if (const Entry* e = Tiff::find(ifd0, tag))
      if (auto s = t.ascii(*e)) tiff.set(key, *s);
  if (const Entry* e = Tiff::find(ifd0, kOrientation))
    if (auto o = t.number(*e)) {
      // Given twice: in the TIFF dictionary and at the top level of the properties.
      tiff.set(kCGImagePropertyOrientation, Value(static_cast<long long>(*o)));
      props.set(kCGImagePropertyOrientation, Value(static_cast<long long>(*o)));
    }
  // Asked for with TIFF files alone; JPEG and PNG state their size in their own headers.
  if (sizeFromTags) {
    const Entry* w = Tiff::find(ifd0, kWidth);
    const Entry* h = Tiff::find(ifd0, kHeight);
    if (w && h)
      if (auto wv = t.number(*w), hv = t.number(*h); wv && hv) {
        props.set(kCGImagePropertyPixelWidth, Value(static_cast<long long>(*wv)));
        props.set(kCGImagePropertyPixelHeight, Value(static_cast<long long>(*hv)));
      }
  }
  Ifd ex;
  // A pointer back to IFD0 is ignored, as is an Exif IFD that cannot be read; what IFD0 gave is
  // still reported.
  if (const Entry* p = Tiff::find(ifd0, kExifIfd))
    if (auto eo = t.number(*p); eo && *eo != off && t.readIfd(*eo, ex)) {
      for (auto [tag, key] : {std::pair{kDateTimeOriginal, kCGImagePropertyExifDateTimeOriginal},
                              {kDateTimeDigitized, kCGImagePropertyExifDateTimeDigitized},
                              {kOffsetTime, "OffsetTime"},
                              {kOffsetTimeOriginal, kCGImagePropertyExifOffsetTimeOriginal},
                              {kOffsetTimeDigitized, "OffsetTimeDigitized"}})
        if (const Entry* e = Tiff::find(ex, tag))
          if (auto s = t.ascii(*e)) exif.set(key, *s);
      for (auto [tag, key] : {std::pair{kPixelX, "PixelXDimension"}, {kPixelY, "PixelYDimension"}})
        if (const Entry* e = Tiff::find(ex, tag))
          if (auto n = t.number(*e)) exif.set(key, Value(static_cast<long long>(*n)));
    }
  // A dictionary without entries is left out, so its presence means that at least one of its tags
  // was read.
  if (tiff.size()) props.set(kCGImagePropertyTIFFDictionary, tiff);
  if (exif.size()) props.set(kCGImagePropertyExifDictionary, exif);
}

// JPEG and PNG store their numbers big-endian, whatever the byte order of the EXIF block inside
// them. The caller checks the bounds.
uint16_t be16(const Data& d, size_t at) { return static_cast<uint16_t>(d[at] << 8 | d[at + 1]); }
uint32_t be32(const Data& d, size_t at) {
  return static_cast<uint32_t>(d[at]) << 24 | static_cast<uint32_t>(d[at + 1]) << 16 | d[at + 2] << 8 | d[at + 3];
}

enum class Kind { None, Jpeg, Png, Tiff };
// Goes by the leading bytes alone. For TIFF the number 42 must be stored in the byte order that
// the first two letters announce.
Kind kindOf(const Data& d) {
  if (d.size() >= 4 && d[0] == 0xFF && d[1] == 0xD8) return Kind::Jpeg;
  static const uint8_t png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (d.size() >= 8 && memcmp(d.data(), png, 8) == 0) return Kind::Png;
  if (d.size() >= 8 && ((d[0] == 'I' && d[1] == 'I' && d[2] == 42 && d[3] == 0) ||
                        (d[0] == 'M' && d[1] == 'M' && d[2] == 0 && d[3] == 42)))
    return Kind::Tiff;
  return Kind::None;
}

// ---- JPEG segments ----
struct Segment {
  uint8_t marker;
  size_t start, end;  // from its 0xFF to the end of its data
};
struct Jpeg {
  std::vector<Segment> segments;
  size_t scan = 0;  // where the image data begins (the SOS marker)
};

// Lists the segments between the start marker and SOS, where the compressed data begins. Running
// out of data or meeting the end marker before SOS is an error, as there is no image then.
bool parseJpeg(const Data& d, Jpeg& j, std::string& err) {
  // Steps over the 2-byte start marker, which kindOf has checked.
  size_t at = 2;
  for (;;) {
    if (at + 1 >= d.size() || d[at] != 0xFF) {
      err = "JPEG data ends or breaks before its image data";
      return false;
    }
    while (at + 1 < d.size() && d[at + 1] == 0xFF) ++at;
    if (at + 1 >= d.size()) break;
    uint8_t m = d[at + 1];
    if (m == 0xDA) {
      j.scan = at;
      return true;
    }
    if (m == 0xD9) break;
    // Restart markers and TEM stand alone, with no length behind them. They are stepped over and
    // not listed as segments.
    if ((m >= 0xD0 && m <= 0xD7) || m == 0x01) {
      at += 2;
      continue;
    }
    if (at + 4 > d.size()) break;
    // The length counts its own 2 bytes but not the marker: a segment at offset 2 with length 16
    // ends at 20, where the next marker is due.
    size_t len = be16(d, at + 2);
    if (len < 2 || at + 2 + len > d.size()) break;
    j.segments.push_back({m, at, at + 2 + len});
    at += 2 + len;
  }
  err = "JPEG data without image data";
  return false;
}

// XMP uses APP1 as well, so the marker is not enough and the tag decides. Marker, length and tag
// take 10 bytes, and the TIFF block starts right behind them.
bool isExifSegment(const Data& d, const Segment& s) {
  static const uint8_t tag[6] = {'E', 'x', 'i', 'f', 0, 0};
  return s.marker == 0xE1 && s.end - s.start >= 10 && memcmp(&d[s.start + 4], tag, 6) == 0;
}
// C4, C8 and CC fall within the range of the frame headers but mean Huffman tables, a reserved
// marker and arithmetic coding conditions.
bool isFrameHeader(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

// ---- PNG chunks ----
struct Chunk {
  size_t start, length;  // the chunk begins with its length; the data starts 8 bytes later
  std::string type;
};
// Succeeds once IEND is reached, with IHDR first and at least 8 bytes long. imageProperties relies
// on that when it reads width and height from the first chunk without further checks.
bool parsePng(const Data& d, std::vector<Chunk>& chunks, size_t& endOfImage, std::string& err) {
  size_t at = 8;
  while (at + 12 <= d.size()) {
    size_t len = be32(d, at);
    // Length, type and checksum take 12 bytes, which the loop condition has found present, so the
    // subtraction cannot go below zero.
    if (len > d.size() - at - 12) break;
    Chunk c{at, len, std::string(d.begin() + static_cast<long>(at + 4), d.begin() + static_cast<long>(at + 8))};
    chunks.push_back(c);
    at += 12 + len;
    if (c.type == "IEND") {
      // Marks the byte after IEND, from which a rewrite copies whatever follows the image.
      endOfImage = at;
      if (chunks.front().type != "IHDR" || chunks.front().length < 8) break;
      return true;
    }
  }
  err = "PNG data broken or incomplete";
  return false;
}

// The CRC-32 that PNG uses, low bit first, with a table built at the first call. The inversion at
// both ends lets an earlier result be passed as crc to continue over more bytes.
uint32_t crc32(const uint8_t* p, size_t n, uint32_t crc = 0) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void appendBE32(Data& o, uint32_t v) {
  for (int i = 3; i >= 0; --i) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// ---- editing a TIFF block ----
bool editTiff(Data& block, const MetadataChanges& ch, std::string& err) {
  // These 14 bytes are a big-endian header pointing to offset 8, a count of 0 and no next IFD. If
  // an orientation is all that is set, the IFD0 that replaces it is appended at offset 14.
  if (block.empty()) block = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};  // an empty IFD0
  Tiff t{block, false, {}, {}};
  uint32_t ifd0Offset;
  Ifd ifd0, exif;
  if (!t.header(ifd0Offset) || !t.readIfd(ifd0Offset, ifd0)) return err = t.err, false;
  // Every claim has to be recorded before the first set(), which decides by them whether it may
  // write in place.
  t.claims.push_back({0, 8, 0});
  t.claim(ifd0Offset, ifd0);
  if (const Entry* p = Tiff::find(ifd0, kExifIfd)) {
    auto off = t.number(*p);
    // Stricter than reading: going on without the old Exif IFD would drop its entries from the
    // file. A pointer to IFD0 is refused because one table would then be edited as two separate
    // copies.
    if (!off || *off == ifd0Offset || !t.readIfd(*off, exif)) return err = "EXIF IFD unreadable: " + t.err, false;
    t.claim(*off, exif);
  }
  t.claimChain(ifd0.next);
  if (ch.orientation) {
    // A SHORT takes 2 bytes. The value fits, as copyWithChangedMetadata has limited it to 1-8.
    Data v(2);
    t.bytes16(v.data(), static_cast<uint16_t>(*ch.orientation));
    t.set(ifd0, kOrientation, kShort, 1, v);
  }
  if (ch.dateTime) {
    // The text is local time and the offset names its zone, so both must come from the same date.
    // With their NULs they take 20 and 7 bytes.
    Data text = asciiValue(exifTextFromDate(*ch.dateTime));
    Data offset = asciiValue(exifOffsetFromDate(*ch.dateTime));
    t.set(ifd0, kDateTime, kAscii, static_cast<uint32_t>(text.size()), text);
    for (uint16_t tag : {kDateTimeOriginal, kDateTimeDigitized})
      t.set(exif, tag, kAscii, static_cast<uint32_t>(text.size()), text);
    for (uint16_t tag : {kOffsetTime, kOffsetTimeOriginal, kOffsetTimeDigitized})
      t.set(exif, tag, kAscii, static_cast<uint32_t>(offset.size()), offset);
  }
  // The Exif IFD goes first because IFD0 has to hold its new offset. An existing pointer can
  // usually be overwritten in place; a missing one becomes a new entry, which marks IFD0 as
  // modified and has it appended below.
  if (exif.modified) {
    auto off = t.append(exif);
    if (!off) return err = t.err, false;
    Data v(4);
    t.bytes32(v.data(), *off);
    t.set(ifd0, kExifIfd, kLong, 1, v);
  }
  if (ifd0.modified) {
    // Bytes 4 to 8 hold the offset of IFD0. The header's own claim is left out of the test, but a
    // value lying over these bytes would be destroyed, so the edit stops.
    if (!t.clearOfClaims(4, 8, 0, true)) return err = "EXIF data with a value over its header", false;
    auto off = t.append(ifd0);
    if (!off) return err = t.err, false;
    // The new IFD0 takes effect here. The position is looked up after append(), which may have
    // moved the block's storage.
    t.bytes32(&block[4], *off);
  }
  return true;
}

}  // namespace

// Each case returns its properties on success, or leaves the switch with err set, so that failures
// share the exit at the end.
std::optional<Value> imageProperties(const Data& d, std::string* error) {
  std::string err;
  Value props = Value::dict();
  switch (kindOf(d)) {
    case Kind::Jpeg: {
      Jpeg j;
      if (!parseJpeg(d, j, err)) break;
      bool haveExif = false;
      for (const auto& s : j.segments) {
        // Marker, length and precision take 5 bytes, then come height and width with 2 each: hence
        // 9 bytes at least, with height at 5 and width at 7. The first frame header counts.
        if (isFrameHeader(s.marker) && s.end - s.start >= 9 && !props.find(kCGImagePropertyPixelWidth)) {
          props.set(kCGImagePropertyPixelHeight, Value(static_cast<long long>(be16(d, s.start + 5))));
          props.set(kCGImagePropertyPixelWidth, Value(static_cast<long long>(be16(d, s.start + 7))));
        }
        // The first EXIF segment counts, the same one that copyWithChangedMetadata edits.
        if (!haveExif && isExifSegment(d, s)) {
          Data block(d.begin() + static_cast<long>(s.start + 10), d.begin() + static_cast<long>(s.end));
          readTiffProperties(block, props, false);
          haveExif = true;
        }
      }
      return props;
    }
    case Kind::Png: {
      std::vector<Chunk> chunks;
      size_t end;
      if (!parsePng(d, chunks, end, err)) break;
      props.set(kCGImagePropertyPixelWidth, Value(static_cast<long long>(be32(d, chunks[0].start + 8))));
      props.set(kCGImagePropertyPixelHeight, Value(static_cast<long long>(be32(d, chunks[0].start + 12))));
      for (const auto& c : chunks)
        if (c.type == "eXIf") {
          Data block(d.begin() + static_cast<long>(c.start + 8), d.begin() + static_cast<long>(c.start + 8 + c.length));
          readTiffProperties(block, props, false);
          break;
        }
      return props;
    }
    case Kind::Tiff: {
      // The reader takes a modifiable block, so it gets a copy of the constant input.
      Data block = d;
      readTiffProperties(block, props, true);
      // readTiffProperties does not report failure; a missing width shows that the header, IFD0 or
      // the size tags could not be read.
      if (!props.find(kCGImagePropertyPixelWidth)) {
        err = "TIFF data without an image";
        break;
      }
      return props;
    }
    case Kind::None:
      err = "not a JPEG, PNG or TIFF image";
      break;
  }
  if (error) *error = err;
  return std::nullopt;
}

std::optional<Data> copyWithChangedMetadata(const Data& d, const MetadataChanges& ch, std::string* error) {
  std::string err;
  auto failed = [&](std::string e) -> std::optional<Data> {
    if (error) *error = std::move(e);
    return std::nullopt;
  };
  if (ch.orientation && (*ch.orientation < 1 || *ch.orientation > 8)) return failed("orientation out of range");
  switch (kindOf(d)) {
    case Kind::Jpeg: {
      Jpeg j;
      if (!parseJpeg(d, j, err)) return failed(err);
      // Points into j.segments and is later recognised by its address, so the list must stay as it
      // is until the copy is done.
      const Segment* exif = nullptr;
      for (const auto& s : j.segments)
        if (isExifSegment(d, s)) {
          exif = &s;
          break;
        }
      Data block;
      if (exif) block.assign(d.begin() + static_cast<long>(exif->start + 10), d.begin() + static_cast<long>(exif->end));
      if (!editTiff(block, ch, err)) return failed(err);
      // The 16-bit segment length covers itself, the 6-byte tag and the block, which leaves at
      // most 65527 bytes for the block.
      if (block.size() + 8 > 0xFFFF) return failed("EXIF data too large for a JPEG segment");
      Data app1 = {0xFF, 0xE1, static_cast<uint8_t>((block.size() + 8) >> 8), static_cast<uint8_t>(block.size() + 8),
                   'E', 'x', 'i', 'f', 0, 0};
      app1.insert(app1.end(), block.begin(), block.end());
      Data out(d.begin(), d.begin() + 2);
      bool placed = false;
      for (const auto& s : j.segments) {
        if (&s == exif) {
          out.insert(out.end(), app1.begin(), app1.end());
          placed = true;
          continue;
        }
        // a new EXIF segment goes after the JFIF header, which must come first
        if (!exif && !placed && s.marker != 0xE0) {
          out.insert(out.end(), app1.begin(), app1.end());
          placed = true;
        }
        out.insert(out.end(), d.begin() + static_cast<long>(s.start), d.begin() + static_cast<long>(s.end));
      }
      // Reached without a place when there were no segments or just APP0 ones; the new segment
      // then goes directly before the image data.
      if (!placed) out.insert(out.end(), app1.begin(), app1.end());
      // From SOS on everything is copied byte for byte, including anything behind the end of the
      // image.
      out.insert(out.end(), d.begin() + static_cast<long>(j.scan), d.end());
      return out;
    }
    case Kind::Png: {
      std::vector<Chunk> chunks;
      size_t end;
      if (!parsePng(d, chunks, end, err)) return failed(err);
      const Chunk* exif = nullptr;
      for (const auto& c : chunks)
        if (c.type == "eXIf") {
          exif = &c;
          break;
        }
      Data block;
      if (exif) block.assign(d.begin() + static_cast<long>(exif->start + 8), d.begin() + static_cast<long>(exif->start + 8 + exif->length));
      if (!editTiff(block, ch, err)) return failed(err);
      Data chunk;
      appendBE32(chunk, static_cast<uint32_t>(block.size()));
      chunk.insert(chunk.end(), {'e', 'X', 'I', 'f'});
      chunk.insert(chunk.end(), block.begin(), block.end());
      // The checksum covers the type and the data but not the length, so it starts 4 bytes in.
      appendBE32(chunk, crc32(chunk.data() + 4, chunk.size() - 4));
      Data out(d.begin(), d.begin() + 8);
      bool placed = false;
      for (const auto& c : chunks) {
        // An existing chunk is replaced where it stands. A new one goes before the first IDAT,
        // since PNG does not let it stand between IDAT chunks, or before IEND when there is no
        // IDAT.
        if (&c == exif || (!exif && !placed && (c.type == "IDAT" || c.type == "IEND"))) {
          out.insert(out.end(), chunk.begin(), chunk.end());
          placed = true;
          // The old chunk is dropped, whereas the chunk that a new one was put in front of still
          // has to be copied.
          if (&c == exif) continue;
        }
        out.insert(out.end(), d.begin() + static_cast<long>(c.start), d.begin() + static_cast<long>(c.start + 12 + c.length));
      }
      out.insert(out.end(), d.begin() + static_cast<long>(end), d.end());
      return out;
    }
    case Kind::Tiff: {
      Data out = d;
      if (!editTiff(out, ch, err)) return failed(err);
      return out;
    }
    case Kind::None:
      break;
  }
  return failed("not a JPEG, PNG or TIFF image");
}

// With an offset the text is read in that zone: "2024:05:03 10:20:30" and "+02:00" give 08:20:30
// UTC. Without one, or with one that does not parse, it is taken as local time of the machine.
std::optional<Date> dateFromExifText(std::string_view text, std::optional<std::string_view> offset) {
  std::string s(text);
  int y, mo, da, h, mi, se;
  char a, b;
  // Eight conversions must succeed, and the date's two separators must be the same, either colons
  // or hyphens: "2024-05:03" is refused.
  if (sscanf(s.c_str(), "%4d%c%2d%c%2d %2d:%2d:%2d", &y, &a, &mo, &b, &da, &h, &mi, &se) != 8 || a != b ||
      (a != ':' && a != '-'))
    return std::nullopt;
  // Second 60 is let through for leap seconds; the conversion below carries it into the next
  // minute.
  if (y < 1 || mo < 1 || mo > 12 || da < 1 || da > 31 || h > 23 || mi > 59 || se > 60 || h < 0 || mi < 0 || se < 0)
    return std::nullopt;
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = da;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = se;
  if (offset) {
    std::string o(*offset);
    int oh, om;
    char sign;
    if (sscanf(o.c_str(), "%c%2d:%2d", &sign, &oh, &om) == 3 && (sign == '+' || sign == '-')) {
      time_t utc = timegm(&t);
      // Local time is UTC plus the offset, so the offset is subtracted: "-05:30" gives -19800,
      // which moves the result 19800 seconds later.
      long delta = (oh * 3600L + om * 60L) * (sign == '-' ? -1 : 1);
      return Date::fromUnix(static_cast<double>(utc - delta));
    }
  }
  // Leaves it to mktime to find out whether daylight saving time applied on that date.
  t.tm_isdst = -1;
  time_t local = mktime(&t);
  if (local == static_cast<time_t>(-1)) return std::nullopt;
  return Date::fromUnix(static_cast<double>(local));
}

std::string exifTextFromDate(const Date& d) {
  // Rounds down rather than towards zero, so times before 1970 also fall in the second they belong
  // to: -0.5 becomes -1, not 0.
  time_t s = static_cast<time_t>(std::floor(d.unixTime()));
  tm t{};
  localtime_r(&s, &t);
  char buf[32];
  strftime(buf, sizeof buf, "%Y:%m:%d %H:%M:%S", &t);
  return buf;
}

// The zone offset in force at that very date, daylight saving included, to go with the local text
// of exifTextFromDate.
std::string exifOffsetFromDate(const Date& d) {
  time_t s = static_cast<time_t>(std::floor(d.unixTime()));
  tm t{};
  localtime_r(&s, &t);
  // The sign is printed separately, so hours and minutes come from the absolute value: -12600
  // seconds gives 3 hours and 30 minutes, written "-03:30". The remainder keeps the hours below
  // 24.
  long off = std::labs(t.tm_gmtoff) % 86400;
  char buf[32];
  snprintf(buf, sizeof buf, "%c%02d:%02d", t.tm_gmtoff < 0 ? '-' : '+', static_cast<int>(off / 3600),
           static_cast<int>(off % 3600 / 60));
  return buf;
}

}  // namespace zelo::image
