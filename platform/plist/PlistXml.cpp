// The XML property-list format, with a small parser of our own for the subset it uses.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <ctime>

#include "platform/base/Base64.h"
#include "platform/base/Format.h"
#include "platform/base/Unicode.h"
#include "platform/plist/PlistCodec.h"

namespace zelo::plist {

namespace {

// Quotes need no escaping because the result is placed between tags, not in an attribute.
void escape(std::string& o, const std::string& s) {
  for (char c : s) {
    switch (c) {
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '&': o += "&amp;"; break;
      default: o += c;
    }
  }
}

// Appends one value indented by depth tabs and without a line break after it; the caller adds
// that. On failure o is left half written, and writeXml drops it.
bool writeValue(std::string& o, const Value& v, int depth, std::string& err) {
  std::string tabs(static_cast<size_t>(depth), '\t');
  o += tabs;
  switch (v.type()) {
    case Value::Type::Null:
    case Value::Type::Uid:
      err = "value has no property-list form";
      return false;
    case Value::Type::Bool: o += *v.asBool() ? "<true/>" : "<false/>"; break;
    case Value::Type::Int: o += "<integer>" + std::to_string(*v.asInt()) + "</integer>"; break;
    case Value::Type::UInt: o += "<integer>" + std::to_string(*v.asUInt()) + "</integer>"; break;
    case Value::Type::Real: {
      double d = *v.asReal();
      // The infinities and nan are spelled as Parser::element accepts them, so they survive a
      // round trip.
      std::string text = std::isnan(d)   ? "nan"
                         : std::isinf(d) ? (d > 0 ? "+infinity" : "-infinity")
                                         : shortestRoundTrip(d);
      o += "<real>" + text + "</real>";
      break;
    }
    case Value::Type::String: o += "<string>"; escape(o, *v.asString()); o += "</string>"; break;
    case Value::Type::Date: o += "<date>" + isoDate(*v.asDate()) + "</date>"; break;
    case Value::Type::Data: {
      std::string b = base64Encode(*v.asData());
      o += "<data>\n";
      // A hundred bytes make 136 base64 characters and so two lines of 68. Empty data makes no
      // line, just the two tags.
      for (size_t i = 0; i < b.size(); i += 68) o += tabs + b.substr(i, 68) + "\n";
      o += tabs + "</data>";
      break;
    }
    case Value::Type::Array: {
      const auto& a = *v.asArray();
      if (a.empty()) { o += "<array/>"; break; }
      o += "<array>\n";
      for (const auto& e : a) {
        if (!writeValue(o, e, depth + 1, err)) return false;
        o += "\n";
      }
      o += tabs + "</array>";
      break;
    }
    case Value::Type::Dict: {
      const auto& d = *v.asDict();
      if (d.empty()) { o += "<dict/>"; break; }
      o += "<dict>\n";
      for (const auto& [k, e] : d) {
        // The key sits one level deeper than the dictionary, level with its value, which indents
        // itself through depth + 1.
        o += tabs + "\t<key>";
        escape(o, k);
        o += "</key>\n";
        if (!writeValue(o, e, depth + 1, err)) return false;
        o += "\n";
      }
      o += tabs + "</dict>";
      break;
    }
  }
  return true;
}

// Text that is not UTF-8 is taken as Latin-1, as the binary form takes such bytes: nothing is lost,
// and every string read is one the writers can write back unchanged.
void asUtf8(std::string& s) {
  // One bad byte converts the whole string: a lone E9 becomes C3 A9, and well-formed sequences
  // beside it are widened byte by byte as well.
  if (isValidUtf8(s)) return;
  std::string out;
  for (unsigned char c : s) appendUtf8(out, c);
  s = std::move(out);
}

// A recursive-descent reader with a single cursor, p, that moves towards end. value reads an
// opening tag and hands it to element, which reads the content and closing tag and calls value for
// nested ones. Any false return abandons the parse, so the cursor need not be restored.
struct Parser {
  const char* p;
  const char* end;
  std::string err;
  size_t depth = 0;

  bool fail(const std::string& e) {
    if (err.empty()) err = e;
    return false;
  }
  bool startsWith(const char* s) const {
    // The remaining length is compared first because the input has no terminating zero to stop at.
    size_t n = strlen(s);
    return static_cast<size_t>(end - p) >= n && memcmp(p, s, n) == 0;
  }
  bool skipPast(const char* s) {
    size_t n = strlen(s);
    for (; static_cast<size_t>(end - p) >= n; ++p)
      if (memcmp(p, s, n) == 0) {
        p += n;
        return true;
      }
    // With no match the cursor goes to the end, so the caller's next test for a tag fails instead
    // of reading the unclosed part as content.
    p = end;
    return false;
  }
  void skipSpace() {
    // Loops because blanks, comments and declarations may follow one another in any order.
    for (;;) {
      while (p < end && isspace(static_cast<unsigned char>(*p))) ++p;
      if (startsWith("<!--")) { if (!skipPast("-->")) return; continue; }
      if (startsWith("<?")) { if (!skipPast("?>")) return; continue; }
      if (startsWith("<!DOCTYPE")) { if (!skipPast(">")) return; continue; }
      return;
    }
  }
  // Reads "<name ...>" or "<name/>"; empty tells which.
  bool openTag(std::string& name, bool& empty) {
    // Attributes are passed over unread. For "<dict/>" the name stops at the slash, and the slash
    // just before '>' marks the element as empty. A closing tag yields an empty name and is
    // refused.
    skipSpace();
    if (p >= end || *p != '<') return fail("expected a tag");
    ++p;
    const char* s = p;
    while (p < end && (isalnum(static_cast<unsigned char>(*p)) || *p == '_')) ++p;
    name.assign(s, p);
    while (p < end && *p != '>') ++p;
    if (p >= end) return fail("unterminated tag");
    empty = p[-1] == '/';
    ++p;
    return !name.empty() || fail("empty tag name");
  }
  bool closeTag(const std::string& name) {
    skipSpace();
    std::string t = "</" + name;
    if (!startsWith(t.c_str())) return fail("expected </" + name + ">");
    p += t.size();
    while (p < end && isspace(static_cast<unsigned char>(*p))) ++p;
    // Demanding '>' after the name keeps "</dictx>" from closing a dict.
    if (p >= end || *p != '>') return fail("bad closing tag");
    ++p;
    return true;
  }
  // Text up to the next '<' with entities and CDATA sections resolved.
  bool text(std::string& out) {
    out.clear();
    while (p < end) {
      if (startsWith("<![CDATA[")) {
        p += 9;
        const char* s = p;
        if (!skipPast("]]>")) return fail("unterminated CDATA");
        // skipPast leaves the cursor behind "]]>", so the last three characters are taken off.
        // What lies between is copied without resolving entities.
        out.append(s, p - 3);
        continue;
      }
      // The tag is left unread for closeTag, which every caller runs next.
      if (*p == '<') return true;
      if (*p == '&') {
        // The semicolon must come within twelve bytes of the ampersand, counted with it, so a
        // stray ampersand is not paired with a semicolon far away. That leaves up to ten
        // characters for the name, enough for "#1114111", the highest code point.
        const char* semi = static_cast<const char*>(memchr(p, ';', static_cast<size_t>(std::min<ptrdiff_t>(end - p, 12))));
        if (!semi) return fail("bad entity");
        std::string ent(p + 1, semi);
        p = semi + 1;
        if (ent == "lt") out += '<';
        else if (ent == "gt") out += '>';
        else if (ent == "amp") out += '&';
        else if (ent == "quot") out += '"';
        else if (ent == "apos") out += '\'';
        else if (!ent.empty() && ent[0] == '#') {
          char* e = nullptr;
          unsigned long cp = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X') ? strtoul(ent.c_str() + 2, &e, 16)
                                                                             : strtoul(ent.c_str() + 1, &e, 10);
          // Anything after the digits is an error: "#x41" gives 65, the letter A, while "#6z"
          // fails.
          if (!e || *e) return fail("bad character reference");
          appendUtf8(out, static_cast<char32_t>(cp));
        } else {
          return fail("unknown entity &" + ent + ";");
        }
        continue;
      }
      out += *p++;
    }
    return fail("unexpected end");
  }

  bool value(Value& out) {
    // Bounds the recursion through element. The failing paths skip the decrement below, which is
    // harmless as the parse ends there.
    if (++depth > 512) return fail("nesting too deep");
    std::string name;
    bool empty;
    if (!openTag(name, empty)) return false;
    bool ok = element(name, empty, out);
    --depth;
    return ok;
  }

  // Expects the opening tag to be consumed already and reads up to and including the closing one,
  // which is what lets readXml call it directly for a bare root.
  bool element(const std::string& name, bool empty, Value& out) {
    if (name == "true" || name == "false") {
      out = name == "true";
      return empty || closeTag(name);
    }
    if (name == "dict") {
      Value::Dict d;
      if (!empty) {
        for (;;) {
          skipSpace();
          // Any closing tag ends the loop; closeTag then checks that it is the right one.
          if (startsWith("</")) break;
          std::string k;
          bool e;
          if (!openTag(k, e) || k != "key") return fail("expected <key>");
          std::string key;
          // "<key/>" stands for the empty key, so there is no text or closing tag to read.
          if (!e && (!text(key) || !closeTag("key"))) return false;
          asUtf8(key);
          Value v;
          if (!value(v)) return false;
          // A repeated key keeps its last value, as in the binary reader.
          d.insert_or_assign(key, std::move(v));
        }
        if (!closeTag("dict")) return false;
      }
      out = std::move(d);
      return true;
    }
    if (name == "array") {
      Value::Array a;
      if (!empty) {
        for (;;) {
          skipSpace();
          if (startsWith("</")) break;
          Value v;
          if (!value(v)) return false;
          a.push_back(std::move(v));
        }
        if (!closeTag("array")) return false;
      }
      out = std::move(a);
      return true;
    }
    std::string t;
    // The remaining kinds hold plain text. An empty element leaves t empty, which makes an empty
    // string for "<string/>" but an error for "<integer/>".
    if (!empty && (!text(t) || !closeTag(name))) return false;
    if (name == "string") {
      asUtf8(t);
      out = t;
      return true;
    }
    if (name == "data") { out = base64Decode(t); return true; }
    if (name == "date") {
      auto d = parseIsoDate(t);
      if (!d) return fail("bad date");
      out = *d;
      return true;
    }
    if (name == "integer") {
      size_t a = t.find_first_not_of(" \t\r\n"), b = t.find_last_not_of(" \t\r\n");
      if (a == std::string::npos) return fail("empty integer");
      std::string s = t.substr(a, b - a + 1);
      // strtoll and strtoull set errno on overflow but do not clear it on success, so an old error
      // would be taken for a new one.
      errno = 0;
      char* e = nullptr;
      // Decimal only: a zero-padded code ("010") is ten, not an octal eight.
      if (s[0] == '-') {
        long long v = strtoll(s.c_str(), &e, 10);
        // Overflow shows in errno, leftover characters in *e: "12a" stops at the a, and a lone "-"
        // stops where it began.
        if (errno || *e) return fail("bad integer");
        out = Value(v);
      } else {
        // Read as unsigned so that values from 2^63 to 2^64 - 1, which the writer can produce, are
        // not refused.
        unsigned long long v = strtoull(s.c_str(), &e, 10);
        if (errno || *e) return fail("bad integer");
        out = Value(v);
      }
      return true;
    }
    if (name == "real") {
      size_t a = t.find_first_not_of(" \t\r\n"), b = t.find_last_not_of(" \t\r\n");
      // Blank content becomes an empty string and is left for parseRealText to judge.
      std::string s = a == std::string::npos ? "" : t.substr(a, b - a + 1);
      if (s == "nan") { out = std::nan(""); return true; }
      if (s == "+infinity" || s == "infinity" || s == "inf") { out = HUGE_VAL; return true; }
      if (s == "-infinity" || s == "-inf") { out = -HUGE_VAL; return true; }
      auto d = parseRealText(s);
      if (!d) return fail("bad real");
      out = *d;
      return true;
    }
    return fail("unknown element <" + name + ">");
  }
};

}  // namespace

namespace {

// Dates beyond this many seconds from 1970 in either direction (some thirty million years) have no
// XML form: within it every whole second is exact in a double and its calendar date fits the fields.
constexpr int64_t kIsoSecondsLimit = 1'000'000'000'000'000;

// Days since 1970-01-01 of a day of the proleptic Gregorian calendar and back, counted in eras of 400
// years (146097 days) whose years begin on 1 March, so that the leap day ends each year.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February belong to the year that began the March before.
  y -= m <= 2;
  // Rounds down for negative years, where plain division rounds towards zero: year -1 is era -1
  // and year 399 of it.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Counted from March, (153 * month + 2) / 5 is the number of days before a month: 0 for March,
  // 31 for April, 61 for May.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the distance from 1 March of year 0 to 1970-01-01. For 2000-03-01 the era is 5 and
  // doe is 0, so the result is 730485 - 719468 = 11017.
  return era * 146097 + doe - 719468;
}
void civilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365. Day 1460 is the leap day closing the fourth
  // year: 1459 / 365 gives 3, where 1460 / 365 would already give 4.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Undoes the month formula: day 31 gives 157 / 153 = 1, which is April, and the next line makes
  // it the 1st.
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2);
}

// A number as scanf's %d reads one (blanks, a sign, digits), held at a billion in size so that no
// field can overflow what is computed from it.
bool scanNumber(const char*& p, int64_t& out) {
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  // The tests here and below need no end pointer, as the string's terminating zero is neither a
  // sign nor a digit.
  bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  int64_t v = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); ++p) v = std::min<int64_t>(v * 10 + (*p - '0'), 1'000'000'000);
  out = negative ? -v : v;
  return true;
}

}  // namespace

std::string isoDate(const Date& d) {
  // Rounds down, not towards zero, so half a second before 1970 is written as 23:59:59 of the day
  // before.
  double u = std::floor(d.unixTime());
  // Only a binary list or the program itself can hold a date beyond the limit.
  if (!(std::fabs(u) < static_cast<double>(kIsoSecondsLimit))) u = 0;
  // The cast is defined because the test above has replaced large values, infinities and NaN, for
  // which the comparison is false, by 0.
  const auto s = static_cast<int64_t>(u);
  // Rounds down so that rest stays between 0 and 86399: for s = -1, days is -1 and rest is 86399,
  // which prints as 23:59:59.
  const int64_t days = (s >= 0 ? s : s - 86399) / 86400, rest = s - days * 86400;
  int64_t y, m, dd;
  civilFromDays(days, y, m, dd);
  char buf[128];  // room for any value of each field
  snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
           static_cast<long long>(m), static_cast<long long>(dd), static_cast<long long>(rest / 3600),
           static_cast<long long>(rest % 3600 / 60), static_cast<long long>(rest % 60));
  return buf;
}

// "yyyy-MM-dd", then optionally "THH", ":mm", ":ss"; what follows is not read. Out-of-range days and
// times roll over into the next (31 February is 3 March), as the calendar functions of C do.
std::optional<Date> parseIsoDate(const std::string& s) {
  // Fields that are not given stay zero, so a bare date means midnight.
  int64_t f[6] = {0, 0, 0, 0, 0, 0};
  const char* p = s.c_str();
  static const char separators[6] = {0, '-', '-', 'T', ':', ':'};
  int n = 0;
  for (; n < 6; ++n) {
    // n ends as the number of fields read. After "2001-01-01" this compares the terminating zero
    // with 'T' and stops at n = 3; the cursor is then one past the end but is not read again.
    if (n > 0 && *p++ != separators[n]) break;
    if (!scanNumber(p, f[n])) break;
  }
  const auto [y, mo, da, h, mi, se] = f;
  // Year, month and day are required. Second 60 is let through for leap seconds and becomes the
  // first second of the next minute.
  if (n < 3 || mo < 1 || mo > 12 || da < 1 || da > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  // Counting on from the first of the month is what makes days roll over: 31 February 2001 is 1
  // February plus 30 days, so 3 March.
  const int64_t seconds = daysFromCivil(y, mo, 1) * 86400 + (da - 1) * 86400 + h * 3600 + mi * 60 + se;
  // A year held at a billion gives about 3e16 seconds, which fits the integer and is then refused
  // here.
  if (seconds <= -kIsoSecondsLimit || seconds >= kIsoSecondsLimit) return std::nullopt;
  return Date::fromUnix(static_cast<double>(seconds));
}

std::optional<Value> readXml(const uint8_t* bytes, size_t size, std::string& err) {
  Parser ps{reinterpret_cast<const char*>(bytes), reinterpret_cast<const char*>(bytes) + size, {}, 0};
  // Steps over a UTF-8 byte order mark, which would otherwise stand where the first tag is
  // expected.
  if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) ps.p += 3;
  std::string name;
  bool empty;
  // The XML declaration and the DOCTYPE are passed over here, by the skipSpace inside openTag.
  if (!ps.openTag(name, empty)) {
    err = ps.err;
    return std::nullopt;
  }
  Value out;
  bool ok;
  if (name == "plist") {
    if (empty) {
      err = "empty property list";
      return std::nullopt;
    }
    // Exactly one value is allowed: a second one stands where closeTag expects "</plist>" and
    // fails.
    ok = ps.value(out) && ps.closeTag("plist");
  } else {
    ok = ps.element(name, empty, out);  // a bare value without the plist element
  }
  if (!ok) {
    err = ps.err;
    return std::nullopt;
  }
  return out;
}

std::optional<Data> writeXml(const Value& v, std::string& err) {
  std::string o =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  if (!writeValue(o, v, 0, err)) return std::nullopt;
  // Starts with a line break because writeValue leaves its last line open.
  o += "\n</plist>\n";
  return Data(o.begin(), o.end());
}

}  // namespace zelo::plist
