/*
 * Converts, looks up, edits, compares and prints the variant held by a property-list value. The
 * keyed getters go through find() and then the matching conversion, so a missing key and an
 * unsuitable kind give the same empty result. Conversions and comparison rely on integers being
 * normalised on construction: UInt is used only above INT64_MAX. Printing starts in description(),
 * which hands containers to describeInto(); that recurses through nested containers and returns to
 * description() for the plain leaves.
 */
#include "platform/plist/Value.h"

#include <cmath>
#include <cstring>

#include "platform/base/Format.h"

namespace zelo {

std::optional<bool> Value::asBool() const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(v_);
    case Type::Int: return std::get<int64_t>(v_) != 0;
    case Type::UInt: return std::get<uint64_t>(v_) != 0;
    // No truncation happens first: 0.5 is true, and so is NaN, since it differs from 0.
    case Type::Real: return std::get<double>(v_) != 0;
    default: return std::nullopt;
  }
}

std::optional<int64_t> Value::asInt() const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(v_) ? 1 : 0;
    case Type::Int: return std::get<int64_t>(v_);
    // A UInt is above INT64_MAX by construction, so it never fits.
    case Type::UInt: return std::nullopt;
    case Type::Real: {
      double d = std::get<double>(v_);
      // The bound is 2^63, which a double holds exactly. The upper end is excluded and the lower
      // included, because int64 runs from -2^63 to 2^63 - 1. Casting a NaN or a value outside that
      // range would be undefined.
      if (std::isnan(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return std::nullopt;
      // Drops the fraction towards zero: 2.9 gives 2, -2.9 gives -2.
      return static_cast<int64_t>(d);
    }
    default: return std::nullopt;
  }
}

std::optional<uint64_t> Value::asUInt() const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(v_) ? 1u : 0u;
    // Negatives wrap modulo 2^64: -1 becomes 18446744073709551615.
    case Type::Int: return static_cast<uint64_t>(std::get<int64_t>(v_));  // as the platform's unsignedLongLongValue
    case Type::UInt: return std::get<uint64_t>(v_);
    case Type::Real: {
      double d = std::get<double>(v_);
      if (std::isnan(d) || d >= 1.8446744073709552e19 || d <= -9.2233720368547758e18) return std::nullopt;
      // A negative double goes through int64 first, since casting -1 or below straight to unsigned
      // is undefined. So -1.5 becomes -1, then 18446744073709551615, the wrap an Int gets.
      return d < 0 ? static_cast<uint64_t>(static_cast<int64_t>(d)) : static_cast<uint64_t>(d);
    }
    default: return std::nullopt;
  }
}

std::optional<double> Value::asReal() const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(v_) ? 1.0 : 0.0;
    case Type::Int: return static_cast<double>(std::get<int64_t>(v_));
    case Type::UInt: return static_cast<double>(std::get<uint64_t>(v_));
    case Type::Real: return std::get<double>(v_);
    default: return std::nullopt;
  }
}

std::optional<Date> Value::asDate() const {
  if (auto* d = std::get_if<Date>(&v_)) return *d;
  return std::nullopt;
}
std::optional<Uid> Value::asUid() const {
  if (auto* u = std::get_if<Uid>(&v_)) return *u;
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  const Dict* d = asDict();
  if (!d) return nullptr;
  // The map's std::less<> compares a string_view directly, so no temporary std::string is built.
  auto it = d->find(key);
  return it == d->end() ? nullptr : &it->second;
}
std::optional<int64_t> Value::integer(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->asInt() : std::nullopt;
}
// Unlike integer(), this also returns values above INT64_MAX, and wraps negative ones.
std::optional<uint64_t> Value::unsignedInteger(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->asUInt() : std::nullopt;
}
std::optional<double> Value::real(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->asReal() : std::nullopt;
}
std::optional<bool> Value::boolean(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->asBool() : std::nullopt;
}
// Returns a copy that outlives the dictionary, whereas data(), array() and dict() return pointers
// into it.
std::optional<std::string> Value::string(std::string_view key) const {
  const Value* v = find(key);
  if (!v || !v->asString()) return std::nullopt;
  return *v->asString();
}
const zelo::Data* Value::data(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->asData() : nullptr;
}
std::optional<Date> Value::date(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->asDate() : std::nullopt;
}
const Value::Array* Value::array(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->asArray() : nullptr;
}
const Value::Dict* Value::dict(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->asDict() : nullptr;
}

Value& Value::operator[](std::string_view key) {
  // Whatever else was held, a string or an array as well as null, is discarded here.
  if (!isDict()) v_ = Dict{};
  Dict& d = std::get<Dict>(v_);
  auto it = d.find(key);
  // A missing key is inserted as null, so even reading through this operator adds an entry; find()
  // does not.
  if (it == d.end()) it = d.emplace(std::string(key), Value()).first;
  return it->second;
}
void Value::erase(std::string_view key) {
  if (Dict* d = asDict()) {
    // Erased by iterator, because std::map::erase takes a string_view key only from C++23 on.
    auto it = d->find(key);
    if (it != d->end()) d->erase(it);
  }
}
void Value::push(Value v) {
  // As in operator[], a value of another kind is replaced, not kept as the first element.
  if (!isArray()) v_ = Array{};
  std::get<Array>(v_).push_back(std::move(v));
}
size_t Value::size() const {
  if (auto* a = asArray()) return a->size();
  if (auto* d = asDict()) return d->size();
  return 0;
}

bool Value::operator==(const Value& o) const {
  if (isNumber() && o.isNumber()) {
    // exact comparison across kinds, without losing precision through double
    if (isInteger() && o.isInteger()) {
      if (type() == o.type()) return v_ == o.v_;
      return false;  // an Int and a UInt can only be equal when both fit one kind, which we normalise
    }
    if (isBool() && o.isBool()) return std::get<bool>(v_) == std::get<bool>(o.v_);
    // At least one side is a Bool or a Real here, so true equals both Int 1 and Real 1.0. A NaN
    // equals nothing, itself included.
    return asReal() == o.asReal();
  }
  // Containers compare element by element through this same operator, so an array holding Int 1
  // equals one holding Real 1.0. Different kinds are unequal.
  return v_ == o.v_;
}

namespace {
bool needsQuotes(const std::string& s) {
  if (s.empty()) return true;
  // Unsigned, because isalnum is undefined for the negative values a plain char can give for UTF-8
  // bytes.
  for (unsigned char c : s) {
    if (!(isalnum(c) || c == '_' || c == '.' || c == '$' || c == '/' || c == ':' || c == '-')) return true;
  }
  return false;
}
// Expects quotes only where needed: a-b stays bare, a b becomes "a b", and an empty string becomes
// a visible pair of quotes.
std::string quoted(const std::string& s) {
  if (!needsQuotes(s)) return s;
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    if (c == '\n') {
      o += "\\n";
      continue;
    }
    o += c;
  }
  return o + "\"";
}
// The opening bracket gets no padding, as the caller has already written the start of that line.
// At indent 1 the elements are padded by 8 spaces and the closing bracket by 4.
void describeInto(const Value& v, std::string& out, int indent, bool top) {
  std::string pad(static_cast<size_t>(indent) * 4, ' ');
  std::string padIn(static_cast<size_t>(indent + 1) * 4, ' ');
  switch (v.type()) {
    case Value::Type::Array: {
      const auto& a = *v.asArray();
      out += "(\n";
      for (size_t i = 0; i < a.size(); ++i) {
        out += padIn;
        describeInto(a[i], out, indent + 1, false);
        // Commas only separate array elements, while each dictionary entry ends with a semicolon,
        // the last included.
        if (i + 1 < a.size()) out += ",";
        out += "\n";
      }
      out += pad + ")";
      break;
    }
    case Value::Type::Dict: {
      out += "{\n";
      for (const auto& [k, e] : *v.asDict()) {
        out += padIn + quoted(k) + " = ";
        describeInto(e, out, indent + 1, false);
        out += ";\n";
      }
      out += pad + "}";
      break;
    }
    case Value::Type::String: out += top ? *v.asString() : quoted(*v.asString()); break;
    // Containers are handled above, so description() cannot call back into this function from
    // here.
    default: out += v.description(); break;
  }
}
}  // namespace

std::string Value::description() const {
  switch (type()) {
    case Type::Null: return "<null>";
    case Type::Bool: return std::get<bool>(v_) ? "1" : "0";
    case Type::Int: return std::to_string(std::get<int64_t>(v_));
    case Type::UInt: return std::to_string(std::get<uint64_t>(v_));
    case Type::Real: return describe(std::get<double>(v_));
    case Type::String: return std::get<std::string>(v_);
    case Type::Data: {
      const auto& d = std::get<zelo::Data>(v_);
      std::string o = Format("{length = %lu, bytes = 0x", d.size());
      // Up to 24 bytes are printed whole. Longer data shows its first and last 8: for 25 bytes,
      // those at 0 to 7 and 17 to 24, so the two runs never overlap.
      size_t n = d.size() <= 24 ? d.size() : 8;
      for (size_t i = 0; i < n; ++i) o += Format("%02x", d[i]);
      if (n < d.size()) {
        o += " ... ";
        for (size_t i = d.size() - 8; i < d.size(); ++i) o += Format("%02x", d[i]);
      }
      return o + "}";
    }
    case Type::Date: return std::get<Date>(v_).description();
    case Type::Uid: return Format("<CFKeyedArchiverUID>{value = %llu}", std::get<Uid>(v_).value);
    case Type::Array:
    case Type::Dict: {
      std::string out;
      describeInto(*this, out, 0, true);
      return out;
    }
  }
  return {};
}

}  // namespace zelo
