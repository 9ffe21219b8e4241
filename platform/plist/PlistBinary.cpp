// The binary property-list format ("bplist00"): objects, an offset table and a 32-byte trailer.
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "platform/base/Unicode.h"
#include "platform/plist/PlistCodec.h"

namespace zelo::plist {

namespace {

// Each level of nesting is a recursive call of object, so this bounds the stack a document can
// use.
constexpr size_t kMaxDepth = 512;
constexpr uint64_t kMaxObjects = 1u << 26;

// Decodes by following references from the top object: a reference indexes the offset table, the
// offset leads to a marker byte, and the marker's high nibble picks the type. readBinary must fill
// in and check the trailer fields first, since the arithmetic below relies on their ranges.
struct Reader {
  const uint8_t* b = nullptr;
  size_t n = 0;
  unsigned offsetSize = 0, refSize = 0;
  uint64_t numObjects = 0, topObject = 0, tableOffset = 0;
  std::string err;
  std::vector<uint64_t> path;  // objects on the way down, to refuse cycles
  uint64_t produced = 0;       // shared references may fan out: bound the values made in all

  // Keeps the first, innermost reason: a real cut short stays "truncated integer" although the
  // caller then reports "bad real".
  bool fail(std::string e) {
    if (err.empty()) err = std::move(e);
    return false;
  }
  // Reads big-endian: the bytes 01 02 give 258. The bound is tested by subtraction because at +
  // size could wrap around for a huge offset.
  bool readUInt(size_t at, unsigned size, uint64_t& out) {
    if (size == 0 || size > 8 || at > n || n - at < size) return fail("truncated integer");
    out = 0;
    for (unsigned i = 0; i < size; ++i) out = (out << 8) | b[at + i];
    return true;
  }
  bool offsetOf(uint64_t obj, size_t& out) {
    if (obj >= numObjects) return fail("object reference out of range");
    uint64_t off;
    if (!readUInt(static_cast<size_t>(tableOffset + obj * offsetSize), offsetSize, off)) return false;
    // Objects lie between the 8-byte header and the offset table, so an offset outside that range
    // cannot be one.
    if (off < 8 || off >= tableOffset) return fail("object offset out of range");
    out = static_cast<size_t>(off);
    return true;
  }
  // The count in the low nibble, or a following integer object when it is 0xF.
  bool count(size_t& at, uint8_t marker, uint64_t& out) {
    // On return at has moved from the marker to the first content byte. 0x53 gives 3 and moves it
    // by one; 0x5F 0x10 0x14 gives 20 and moves it by three.
    out = marker & 0x0F;
    ++at;
    if (out != 0x0F) return true;
    if (at >= n) return fail("truncated count");
    uint8_t m = b[at];
    if ((m & 0xF0) != 0x10) return fail("bad count marker");
    // The nibble is the power of two of the byte count: 0x10 is followed by one byte, 0x11 by two,
    // 0x13 by eight.
    unsigned size = 1u << (m & 0x0F);
    if (size > 8) return fail("count too large");
    if (!readUInt(at + 1, size, out)) return false;
    at += 1 + size;
    return true;
  }
  bool need(size_t at, uint64_t len) {
    // Content must end before the offset table, not just before the end of the buffer. The first
    // two tests make sure that at + len cannot wrap in the third.
    if (at > n || len > n - at || at + len > tableOffset) return fail("object runs past its end");
    return true;
  }

  bool object(uint64_t ref, Value& out) {
    // path holds the containers now being read, from the top down, so its size is the nesting
    // depth.
    if (path.size() >= kMaxDepth) return fail("nesting too deep");
    // Only ancestors are compared, so two siblings may share an object without being taken for a
    // cycle.
    for (uint64_t p : path)
      if (p == ref) return fail("reference cycle");
    // Counts visits, not distinct objects. Eight small arrays, each with ten references to the
    // next and the last with ten to one leaf, would stand for a hundred million leaves without
    // being a cycle.
    if (++produced > (1u << 23)) return fail("too many values");
    size_t at;
    if (!offsetOf(ref, at)) return false;
    uint8_t m = b[at];
    switch (m >> 4) {
      case 0x0:
        if (m == 0x00) { out = Value(); return true; }
        if (m == 0x08) { out = false; return true; }
        if (m == 0x09) { out = true; return true; }
        return fail("unknown marker");
      case 0x1: {
        unsigned size = 1u << (m & 0x0F);
        if (size == 16) {
          uint64_t hi, lo;
          if (!readUInt(at + 1, 8, hi) || !readUInt(at + 9, 8, lo)) return false;
          // a 128-bit integer holds the unsigned values above the signed range
          if (hi != 0 && hi != ~0ULL) return fail("integer out of range");
          out = Value(static_cast<unsigned long long>(lo));
          // A high half of all ones is the sign extension of a negative number, so sixteen bytes
          // of 0xFF give -1.
          if (hi == ~0ULL) out = Value(static_cast<long long>(lo));
          return true;
        }
        if (size > 8) return fail("bad integer size");
        uint64_t v;
        // Widths below eight bytes are zero-extended: 0x10 0xFF is 255, not -1. That is why the
        // writer gives negative numbers the full eight bytes.
        if (!readUInt(at + 1, size, v)) return false;
        if (size == 8) out = Value(static_cast<long long>(v));  // 8-byte integers are signed
        else out = Value(static_cast<long long>(v));
        return true;
      }
      case 0x2: {
        unsigned size = 1u << (m & 0x0F);
        uint64_t v;
        if (size == 4) {
          if (!readUInt(at + 1, 4, v)) return false;
          // readUInt has already put the bytes in the host's order, so the bits can be copied into
          // the float as they are.
          uint32_t u = static_cast<uint32_t>(v);
          float f;
          memcpy(&f, &u, 4);
          out = static_cast<double>(f);
          return true;
        }
        if (size != 8 || !readUInt(at + 1, 8, v)) return fail("bad real");
        double d;
        memcpy(&d, &v, 8);
        out = d;
        return true;
      }
      case 0x3: {
        uint64_t v;
        if (m != 0x33 || !readUInt(at + 1, 8, v)) return fail("bad date");
        double d;
        memcpy(&d, &v, 8);
        out = Date{d};
        return true;
      }
      case 0x4: {
        uint64_t len;
        if (!count(at, m, len) || !need(at, len)) return false;
        out = Data(b + at, b + at + len);
        return true;
      }
      case 0x5: {
        uint64_t len;
        if (!count(at, m, len) || !need(at, len)) return false;
        // ASCII; bytes above 127 are taken as Latin-1 so that nothing is lost
        std::string s;
        for (uint64_t i = 0; i < len; ++i) appendUtf8(s, b[at + i]);
        out = std::move(s);
        return true;
      }
      case 0x6: {
        uint64_t len;
        // Here len counts 16-bit units, not bytes; the SIZE_MAX test keeps len * 2 from wrapping
        // before need sees it.
        if (!count(at, m, len) || len > (SIZE_MAX / 2) || !need(at, len * 2)) return false;
        std::u16string u(len, u'\0');
        // Units are stored high byte first: 00 E9 becomes U+00E9.
        for (uint64_t i = 0; i < len; ++i) u[i] = static_cast<char16_t>((b[at + 2 * i] << 8) | b[at + 2 * i + 1]);
        out = utf16ToUtf8(u);
        return true;
      }
      case 0x8: {
        // The nibble holds the length less one, unlike the powers of two used for integers: 0x80
        // has one byte, 0x83 has four. Lengths above eight are refused by readUInt.
        unsigned size = (m & 0x0F) + 1;
        uint64_t v;
        if (!readUInt(at + 1, size, v)) return false;
        out = Uid{v};
        return true;
      }
      case 0xA: {
        uint64_t len;
        // Holding len to numObjects, itself at most kMaxObjects, keeps the product from
        // overflowing; need then proves that the references are there before memory is reserved
        // for them.
        if (!count(at, m, len) || len > numObjects || !need(at, len * refSize)) return false;
        Value::Array a;
        a.reserve(static_cast<size_t>(len));
        // Pushed before the elements are read so that one leading back here is caught. A failure
        // returns without the pop, which does no harm because it ends the whole read.
        path.push_back(ref);
        for (uint64_t i = 0; i < len; ++i) {
          uint64_t r;
          if (!readUInt(static_cast<size_t>(at + i * refSize), refSize, r)) return false;
          Value e;
          if (!object(r, e)) return false;
          a.push_back(std::move(e));
        }
        path.pop_back();
        out = std::move(a);
        return true;
      }
      case 0xD: {
        uint64_t len;
        if (!count(at, m, len) || len > numObjects || !need(at, len * 2 * refSize)) return false;
        Value::Dict d;
        path.push_back(ref);
        for (uint64_t i = 0; i < len; ++i) {
          uint64_t kr, vr;
          // The key references come first as a block, then the value references. With two pairs
          // and one-byte references, the keys are at at + 0 and at + 1, their values at at + 2 and
          // at + 3.
          if (!readUInt(static_cast<size_t>(at + i * refSize), refSize, kr) ||
              !readUInt(static_cast<size_t>(at + (len + i) * refSize), refSize, vr))
            return false;
          Value k, v;
          if (!object(kr, k)) return false;
          // The key was read as an ordinary object and may be of any type; asString is
          // dereferenced below on the strength of this test.
          if (!k.isString()) return fail("dictionary key is not a string");
          if (!object(vr, v)) return false;
          // When a key occurs twice, the later value replaces the earlier one.
          d.insert_or_assign(*k.asString(), std::move(v));
        }
        path.pop_back();
        out = std::move(d);
        return true;
      }
      default:
        return fail("unknown marker");
    }
  }
};

// Flattens a value tree into a numbered list with add, then lays the list out with finish.
// References are kept apart from the encoded bytes because their width depends on the number of
// objects, which is known only once the whole tree has been added.
struct Writer {
  std::vector<Data> objects;  // encoded objects, refs patched in after counting
  std::vector<std::vector<uint64_t>> refs;
  std::string err;

  static void appendCount(Data& o, uint8_t marker, uint64_t len) {
    // Fifteen itself cannot go into the nibble, since 0xF announces a separate integer. A string
    // of 14 bytes starts with 0x5E, one of 15 with 0x5F 0x10 0x0F.
    if (len < 15) {
      o.push_back(static_cast<uint8_t>(marker | len));
      return;
    }
    o.push_back(static_cast<uint8_t>(marker | 0x0F));
    appendInt(o, len);
  }
  static void appendBE(Data& o, uint64_t v, unsigned size) {
    for (int i = static_cast<int>(size) - 1; i >= 0; --i) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  // Takes the narrowest width that fits, for values and for long counts alike: 255 is 10 FF, 256
  // is 11 01 00. A value with the top bit set would be read back from eight bytes as negative, so
  // the UInt case does not come through here.
  static void appendInt(Data& o, uint64_t v) {
    if (v <= 0xFF) { o.push_back(0x10); appendBE(o, v, 1); }
    else if (v <= 0xFFFF) { o.push_back(0x11); appendBE(o, v, 2); }
    else if (v <= 0xFFFFFFFFull) { o.push_back(0x12); appendBE(o, v, 4); }
    else { o.push_back(0x13); appendBE(o, v, 8); }
  }

  uint64_t add(const Value& v) {
    // The slot is claimed before any child is added, so the first value passed in gets index 0,
    // which finish names as the top object. Equal values are not shared: each call makes a new
    // object.
    uint64_t idx = objects.size();
    objects.emplace_back();
    refs.emplace_back();
    Data o;
    switch (v.type()) {
      case Value::Type::Null: o.push_back(0x00); break;
      case Value::Type::Bool: o.push_back(*v.asBool() ? 0x09 : 0x08); break;
      case Value::Type::Int: {
        int64_t i = *v.asInt();
        if (i < 0) { o.push_back(0x13); appendBE(o, static_cast<uint64_t>(i), 8); }
        else appendInt(o, static_cast<uint64_t>(i));
        break;
      }
      case Value::Type::UInt:
        // Sixteen bytes with a zero high half, which the reader takes as unsigned; in eight bytes,
        // values from 2^63 up would come back negative.
        o.push_back(0x14);
        appendBE(o, 0, 8);
        appendBE(o, *v.asUInt(), 8);
        break;
      case Value::Type::Real: {
        double d = *v.asReal();
        uint64_t bits;
        memcpy(&bits, &d, 8);
        o.push_back(0x23);
        appendBE(o, bits, 8);
        break;
      }
      case Value::Type::Date: {
        double d = v.asDate()->sinceReferenceDate;
        uint64_t bits;
        memcpy(&bits, &d, 8);
        o.push_back(0x33);
        appendBE(o, bits, 8);
        break;
      }
      case Value::Type::Data: {
        const Data& d = *v.asData();
        appendCount(o, 0x40, d.size());
        o.insert(o.end(), d.begin(), d.end());
        break;
      }
      case Value::Type::String: {
        const std::string& s = *v.asString();
        bool ascii = true;
        // One byte of 0x80 or more moves the whole string to the UTF-16 form, whose count is in
        // 16-bit units.
        for (unsigned char c : s) ascii = ascii && c < 0x80;
        if (ascii) {
          appendCount(o, 0x50, s.size());
          o.insert(o.end(), s.begin(), s.end());
        } else {
          std::u16string u = utf8ToUtf16(s);
          appendCount(o, 0x60, u.size());
          for (char16_t c : u) appendBE(o, c, 2);
        }
        break;
      }
      case Value::Type::Uid: {
        uint64_t u = v.asUid()->value;
        unsigned size = u <= 0xFF ? 1 : u <= 0xFFFF ? 2 : u <= 0xFFFFFFFFull ? 4 : 8;
        o.push_back(static_cast<uint8_t>(0x80 | (size - 1)));
        appendBE(o, u, size);
        break;
      }
      case Value::Type::Array: {
        const auto& a = *v.asArray();
        appendCount(o, 0xA0, a.size());
        std::vector<uint64_t> r;
        // For a top-level array of two strings, the array is object 0 and its references are 1 and
        // 2.
        for (const auto& e : a) r.push_back(add(e));
        refs[idx] = std::move(r);
        break;
      }
      case Value::Type::Dict: {
        const auto& d = *v.asDict();
        appendCount(o, 0xD0, d.size());
        std::vector<uint64_t> ks, vs;
        // All keys are added before the first value, and both loops walk the dictionary in the
        // same order, so the n-th key matches the n-th value. Two scalar pairs in a top-level
        // dictionary give keys 1 and 2, values 3 and 4.
        for (const auto& [k, e] : d) ks.push_back(add(Value(k)));
        for (const auto& [k, e] : d) vs.push_back(add(e));
        ks.insert(ks.end(), vs.begin(), vs.end());
        refs[idx] = std::move(ks);
        break;
      }
    }
    // Stored by index at the end: the recursive calls may have grown the vector, and a reference
    // taken earlier would then dangle.
    objects[idx] = std::move(o);
    return idx;
  }

  Data finish() {
    uint64_t count = objects.size();
    // One width serves every reference. It is chosen from the count, so 256 objects take two bytes
    // although the highest index is 255.
    unsigned refSize = count <= 0xFF ? 1 : count <= 0xFFFF ? 2 : count <= 0xFFFFFFFFull ? 4 : 8;
    Data out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<uint64_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
      offsets.push_back(out.size());
      out.insert(out.end(), objects[i].begin(), objects[i].end());
      for (uint64_t r : refs[i]) appendBE(out, r, refSize);
    }
    uint64_t table = out.size();
    // The table begins after the last object, so a width that holds its position holds each offset
    // too.
    unsigned offSize = table <= 0xFF ? 1 : table <= 0xFFFF ? 2 : table <= 0xFFFFFFFFull ? 4 : 8;
    for (uint64_t o : offsets) appendBE(out, o, offSize);
    // The trailer is 32 bytes: six zeros, two widths and three 8-byte numbers. A lone true takes 8
    // bytes of header, 1 of object, 1 of table and 32 of trailer, 42 in all.
    for (int i = 0; i < 6; ++i) out.push_back(0);
    out.push_back(static_cast<uint8_t>(offSize));
    out.push_back(static_cast<uint8_t>(refSize));
    appendBE(out, count, 8);
    // The index of the top object, 0 because the root was added first.
    appendBE(out, 0, 8);
    appendBE(out, table, 8);
    return out;
  }
};

}  // namespace

std::optional<Value> readBinary(const uint8_t* bytes, size_t size, std::string& err) {
  // Forty bytes are the header and trailer alone; this also makes the fixed trailer reads below
  // stay inside the buffer.
  if (size < 8 + 32 || memcmp(bytes, "bplist00", 8) != 0) {
    err = "not a binary property list";
    return std::nullopt;
  }
  Reader r;
  r.b = bytes;
  r.n = size;
  const uint8_t* t = bytes + size - 32;
  r.offsetSize = t[6];
  r.refSize = t[7];
  uint64_t v;
  r.readUInt(size - 24, 8, r.numObjects);
  r.readUInt(size - 16, 8, r.topObject);
  r.readUInt(size - 8, 8, r.tableOffset);
  (void)v;
  // These ranges are what Reader counts on. The table cannot start before byte 9, as at least one
  // object byte follows the header, and it must end before the trailer. Dividing the room by the
  // entry width avoids a product that could overflow: in a 42-byte list with its table at 9, one
  // byte of room holds exactly one one-byte entry.
  if (r.offsetSize < 1 || r.offsetSize > 8 || r.refSize < 1 || r.refSize > 8 || r.numObjects == 0 ||
      r.numObjects > kMaxObjects || r.topObject >= r.numObjects || r.tableOffset < 9 ||
      r.tableOffset > size - 32 || (size - 32 - r.tableOffset) / r.offsetSize < r.numObjects) {
    err = "bad trailer";
    return std::nullopt;
  }
  Value out;
  if (!r.object(r.topObject, out)) {
    err = r.err;
    return std::nullopt;
  }
  return out;
}

// Null and uid values are encoded here too; writePlist is what keeps them out of an ordinary
// property list.
std::optional<Data> writeBinary(const Value& v, std::string& err) {
  Writer w;
  w.add(v);
  return w.finish();
}

}  // namespace zelo::plist
