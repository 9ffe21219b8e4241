#pragma once
// The platform's keyed archive: a binary property list {"$archiver": "NSKeyedArchiver", "$version":
// 100000, "$top": {"root": uid}, "$objects": ["$null", ...]} in which every object is an entry of
// "$objects" and refers to others by uid. Strings, numbers and data stand as plain entries; containers,
// dates, URLs and the system's own classes are dictionaries with a "$class" uid that names a class
// record {"$classname", "$classes"}. Archives written on the other platform read here, and ours there.
//
// Reading is defensive: uids are checked, cycles and deep nesting are refused, sizes are bounded, and
// under secure coding every object must be of a class the reader allows.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Error.h"
#include "platform/base/Url.h"
#include "platform/plist/Value.h"

namespace zelo::archive {

class KeyedArchiver;
class KeyedUnarchiver;

// An object of the system's own classes that can be archived. Its class is found by name in the
// ClassRegistry when an archive is read.
class Codable {
 public:
  virtual ~Codable() = default;
  // The class name written into the archive, e.g. "WENDRO_PrintPage_DNP".
  virtual std::string archiveClassName() const = 0;
  virtual void encodeWithCoder(KeyedArchiver& coder) const = 0;
};
using CodablePtr = std::shared_ptr<Codable>;

// What an archive holds: nil, a plain value (string, number, data, date), a URL, an array, a
// dictionary with string keys, or an object of a registered class.
class Object {
 public:
  enum class Kind { Nil, Value, Url, Array, Dictionary, Custom };
  using Array = std::vector<Object>;
  using Dictionary = std::map<std::string, Object, std::less<>>;

  Object() = default;
  Object(std::nullptr_t) {}
  // A plain value; a Value array or dictionary becomes an Object array or dictionary, null becomes nil.
  Object(const zelo::Value& v);
  Object(const char* s) : Object(zelo::Value(s)) {}
  Object(std::string s) : Object(zelo::Value(std::move(s))) {}
  Object(zelo::Url u);
  Object(Array a, bool isMutable = false);
  Object(Dictionary d, bool isMutable = false);
  Object(CodablePtr c);
  template <class T>
    requires std::is_base_of_v<Codable, T>
  Object(std::shared_ptr<T> c) : Object(CodablePtr(std::move(c))) {}

  Kind kind() const { return kind_; }
  bool isNil() const { return kind_ == Kind::Nil; }
  // Containers remember whether they were (or are to be) archived as their mutable class.
  bool isMutable() const { return mutable_; }
  Object& setMutable(bool m) { mutable_ = m; return *this; }

  const zelo::Value* asValue() const { return kind_ == Kind::Value ? &value_ : nullptr; }
  const std::string* asString() const { return kind_ == Kind::Value ? value_.asString() : nullptr; }
  const zelo::Url* asUrl() const;
  const Array* asArray() const;
  const Dictionary* asDictionary() const;
  const CodablePtr& asCustom() const { return custom_; }
  template <class T>
  std::shared_ptr<T> as() const { return std::dynamic_pointer_cast<T>(custom_); }

  // The plain-value tree, when the object holds nothing but plain values and containers of them.
  std::optional<zelo::Value> toValue() const;
  // The class name the archive gives this object ("NSString", "NSMutableArray", "NSURL", ...).
  std::string archiveClassName() const;
  std::string description() const;

 private:
  Kind kind_ = Kind::Nil;
  bool mutable_ = false;
  zelo::Value value_;
  std::shared_ptr<const zelo::Url> url_;
  std::shared_ptr<const Array> array_;
  std::shared_ptr<const Dictionary> dict_;
  CodablePtr custom_;
};

using ClassSet = std::set<std::string, std::less<>>;

// One registry of the archivable classes, keyed by their class names. The platform's own classes are
// known from the start (NSObject, NSString, NSArray, ...); the system registers its own.
struct ClassInfo {
  std::string name;
  std::string superclass = "NSObject";
  bool supportsSecureCoding = true;
  // The plain initialiser (init), for classes made by name; may be empty.
  std::function<CodablePtr()> make;
  // The archive initialiser (initWithCoder); nothing from it means nil. May be empty for classes that
  // are never read from archives.
  std::function<CodablePtr(KeyedUnarchiver&)> decode;
};

class ClassRegistry {
 public:
  static ClassRegistry& shared();
  // False when the name is taken or the superclass is unknown.
  bool add(ClassInfo info);
  bool contains(std::string_view name) const;
  std::optional<ClassInfo> find(std::string_view name) const;
  // The class and its superclasses, nearest first, e.g. {"NSMutableArray", "NSArray", "NSObject"};
  // empty for an unknown class.
  std::vector<std::string> chain(std::string_view name) const;
  bool isKindOf(std::string_view name, std::string_view ancestor) const;
  // A new object of the class made by its plain initialiser; nothing when there is none.
  CodablePtr make(std::string_view name) const;

 private:
  ClassRegistry();
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Writes one archive. Used directly for several top-level keys, or through archivedDataWithRootObject.
class KeyedArchiver {
 public:
  explicit KeyedArchiver(bool requiresSecureCoding = true);
  ~KeyedArchiver();
  KeyedArchiver(const KeyedArchiver&) = delete;
  KeyedArchiver& operator=(const KeyedArchiver&) = delete;

  bool requiresSecureCoding() const;
  void encodeObject(const Object& object, std::string_view key);
  void encodeInt64(int64_t v, std::string_view key);
  void encodeInt32(int32_t v, std::string_view key) { encodeInt64(v, key); }
  // Written as the signed value of the same bits, as the platform's coder stores an unsigned field
  // (2^64-1 is stored as -1); decodeUInt64 reads either form back.
  void encodeUInt64(uint64_t v, std::string_view key) { encodeInt64(static_cast<int64_t>(v), key); }
  void encodeBool(bool v, std::string_view key);
  void encodeDouble(double v, std::string_view key);

  // The archive; nothing (and the error) when an object could not be encoded, e.g. an object of a
  // class without secure coding under secure coding.
  std::optional<zelo::Data> finishEncoding(zelo::Error* error = nullptr);

  static std::optional<zelo::Data> archivedDataWithRootObject(const Object& root, bool requiringSecureCoding,
                                                              zelo::Error* error = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Bounds for reading archives that come from outside.
struct ArchiveLimits {
  size_t maxBytes = 64u << 20;      // the archive's size
  size_t maxObjects = 1u << 20;     // entries of "$objects"
  size_t maxDepth = 100;            // objects within objects
  size_t maxDecodeSteps = 1u << 20; // objects decoded in all (shared references count each time)
};

class KeyedUnarchiver {
 public:
  // Reads the archive's container; a bad container leaves error() set and every decode empty.
  KeyedUnarchiver(const zelo::Data& data, bool requiresSecureCoding = true, ArchiveLimits limits = {});
  ~KeyedUnarchiver();
  KeyedUnarchiver(const KeyedUnarchiver&) = delete;
  KeyedUnarchiver& operator=(const KeyedUnarchiver&) = delete;

  bool requiresSecureCoding() const;

  // The object under the key, nil when the key is missing. Under secure coding every object of it
  // (the elements of containers too) must be of one of the classes or a subclass of one; plain
  // property-list classes (strings, numbers, data, dates, arrays, dictionaries) are accepted inside
  // as the platform accepts them. A refused class or malformed input sets error() and gives nil.
  Object decodeObjectOfClasses(const ClassSet& classes, std::string_view key);
  Object decodeObjectOfClass(std::string_view className, std::string_view key) {
    return decodeObjectOfClasses(ClassSet{std::string(className)}, key);
  }
  // Without a class list; refused under secure coding.
  Object decodeObject(std::string_view key);

  // Numbers: 0 (NO) for a missing key; a value that is no number sets error().
  int64_t decodeInt64(std::string_view key);
  // A value outside the 32-bit range sets error() and gives 0.
  int32_t decodeInt32(std::string_view key);
  // -1 and 2^64-1 read as the same value: a signed coder stores unsigned fields as their signed bits.
  uint64_t decodeUInt64(std::string_view key);
  bool decodeBool(std::string_view key);
  double decodeDouble(std::string_view key);

  bool containsValueForKey(std::string_view key) const;
  // The keys of the object being decoded, in the archive's order (for objects that code a variable
  // set of keys, such as an image filter's inputs).
  std::vector<std::string> allKeys() const;

  // Stops the decoding: every later decode is empty and the top-level result is nothing.
  void failWithError(const zelo::Error& e);
  const std::optional<zelo::Error>& error() const;

  // The root object when it is of the class (or a subclass); anything else is an error.
  static Object unarchivedObjectOfClasses(const ClassSet& classes, const zelo::Data& data, zelo::Error* error = nullptr,
                                          ArchiveLimits limits = {});
  static Object unarchivedObjectOfClass(std::string_view className, const zelo::Data& data,
                                        zelo::Error* error = nullptr, ArchiveLimits limits = {}) {
    return unarchivedObjectOfClasses(ClassSet{std::string(className)}, data, error, limits);
  }
  template <class T>
  static std::shared_ptr<T> unarchivedObjectOfClass(std::string_view className, const zelo::Data& data,
                                                    zelo::Error* error = nullptr) {
    return unarchivedObjectOfClass(className, data, error).as<T>();
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelo::archive
