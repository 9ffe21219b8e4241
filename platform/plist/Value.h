#pragma once
// A property-list value: null, bool, signed and unsigned 64-bit integers, double, UTF-8 string, data,
// date, array, dictionary with string keys, and the archive's uid. Equality is deep; numbers compare by
// value across their kinds, as the platform's numbers do.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/Date.h"
#include "platform/base/Error.h"

namespace zelo {

using Data = std::vector<uint8_t>;

struct Uid {
  uint64_t value = 0;
  bool operator==(const Uid&) const = default;
};

class Value {
 public:
  enum class Type { Null, Bool, Int, UInt, Real, String, Data, Date, Array, Dict, Uid };
  using Array = std::vector<Value>;
  using Dict = std::map<std::string, Value, std::less<>>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t(i)) {}
  Value(long i) : v_(int64_t(i)) {}
  Value(long long i) : v_(int64_t(i)) {}
  Value(unsigned u) : v_(int64_t(u)) {}
  Value(unsigned long u) { setUnsigned(u); }
  Value(unsigned long long u) { setUnsigned(u); }
  Value(double d) : v_(d) {}
  Value(float d) : v_(double(d)) {}
  Value(const char* s) : v_(std::string(s ? s : "")) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(zelo::Data d) : v_(std::move(d)) {}
  Value(Date d) : v_(d) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Dict d) : v_(std::move(d)) {}
  Value(Uid u) : v_(u) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isNumber() const { return type() == Type::Int || type() == Type::UInt || type() == Type::Real || isBool(); }
  bool isInteger() const { return type() == Type::Int || type() == Type::UInt; }
  bool isString() const { return type() == Type::String; }
  bool isData() const { return type() == Type::Data; }
  bool isDate() const { return type() == Type::Date; }
  bool isArray() const { return type() == Type::Array; }
  bool isDict() const { return type() == Type::Dict; }
  bool isUid() const { return type() == Type::Uid; }

  // Checked conversions: nothing when the value is of another kind (numbers convert among themselves,
  // as the platform's number objects do; an unsigned value above the signed range is no int64).
  std::optional<bool> asBool() const;
  std::optional<int64_t> asInt() const;
  std::optional<uint64_t> asUInt() const;
  std::optional<double> asReal() const;
  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  const zelo::Data* asData() const { return std::get_if<zelo::Data>(&v_); }
  zelo::Data* asData() { return std::get_if<zelo::Data>(&v_); }
  std::optional<Date> asDate() const;
  const Array* asArray() const { return std::get_if<Array>(&v_); }
  Array* asArray() { return std::get_if<Array>(&v_); }
  const Dict* asDict() const { return std::get_if<Dict>(&v_); }
  Dict* asDict() { return std::get_if<Dict>(&v_); }
  std::optional<Uid> asUid() const;

  // Dictionary look-ups that fail softly: nothing for a missing key, a non-dictionary or a wrong type.
  const Value* find(std::string_view key) const;
  std::optional<int64_t> integer(std::string_view key) const;
  std::optional<uint64_t> unsignedInteger(std::string_view key) const;
  std::optional<double> real(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;
  const zelo::Data* data(std::string_view key) const;
  std::optional<Date> date(std::string_view key) const;
  const Array* array(std::string_view key) const;
  const Dict* dict(std::string_view key) const;

  // Dictionary and array editing; the value becomes a container of that kind when it is null.
  Value& operator[](std::string_view key);
  void set(std::string_view key, Value v) { (*this)[key] = std::move(v); }
  void erase(std::string_view key);
  void push(Value v);
  size_t size() const;  // elements of an array or a dictionary, else 0

  bool operator==(const Value& o) const;

  // The platform's description: numbers as text, strings as they are at top level, arrays and
  // dictionaries in the old text format ("{\n    key = value;\n}").
  std::string description() const;

  static Value dict() { return Value(Dict{}); }
  static Value array() { return Value(Array{}); }

 private:
  void setUnsigned(uint64_t u) {
    if (u <= static_cast<uint64_t>(INT64_MAX)) v_ = int64_t(u);
    else v_ = u;
  }
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, zelo::Data, Date, Array, Dict, Uid> v_;
};

// ---- property-list files ----
enum class PlistFormat { XML, Binary };

// Reads XML or binary (detected by the "bplist00" header). Sizes, depths and references are checked:
// malformed input gives an error, never a crash.
std::optional<Value> readPlist(const uint8_t* bytes, size_t size, Error* error = nullptr,
                               PlistFormat* formatOut = nullptr);
inline std::optional<Value> readPlist(const zelo::Data& d, Error* error = nullptr, PlistFormat* f = nullptr) {
  return readPlist(d.data(), d.size(), error, f);
}
// Null has no form in property lists (only in archives' binary form): writing one fails.
std::optional<zelo::Data> writePlist(const Value& v, PlistFormat format, Error* error = nullptr);

// The bytes of the regular file at path, at most maxBytes of them. Nothing else is opened (a named
// pipe, a device, a folder), nor waited for: the file is looked at before it is opened and opened
// without blocking; with followLinks false a link is refused too. None, with the reason, otherwise.
std::optional<zelo::Data> readRegularFile(const std::string& path, size_t maxBytes, std::string* why = nullptr,
                                          bool followLinks = true);
// A property list is read only from a regular file of at most maxBytes.
inline constexpr size_t kMaxPlistFileSize = size_t{64} << 20;
std::optional<Value> readPlistFile(const std::string& path, Error* error = nullptr,
                                   size_t maxBytes = kMaxPlistFileSize, bool followLinks = true);
bool writePlistFile(const Value& v, const std::string& path, PlistFormat format, Error* error = nullptr);

}  // namespace zelo
