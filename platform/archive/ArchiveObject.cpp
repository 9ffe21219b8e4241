// Archive objects and the registry of archivable classes.
#include <mutex>

#include "platform/archive/KeyedArchive.h"

namespace zelo::archive {

// Builds archive objects from plain values, URLs, containers and custom objects, turns them back
// into plain values or text, and keeps the table of classes an archive may name. Values come in
// through the converting constructor, which calls itself for each element, so nested containers
// are converted at every depth; a uid becomes nil, just as null does. The registry is one shared
// table behind a mutex, and superclasses must be added before their subclasses.
Object::Object(const zelo::Value& v) {
  switch (v.type()) {
    case zelo::Value::Type::Null:
    case zelo::Value::Type::Uid:
      break;
    case zelo::Value::Type::Array: {
      Array a;
      a.reserve(v.asArray()->size());
      for (const auto& e : *v.asArray()) a.emplace_back(e);
      *this = Object(std::move(a));
      break;
    }
    case zelo::Value::Type::Dict: {
      Dictionary d;
      for (const auto& [k, e] : *v.asDict()) d.emplace(k, Object(e));
      *this = Object(std::move(d));
      break;
    }
    default:
      kind_ = Kind::Value;
      value_ = v;
  }
}

// The payload is const and shared, so copies of an Object point at the same URL, array or
// dictionary and none can change it for the others.
Object::Object(zelo::Url u) : kind_(Kind::Url), url_(std::make_shared<const zelo::Url>(std::move(u))) {}
Object::Object(Array a, bool isMutable)
    : kind_(Kind::Array), mutable_(isMutable), array_(std::make_shared<const Array>(std::move(a))) {}
Object::Object(Dictionary d, bool isMutable)
    : kind_(Kind::Dictionary), mutable_(isMutable), dict_(std::make_shared<const Dictionary>(std::move(d))) {}
// A null pointer leaves the kind Nil, so Kind::Custom guarantees a non-null custom_, which
// archiveClassName and description dereference unchecked.
Object::Object(CodablePtr c) : custom_(std::move(c)) {
  if (custom_) kind_ = Kind::Custom;
}

const zelo::Url* Object::asUrl() const { return kind_ == Kind::Url ? url_.get() : nullptr; }
const Object::Array* Object::asArray() const { return kind_ == Kind::Array ? array_.get() : nullptr; }
const Object::Dictionary* Object::asDictionary() const { return kind_ == Kind::Dictionary ? dict_.get() : nullptr; }

// A single URL or custom object at any depth makes the whole result nullopt: for [1, [url]] the
// inner array fails first, then the outer. Mutability is not carried over.
std::optional<zelo::Value> Object::toValue() const {
  switch (kind_) {
    // Nil gives a present optional holding null, distinct from the nullopt that means not
    // convertible; description relies on this.
    case Kind::Nil: return zelo::Value();
    case Kind::Value: return value_;
    case Kind::Array: {
      zelo::Value::Array a;
      for (const auto& e : *array_) {
        auto v = e.toValue();
        if (!v) return std::nullopt;
        a.push_back(std::move(*v));
      }
      return zelo::Value(std::move(a));
    }
    case Kind::Dictionary: {
      zelo::Value::Dict d;
      for (const auto& [k, e] : *dict_) {
        auto v = e.toValue();
        if (!v) return std::nullopt;
        d.emplace(k, std::move(*v));
      }
      return zelo::Value(std::move(d));
    }
    default: return std::nullopt;
  }
}

std::string Object::archiveClassName() const {
  switch (kind_) {
    case Kind::Nil: return {};
    case Kind::Value:
      switch (value_.type()) {
        case zelo::Value::Type::String: return mutable_ ? "NSMutableString" : "NSString";
        case zelo::Value::Type::Data: return mutable_ ? "NSMutableData" : "NSData";
        case zelo::Value::Type::Date: return "NSDate";
        default: return "NSNumber";
      }
    case Kind::Url: return "NSURL";
    case Kind::Array: return mutable_ ? "NSMutableArray" : "NSArray";
    case Kind::Dictionary: return mutable_ ? "NSMutableDictionary" : "NSDictionary";
    case Kind::Custom: return custom_->archiveClassName();
  }
  return {};
}

std::string Object::description() const {
  // Only trees holding a URL or custom object get past this line, so the containers below are
  // mixed ones. An array of two Foo objects prints as "(<Foo>, <Foo>)".
  if (auto v = toValue()) return v->isNull() ? "(null)" : v->description();
  switch (kind_) {
    case Kind::Url: return url_->description();
    case Kind::Custom: return "<" + custom_->archiveClassName() + ">";
    case Kind::Array: {
      std::string s = "(";
      for (size_t i = 0; i < array_->size(); ++i) s += (i ? ", " : "") + (*array_)[i].description();
      return s + ")";
    }
    case Kind::Dictionary: {
      std::string s = "{";
      for (const auto& [k, e] : *dict_) s += k + " = " + e.description() + "; ";
      return s + "}";
    }
    default: return "(null)";
  }
}

// ---- registry ----

struct ClassRegistry::Impl {
  // The mutex is not recursive, so a method holding it must not call another that locks.
  mutable std::mutex lock;
  std::map<std::string, ClassInfo, std::less<>> classes;
};

ClassRegistry::ClassRegistry() : impl_(std::make_shared<Impl>()) {
  auto builtin = [this](const char* name, const char* super) {
    ClassInfo i;
    i.name = name;
    // Set even when empty, because ClassInfo defaults to "NSObject" and the root would otherwise
    // be its own superclass.
    i.superclass = super;
    impl_->classes.emplace(name, std::move(i));
  };
  builtin("NSObject", "");
  builtin("NSString", "NSObject");
  builtin("NSMutableString", "NSString");
  builtin("NSValue", "NSObject");
  builtin("NSNumber", "NSValue");
  builtin("NSData", "NSObject");
  builtin("NSMutableData", "NSData");
  builtin("NSDate", "NSObject");
  builtin("NSArray", "NSObject");
  builtin("NSMutableArray", "NSArray");
  builtin("NSDictionary", "NSObject");
  builtin("NSMutableDictionary", "NSDictionary");
  builtin("NSURL", "NSObject");
}

ClassRegistry& ClassRegistry::shared() {
  // Never deleted, so the registry stays usable while other static objects are destroyed at exit.
  static ClassRegistry* r = new ClassRegistry();
  return *r;
}

bool ClassRegistry::add(ClassInfo info) {
  std::lock_guard g(impl_->lock);
  // An empty superclass is refused too, since no class has an empty name; NSObject stays the only
  // root and no cycle can form.
  if (info.name.empty() || impl_->classes.count(info.name) || !impl_->classes.count(info.superclass)) return false;
  std::string name = info.name;
  impl_->classes.emplace(std::move(name), std::move(info));
  return true;
}

bool ClassRegistry::contains(std::string_view name) const {
  std::lock_guard g(impl_->lock);
  return impl_->classes.find(name) != impl_->classes.end();
}

std::optional<ClassInfo> ClassRegistry::find(std::string_view name) const {
  std::lock_guard g(impl_->lock);
  auto it = impl_->classes.find(name);
  if (it == impl_->classes.end()) return std::nullopt;
  // Returns a copy, usable after the lock is released.
  return it->second;
}

std::vector<std::string> ClassRegistry::chain(std::string_view name) const {
  std::lock_guard g(impl_->lock);
  std::vector<std::string> out;
  std::string cur(name);
  while (!cur.empty()) {
    auto it = impl_->classes.find(cur);
    // The size is tested before the push, so at most 65 names come back.
    if (it == impl_->classes.end() || out.size() > 64) break;
    out.push_back(cur);
    cur = it->second.superclass;
  }
  return out;
}

bool ClassRegistry::isKindOf(std::string_view name, std::string_view ancestor) const {
  for (const auto& c : chain(name))
    if (c == ancestor) return true;
  return false;
}

CodablePtr ClassRegistry::make(std::string_view name) const {
  auto info = find(name);
  if (!info || !info->make) return nullptr;
  // The initialiser runs with no lock held, so it may use the registry itself.
  return info->make();
}

}  // namespace zelo::archive
