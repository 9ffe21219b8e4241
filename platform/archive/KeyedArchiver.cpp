// Writing keyed archives in the platform's layout: "$null" at index 0, the root at 1, each object
// before its contents and its class record after them, strings and class records written once.
#include <map>

#include "platform/archive/KeyedArchive.h"
#include "platform/plist/PlistCodec.h"

namespace zelo::archive {

namespace {
constexpr int64_t kArchiveVersion = 100000;
constexpr int64_t kCoderInvalidValueError = 4866;
}  // namespace

// State of one writing run. Indexes into `objects` are what references hold, so the list only
// grows at its end and no entry is moved or removed. Calls the archived objects make back through
// `owner` land in the dictionary on top of `stack`.
struct KeyedArchiver::Impl {
  bool secure;
  Value::Array objects{Value("$null")};
  std::map<std::string, uint64_t> strings, classes;
  // Keyed by address, so two equal objects at different addresses get an entry each. The pointers
  // own nothing: an encoded object has to stay alive for as long as more objects are encoded.
  std::map<const Codable*, uint64_t> customs;
  std::vector<Value::Dict> stack{Value::Dict{}};  // the object being filled; the first is "$top"
  std::optional<Error> error;
  bool finished = false;
  KeyedArchiver* owner = nullptr;

  // The first error is kept, since later ones tend to follow from it.
  void fail(std::string text) {
    if (!error) error = Error(kCocoaErrorDomain, kCoderInvalidValueError, std::move(text));
  }

  uint64_t reserve() {
    objects.emplace_back();
    return objects.size() - 1;
  }

  // The inheritance chain comes from the registry; a class the registry does not know is written
  // as a direct child of NSObject.
  uint64_t classRecord(const std::string& name) {
    auto it = classes.find(name);
    if (it != classes.end()) return it->second;
    std::vector<std::string> chain = ClassRegistry::shared().chain(name);
    if (chain.empty()) chain = {name, "NSObject"};
    Value::Array names;
    for (auto& c : chain) names.emplace_back(c);
    Value rec = Value::dict();
    rec.set("$classname", name);
    rec.set("$classes", Value(std::move(names)));
    objects.push_back(std::move(rec));
    return classes[name] = objects.size() - 1;
  }

  uint64_t plain(Value v) {
    objects.push_back(std::move(v));
    return objects.size() - 1;
  }

  // A dictionary entry: the slot is taken first so that the object precedes its contents.
  template <class Fill>
  uint64_t container(const std::string& className, Fill fill) {
    // For a root array holding "a" twice, the array takes index 1, the first "a" takes 2, the
    // second finds 2 again, and the class record takes 3, which leaves NS.objects as [2, 2].
    uint64_t idx = reserve();
    Value::Dict d;
    fill(d);
    d["$class"] = Uid{classRecord(className)};
    // Stored by index because `fill` may have appended entries and moved the whole list in memory,
    // so a reference taken at the start would dangle.
    objects[idx] = Value(std::move(d));
    return idx;
  }

  uint64_t encode(const Object& o) {
    switch (o.kind()) {
      case Object::Kind::Nil:
        return 0;
      case Object::Kind::Value: {
        const Value& v = *o.asValue();
        // Only immutable strings share an entry by their text. A mutable one gets its own record
        // each time, so that two of them do not become one object when read.
        if (v.isString() && !o.isMutable()) {
          auto it = strings.find(*v.asString());
          if (it != strings.end()) return it->second;
          return strings[*v.asString()] = plain(v);
        }
        if (v.isString()) return container("NSMutableString", [&](Value::Dict& d) { d["NS.string"] = v; });
        if (v.isData() && o.isMutable())
          return container("NSMutableData", [&](Value::Dict& d) { d["NS.data"] = v; });
        if (v.isDate())
          return container("NSDate", [&](Value::Dict& d) { d["NS.time"] = v.asDate()->sinceReferenceDate; });
        return plain(v);
      }
      case Object::Kind::Url: {
        const Url& u = *o.asUrl();
        return container("NSURL", [&](Value::Dict& d) {
          // Index 0 is "$null", which stands for a URL without a base.
          d["NS.base"] = Uid{u.baseURL() ? encode(Object(*u.baseURL())) : 0};
          d["NS.relative"] = Uid{encode(Object(u.relativeString()))};
        });
      }
      case Object::Kind::Array:
        return container(o.archiveClassName(), [&](Value::Dict& d) {
          Value::Array refs;
          for (const auto& e : *o.asArray()) refs.emplace_back(Uid{encode(e)});
          d["NS.objects"] = Value(std::move(refs));
        });
      case Object::Kind::Dictionary:
        return container(o.archiveClassName(), [&](Value::Dict& d) {
          Value::Array keys, values;
          // Two passes, so that the entries of the keys come before those of the values. Both walk
          // the same dictionary in the same order, which is what pairs key i with value i.
          for (const auto& [k, e] : *o.asDictionary()) keys.emplace_back(Uid{encode(Object(k))});
          for (const auto& [k, e] : *o.asDictionary()) values.emplace_back(Uid{encode(e)});
          d["NS.keys"] = Value(std::move(keys));
          d["NS.objects"] = Value(std::move(values));
        });
      case Object::Kind::Custom:
        break;
    }
    const Codable* c = o.asCustom().get();
    auto it = customs.find(c);
    if (it != customs.end()) return it->second;
    std::string name = c->archiveClassName();
    // Checked before a slot is reserved, so a refused class adds no entry. The 0 returned is not
    // used as a reference, because the error stops the archive from being written.
    if (secure) {
      auto info = ClassRegistry::shared().find(name);
      if (!info || !info->supportsSecureCoding) {
        fail("This coder requires that classes conform to secure coding: class '" + name + "' does not adopt it.");
        return 0;
      }
    }
    uint64_t idx = reserve();
    // Recorded before the contents are encoded: an object that refers back to itself then finds
    // its index here instead of recursing without end.
    customs[c] = idx;
    // A fresh dictionary on the stack receives whatever the object encodes about itself. Nested
    // objects push and pop their own, so the top is this object's again when the call returns.
    stack.emplace_back();
    c->encodeWithCoder(*owner);
    Value::Dict d = std::move(stack.back());
    stack.pop_back();
    // Set after the object's own keys, so it replaces anything the object stored under this name.
    d["$class"] = Uid{classRecord(name)};
    objects[idx] = Value(std::move(d));
    return idx;
  }
};

KeyedArchiver::KeyedArchiver(bool requiresSecureCoding) : impl_(std::make_unique<Impl>()) {
  impl_->secure = requiresSecureCoding;
  impl_->owner = this;
}
KeyedArchiver::~KeyedArchiver() = default;

bool KeyedArchiver::requiresSecureCoding() const { return impl_->secure; }

void KeyedArchiver::encodeObject(const Object& object, std::string_view key) {
  Impl& m = *impl_;
  if (m.finished || m.error) return;
  uint64_t idx = m.encode(object);
  // The top of the stack is looked up after encoding, when it is the caller's dictionary again. A
  // nil object still writes its key, with reference 0.
  if (!m.error) m.stack.back()[std::string(key)] = Uid{idx};
}

// Numbers and booleans go straight into the current dictionary and take no entry in "$objects".
void KeyedArchiver::encodeInt64(int64_t v, std::string_view key) {
  if (!impl_->finished) impl_->stack.back()[std::string(key)] = Value(static_cast<long long>(v));
}
void KeyedArchiver::encodeBool(bool v, std::string_view key) {
  if (!impl_->finished) impl_->stack.back()[std::string(key)] = Value(v);
}
void KeyedArchiver::encodeDouble(double v, std::string_view key) {
  if (!impl_->finished) impl_->stack.back()[std::string(key)] = Value(v);
}

// Closes the archiver: later encode calls do nothing. `error` may be null and is written only on
// failure.
std::optional<Data> KeyedArchiver::finishEncoding(Error* error) {
  Impl& m = *impl_;
  m.finished = true;
  if (m.error) {
    if (error) *error = *m.error;
    return std::nullopt;
  }
  Value top = Value::dict();
  top.set("$archiver", "NSKeyedArchiver");
  top.set("$version", Value(static_cast<long long>(kArchiveVersion)));
  top.set("$top", Value(m.stack.front()));
  top.set("$objects", Value(m.objects));
  std::string err;
  auto d = plist::writeBinary(top, err);
  if (!d && error) *error = Error(kCocoaErrorDomain, kCoderInvalidValueError, err);
  return d;
}

// The key "root" is the one unarchivedObjectOfClasses looks up when reading.
std::optional<Data> KeyedArchiver::archivedDataWithRootObject(const Object& root, bool requiringSecureCoding,
                                                              Error* error) {
  KeyedArchiver a(requiringSecureCoding);
  a.encodeObject(root, "root");
  return a.finishEncoding(error);
}

}  // namespace zelo::archive
