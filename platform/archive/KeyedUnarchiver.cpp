// Reading keyed archives defensively: every uid is checked against "$objects", an object may not
// contain itself, nesting and the work done are bounded, and under secure coding every object's class
// is checked against the classes the caller allows before anything of it is read.
#include <algorithm>
#include <cmath>
#include <functional>

#include "platform/archive/KeyedArchive.h"

namespace zelo::archive {

namespace {
constexpr int64_t kCoderReadCorruptError = 4864;
constexpr int64_t kCoderValueNotFoundError = 4865;

const ClassSet& plistClasses() {
  static const ClassSet s = {"NSString", "NSMutableString", "NSNumber", "NSData", "NSMutableData", "NSDate",
                             "NSArray", "NSMutableArray", "NSDictionary", "NSMutableDictionary"};
  return s;
}

// Binary archives hold uids; archives in XML form hold {"CF$UID": n} in their place.
std::optional<uint64_t> uidOf(const Value& v) {
  if (auto u = v.asUid()) return u->value;
  // The dictionary must hold this one key and nothing else, so a larger dictionary that happens to
  // contain it is not taken for a reference. A negative number is no reference either.
  if (auto* d = v.asDict(); d && d->size() == 1) {
    auto it = d->find("CF$UID");
    if (it != d->end() && it->second.isInteger())
      if (auto i = it->second.asInt(); i && *i >= 0) return static_cast<uint64_t>(*i);
  }
  return std::nullopt;
}

// Names A and B come out as {('A', 'B')}, for the text of the refusal error.
std::string listOf(const ClassSet& s) {
  std::string o;
  for (const auto& c : s) o += (o.empty() ? "" : ", ") + ("'" + c + "'");
  return "{(" + o + ")}";
}
}  // namespace

// State of one reading run. `open` fills it, then decodeKey looks up a reference and `decode` and
// `decodeBody` call each other down the object graph. `objects` and `stack` point into `archive`,
// so `archive` must not change once opened. The first error stays set and ends all further
// decoding.
struct KeyedUnarchiver::Impl {
  bool secure = true;
  ArchiveLimits limits;
  Value archive;
  const Value::Array* objects = nullptr;
  std::vector<const Value*> stack;  // the object being decoded; the first is "$top"
  std::vector<uint64_t> path;       // objects being decoded, outermost first
  // Finished objects by index, which lets several references share one object.
  std::map<uint64_t, Object> customs;
  size_t steps = 0;
  std::optional<Error> error;
  KeyedUnarchiver* owner = nullptr;

  // Returns a nil object so that decoding code can report and leave in one statement.
  Object fail(std::string text, int64_t code = kCoderReadCorruptError) {
    if (!error)
      error = Error(kCocoaErrorDomain, code,
                    "The data couldn't be read because it isn't in the correct format. (" + text + ")");
    return Object();
  }

  bool failed(std::string text) {
    fail(std::move(text));
    return false;
  }

  bool open(const Data& data) {
    // The size is checked before parsing, so an oversized archive costs no parsing work.
    if (data.size() > limits.maxBytes) return failed("archive of " + std::to_string(data.size()) + " bytes is too large");
    Error e;
    auto v = readPlist(data, &e);
    if (!v) return failed(e.localizedDescription);
    // Moved into the member first, because the pointers taken below must point into storage that
    // lasts as long as this object.
    archive = std::move(*v);
    auto archiver = archive.string("$archiver");
    auto version = archive.integer("$version");
    const Value* top = archive.find("$top");
    objects = archive.array("$objects");
    if (!archiver || *archiver != "NSKeyedArchiver") return failed("not a keyed archive");
    if (!version || *version != 100000) return failed("unknown archive version");
    if (!top || !top->isDict() || !objects) return failed("archive without $top or $objects");
    if (objects->empty() || !(*objects)[0].isString() || *(*objects)[0].asString() != "$null")
      return failed("$objects does not begin with $null");
    if (objects->size() > limits.maxObjects) return failed("too many objects");
    // Reached only when all checks pass. After a failed open the stack stays empty, so key lookups
    // find nothing.
    stack.push_back(top);
    return true;
  }

  const Value* current() const { return stack.empty() ? nullptr : stack.back(); }

  bool allowed(const std::string& cls, const std::vector<std::string>& chain, const ClassSet* classes,
               bool strict) const {
    // A class passes if it or any ancestor in its chain is listed. When not strict, the plain
    // property list classes pass as well: with just NSURL listed, an NSString inside a container
    // is accepted, but as the root object it is refused.
    if (!secure || !classes) return true;
    for (const auto& c : chain)
      if (classes->count(c)) return true;
    return !strict && plistClasses().count(cls);
  }

  // Needs a non-null `classes`. That holds after `allowed` says no, since it accepts everything
  // when there is no list.
  Object refused(const std::string& cls, const ClassSet* classes, std::string_view key) {
    return fail("value for key '" + std::string(key) + "' was of unexpected class '" + cls + "'. Allowed classes are '" +
                listOf(*classes) + "'.");
  }

  // What a class record resolves to, worked out once per record.
  struct Resolved {
    std::string named;  // "$classname" as the archive gives it
    std::string cls;    // the first of "$classname" and "$classes" that this program knows
    std::vector<std::string> chain;
    std::function<CodablePtr(KeyedUnarchiver&)> decode;
    bool supportsSecureCoding = true;
  };
  // Keyed by the index of the class record. Map nodes stay in place on insertion, so the pointer
  // from classOf remains valid while nested decoding adds more records.
  std::map<uint64_t, Resolved> resolved;

  const Resolved* classOf(const Value& entry) {
    const Value* ref = entry.find("$class");
    auto cu = ref ? uidOf(*ref) : std::nullopt;
    // Index 0 is "$null" and cannot be a class record.
    if (!cu || *cu == 0 || *cu >= objects->size()) {
      fail("bad $class reference");
      return nullptr;
    }
    if (auto it = resolved.find(*cu); it != resolved.end()) return &it->second;
    const Value& rec = (*objects)[*cu];
    auto name = rec.string("$classname");
    if (!name) {
      fail("class record without $classname");
      return nullptr;
    }
    // The archive's own class name is tried first, then the names listed in "$classes", of which
    // the first 64 entries are looked at.
    std::vector<std::string> candidates{*name};
    if (const auto* cs = rec.array("$classes"))
      for (size_t i = 0; i < cs->size() && i < 64; ++i)
        if ((*cs)[i].isString()) candidates.push_back(*(*cs)[i].asString());
    auto& reg = ClassRegistry::shared();
    for (const auto& c : candidates) {
      // Reaching the root class means no usable class was found, so the search ends in the error
      // below.
      if (c == "NSObject") break;
      auto info = reg.find(c);
      // A class that is unknown or has no decoder is passed over for its next ancestor. A record
      // named Sub with "$classes" [Sub, NSArray, NSObject] is read as NSArray if Sub is not
      // registered and NSArray is.
      if (!info || !(plistClasses().count(c) || c == "NSURL" || info->decode)) continue;
      // The chain is the registry's and not the archive's list, so names written in an archive
      // cannot widen what `allowed` accepts.
      Resolved r{*name, c, reg.chain(c), info->decode, info->supportsSecureCoding};
      return &resolved.emplace(*cu, std::move(r)).first->second;
    }
    fail("cannot decode object of class (" + *name + ")");
    return nullptr;
  }

  // Reference 0 is a valid result and means nil. The upper bound is not checked here but in
  // `decode`.
  std::optional<uint64_t> refAt(const Value& entry, std::string_view key) {
    const Value* v = entry.find(key);
    auto u = v ? uidOf(*v) : std::nullopt;
    if (!u) fail("missing or bad reference for " + std::string(key));
    return u;
  }

  // An inline value or a reference to a plain entry, as the platform writes either.
  const Value* inlineOrRef(const Value& entry, std::string_view key) {
    const Value* v = entry.find(key);
    if (!v) return nullptr;
    if (auto u = uidOf(*v)) {
      // A reference to "$null" or out of range gives the same null as a missing key. The target is
      // not counted as a step or put on `path`, since callers take only a string or data from it
      // and go no deeper.
      if (*u == 0 || *u >= objects->size()) return nullptr;
      return &(*objects)[*u];
    }
    return v;
  }

  Object decode(uint64_t u, const ClassSet* classes, std::string_view key, bool strict) {
    if (error) return Object();
    // Nil passes without a class check, even when strict.
    if (u == 0) return Object();
    if (u >= objects->size()) return fail("object reference " + std::to_string(u) + " out of range");
    // Counts visits, not distinct entries. Shared containers are decoded again for each reference,
    // so 30 arrays that each refer twice to the next would mean about a billion visits from a tiny
    // archive.
    if (++steps > limits.maxDecodeSteps) return fail("too many objects decoded");
    // `path` holds only the objects still open, so an object may appear twice in one array but not
    // inside itself.
    if (std::find(path.begin(), path.end(), u) != path.end()) return fail("object contains itself");
    if (path.size() >= limits.maxDepth) return fail("objects nested too deep");
    const Value& entry = (*objects)[u];

    // Plain entries carry no class record, so their class follows from the value's type; booleans
    // count as NSNumber.
    if (!entry.isDict()) {
      std::string cls;
      switch (entry.type()) {
        case Value::Type::String: cls = "NSString"; break;
        case Value::Type::Bool:
        case Value::Type::Int:
        case Value::Type::UInt:
        case Value::Type::Real: cls = "NSNumber"; break;
        case Value::Type::Data: cls = "NSData"; break;
        case Value::Type::Date: cls = "NSDate"; break;
        default: return fail("unexpected entry in $objects");
      }
      static const std::map<std::string, std::vector<std::string>> chains = {
          {"NSString", {"NSString", "NSObject"}},
          {"NSNumber", {"NSNumber", "NSValue", "NSObject"}},
          {"NSData", {"NSData", "NSObject"}},
          {"NSDate", {"NSDate", "NSObject"}}};
      if (!allowed(cls, chains.at(cls), classes, strict)) return refused(cls, classes, key);
      return Object(entry);
    }

    const Resolved* cls = classOf(entry);
    if (!cls) return Object();
    // The check uses the class the record resolved to, while the message shows the name the
    // archive gave.
    if (!allowed(cls->cls, cls->chain, classes, strict)) return refused(cls->named, classes, key);

    // decodeBody reads its own index from the end of `path`, so the push must come before the
    // call.
    path.push_back(u);
    Object out = decodeBody(entry, *cls, classes, key);
    path.pop_back();
    // A container that failed partway is dropped, so callers see nil and not a partial result.
    return error ? Object() : out;
  }

  Object decodeBody(const Value& entry, const Resolved& rc, const ClassSet* classes, std::string_view key) {
    const std::string& cls = rc.cls;
    if (cls == "NSArray" || cls == "NSMutableArray") {
      const Value::Array* refs = entry.array("NS.objects");
      if (!refs) return fail("array without NS.objects");
      Object::Array a;
      // Caps the memory taken up front; an array that repeats references can still grow past it.
      a.reserve(std::min<size_t>(refs->size(), objects->size()));
      for (const auto& r : *refs) {
        auto ru = uidOf(r);
        if (!ru || *ru == 0) return fail("bad array element");
        // Elements are held to the caller's class list but not strictly, so plain values need not
        // be listed.
        a.push_back(decode(*ru, classes, key, false));
        if (error) return Object();
      }
      return Object(std::move(a), cls == "NSMutableArray");
    }
    if (cls == "NSDictionary" || cls == "NSMutableDictionary") {
      const Value::Array* ks = entry.array("NS.keys");
      const Value::Array* vs = entry.array("NS.objects");
      if (!ks || !vs || ks->size() != vs->size()) return fail("dictionary keys and objects do not match");
      Object::Dictionary d;
      for (size_t i = 0; i < ks->size(); ++i) {
        auto ku = uidOf((*ks)[i]), vu = uidOf((*vs)[i]);
        if (!ku || !vu || *ku == 0 || *vu == 0) return fail("bad dictionary entry");
        // The key is checked to be a string before its value is decoded, so a bad key costs no
        // further work.
        Object k = decode(*ku, classes, key, false);
        if (error) return Object();
        if (!k.asString()) return fail("dictionary key is not a string");
        Object v = decode(*vu, classes, key, false);
        if (error) return Object();
        // For duplicate keys the last one wins: keys "a", "a" with values 1, 2 give "a" = 2.
        d.insert_or_assign(*k.asString(), std::move(v));
      }
      return Object(std::move(d), cls == "NSMutableDictionary");
    }
    if (cls == "NSString" || cls == "NSMutableString") {
      const Value* s = inlineOrRef(entry, "NS.string");
      if (s && s->isString()) return Object(*s).setMutable(cls == "NSMutableString");
      // The text may also be stored as raw bytes, which are taken over as they stand.
      if (s && s->isData()) {
        std::string text(s->asData()->begin(), s->asData()->end());
        return Object(std::move(text)).setMutable(cls == "NSMutableString");
      }
      return fail("string without NS.string");
    }
    if (cls == "NSData" || cls == "NSMutableData") {
      const Value* b = inlineOrRef(entry, "NS.data");
      if (!b || !b->isData()) return fail("data without NS.data");
      return Object(*b).setMutable(cls == "NSMutableData");
    }
    if (cls == "NSDate") {
      auto t = entry.real("NS.time");
      // NaN and infinity are refused along with a missing time.
      if (!t || !std::isfinite(*t)) return fail("date without NS.time");
      return Object(Value(Date{*t}));
    }
    // Numbers stand in "$objects" as plain values, which `decode` handles before it comes to
    // records.
    if (cls == "NSNumber") return fail("number in an object record");
    if (cls == "NSURL") {
      auto bu = refAt(entry, "NS.base");
      auto ru = refAt(entry, "NS.relative");
      if (!bu || !ru) return Object();
      static const ClassSet urlOnly{"NSURL"};
      // The parts of a URL have their own strict lists, whatever the caller allows. A base may
      // have a base of its own, and the depth and cycle checks in `decode` cover that chain too.
      Object base = decode(*bu, &urlOnly, "NS.base", true);
      static const ClassSet stringOnly{"NSString", "NSMutableString"};
      Object rel = decode(*ru, &stringOnly, "NS.relative", true);
      if (error) return Object();
      // The types are tested again because the class lists have no effect when secure coding is
      // off.
      if (!rel.asString() || (!base.isNil() && !base.asUrl())) return fail("bad URL record");
      auto url = Url::withString(*rel.asString(), base.asUrl());
      if (!url) return fail("bad URL string");
      return Object(std::move(*url));
    }

    // One of the system's own classes: decoded once, the same object for every reference.
    uint64_t u = path.back();
    // `decode` has already checked the class, so a shared object is tested against the allowed
    // classes of each place that refers to it, not just the first.
    if (auto it = customs.find(u); it != customs.end()) return it->second;
    if (!rc.decode) return fail("cannot decode object of class (" + cls + ")");
    if (secure && !rc.supportsSecureCoding) return fail("class '" + cls + "' does not adopt secure coding");
    // While the decoder runs, keys asked of `owner` are looked up in this entry; the pop gives the
    // enclosing object its keys back.
    stack.push_back(&entry);
    CodablePtr obj = rc.decode(*owner);
    stack.pop_back();
    if (error) return Object();
    Object o(std::move(obj));
    // Stored only when complete. A reference back to an object still being decoded is caught by
    // `path` instead.
    customs.emplace(u, o);
    return o;
  }

  const Value* valueFor(std::string_view key) const {
    const Value* cur = current();
    return cur ? cur->find(key) : nullptr;
  }

  Object decodeKey(const ClassSet* classes, std::string_view key, bool strict) {
    if (error) return Object();
    const Value* v = valueFor(key);
    // A missing key is nil without an error, while a key that holds something other than a
    // reference is an error.
    if (!v) return Object();
    auto u = uidOf(*v);
    if (!u) return fail("value for key '" + std::string(key) + "' is not an object");
    return decode(*u, classes, key, strict);
  }

  // The number under the key; nothing (with the error set) for a value of another kind.
  std::optional<Value> number(std::string_view key, const char* what) {
    if (error) return std::nullopt;
    const Value* v = valueFor(key);
    // A missing key reads as zero, so the number and boolean readers give 0 or false without an
    // error.
    if (!v) return Value(0);
    if (!v->isNumber()) {
      fail("value for key '" + std::string(key) + "' is not " + what);
      return std::nullopt;
    }
    return *v;
  }
};

// Opening can fail, and the constructor reports that only through error(). The limits are set
// first because `open` reads them.
KeyedUnarchiver::KeyedUnarchiver(const Data& data, bool requiresSecureCoding, ArchiveLimits limits)
    : impl_(std::make_unique<Impl>()) {
  impl_->secure = requiresSecureCoding;
  impl_->limits = limits;
  impl_->owner = this;
  impl_->open(data);
}
KeyedUnarchiver::~KeyedUnarchiver() = default;

bool KeyedUnarchiver::requiresSecureCoding() const { return impl_->secure; }

Object KeyedUnarchiver::decodeObjectOfClasses(const ClassSet& classes, std::string_view key) {
  return impl_->decodeKey(&classes, key, false);
}

// Without a class list nothing could be checked, so under secure coding this call sets the error
// whether or not the key exists.
Object KeyedUnarchiver::decodeObject(std::string_view key) {
  if (impl_->secure)
    return impl_->fail("decodeObjectForKey: '" + std::string(key) + "' without allowed classes under secure coding");
  return impl_->decodeKey(nullptr, key, false);
}

int64_t KeyedUnarchiver::decodeInt64(std::string_view key) {
  auto v = impl_->number(key, "an integer number");
  if (!v) return 0;
  // The bits are kept, so 18446744073709551615 comes back as -1.
  if (v->type() == Value::Type::UInt) return static_cast<int64_t>(*v->asUInt());
  if (v->type() == Value::Type::Real) {
    double d = *v->asReal();
    // The upper test is >= because 2^63 itself does not fit, and the largest int64 would round up
    // to it as a double. The lower bound -2^63 does fit and is let through.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
      impl_->fail("value for key '" + std::string(key) + "' does not fit in a 64-bit integer");
      return 0;
    }
    // Drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<int64_t>(d);
  }
  return v->asInt().value_or(0);
}

int32_t KeyedUnarchiver::decodeInt32(std::string_view key) {
  const Value* raw = impl_->valueFor(key);
  int64_t v = decodeInt64(key);
  // Unsigned values are refused by type, since decodeInt64 can turn a huge one into a small
  // negative number: 2^64 - 1 becomes -1, which would pass the range test.
  bool unsignedHuge = raw && raw->type() == Value::Type::UInt;
  if (unsignedHuge || v < INT32_MIN || v > INT32_MAX) {
    impl_->fail("value for key '" + std::string(key) + "' is too large to fit in a 32-bit integer");
    return 0;
  }
  return static_cast<int32_t>(v);
}

uint64_t KeyedUnarchiver::decodeUInt64(std::string_view key) {
  auto v = impl_->number(key, "an integer number");
  if (!v) return 0;
  // An unsigned value is returned whole. Others go through decodeInt64, so -1 becomes
  // 18446744073709551615 and a real of 2^63 or more is an error.
  if (auto u = v->asUInt(); u && v->type() == Value::Type::UInt) return *u;
  return static_cast<uint64_t>(decodeInt64(key));
}

bool KeyedUnarchiver::decodeBool(std::string_view key) {
  auto v = impl_->number(key, "a boolean");
  if (!v) return false;
  if (auto b = v->asBool()) return *b;
  return false;
}

double KeyedUnarchiver::decodeDouble(std::string_view key) {
  auto v = impl_->number(key, "a real number");
  return v ? v->asReal().value_or(0) : 0;
}

// Also true for a key that refers to "$null", which decodes to nil like a missing one.
bool KeyedUnarchiver::containsValueForKey(std::string_view key) const { return impl_->valueFor(key) != nullptr; }

std::vector<std::string> KeyedUnarchiver::allKeys() const {
  std::vector<std::string> keys;
  if (const Value* cur = impl_->current())
    if (auto* d = cur->asDict())
      for (const auto& [k, v] : *d)
        if (k != "$class") keys.push_back(k);
  return keys;
}

// Lets a class's decoder stop the whole run; an earlier error is kept.
void KeyedUnarchiver::failWithError(const Error& e) {
  if (!impl_->error) impl_->error = e;
}

const std::optional<Error>& KeyedUnarchiver::error() const { return impl_->error; }

// The root is checked strictly, so even a plain string or array must be listed. A nil result can
// also mean an archived nil, so `error` is what tells failure apart.
Object KeyedUnarchiver::unarchivedObjectOfClasses(const ClassSet& classes, const Data& data, Error* error,
                                                  ArchiveLimits limits) {
  KeyedUnarchiver u(data, true, limits);
  Object root;
  if (!u.impl_->error) {
    if (!u.impl_->valueFor("root")) u.impl_->fail("no root object", kCoderValueNotFoundError);
    else root = u.impl_->decodeKey(&classes, "root", true);
  }
  if (u.impl_->error) {
    if (error) *error = *u.impl_->error;
    return Object();
  }
  return root;
}

}  // namespace zelo::archive
