/*
 * Keeps a filter's name and its parameter dictionary and carries both through keyed archives.
 * Parameters are written beside the name, each under its own key, so decoding takes every key
 * except "name" for a parameter. Setting and decoding both keep nulls out of the dictionary, which
 * lets a lookup report an absent parameter as nullptr.
 */
#include "platform/image/ImageFilter.h"

#include <mutex>

namespace zelo::image {

// The result points into this filter's own dictionary: it must not be used after that parameter is
// changed or the filter is gone.
const Value* ImageFilter::valueForKey(std::string_view key) const {
  auto it = parameters_.find(key);
  return it == parameters_.end() ? nullptr : &it->second;
}

void ImageFilter::setValueForKey(std::string_view key, Value v) {
  if (v.isNull()) {
    auto it = parameters_.find(key);
    if (it != parameters_.end()) parameters_.erase(it);
    return;
  }
  parameters_.insert_or_assign(std::string(key), std::move(v));
}

void ImageFilter::encodeWithCoder(archive::KeyedArchiver& coder) const {
  coder.encodeObject(name_, "name");
  for (const auto& [k, v] : parameters_) coder.encodeObject(archive::Object(v), k);
}

archive::CodablePtr ImageFilter::initWithCoder(archive::KeyedUnarchiver& coder) {
  static const archive::ClassSet values{"NSString", "NSNumber", "NSArray", "NSData", "NSDate", "NSDictionary"};
  archive::Object name = coder.decodeObjectOfClass("NSString", "name");
  if (!name.asString() || name.asString()->empty()) {
    coder.failWithError(Error(kCocoaErrorDomain, 4864, "image filter without a name"));
    return nullptr;
  }
  auto f = std::make_shared<ImageFilter>(*name.asString());
  for (const auto& key : coder.allKeys()) {
    if (key == "name") continue;
    auto v = coder.decodeObjectOfClasses(values, key).toValue();
    // One unreadable parameter fails the whole filter, so a partly filled one is not handed out.
    if (coder.error()) return nullptr;
    if (v && !v->isNull()) f->parameters_.insert_or_assign(key, std::move(*v));
  }
  return f;
}

void ImageFilter::registerArchiveClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    archive::ClassInfo info;
    info.name = kArchiveClassName;
    info.make = [] { return std::make_shared<ImageFilter>(); };
    info.decode = &ImageFilter::initWithCoder;
    archive::ClassRegistry::shared().add(std::move(info));
  });
}

}  // namespace zelo::image
