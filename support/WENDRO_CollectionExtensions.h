#pragma once
// Keyed subscripting on map tables and image filters, index sets as arrays, the last path components
// of a list of paths, and the text description of an image filter.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/archive/KeyedArchive.h"
#include "platform/image/ImageFilter.h"
#include "platform/plist/Value.h"

namespace WENDRO_subscripting {

// A map table: a missing key reads as an empty value, and storing an empty value (nothing, a null
// pointer, an empty block) removes the key. Keys may be weak pointers (with std::owner_less<>), whose
// entries go away with their objects on removeExpiredKeys().
template <class K, class V, class Compare = std::less<K>>
class MapTable {
 public:
  V objectForKeyedSubscript(const K& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? V{} : it->second;
  }
  void setObjectForKeyedSubscript(std::optional<V> object, const K& key) {
    bool empty = !object;
    if constexpr (std::is_constructible_v<bool, const V&>)
      if (object) empty = !static_cast<bool>(*object);
    if (empty) map_.erase(key);
    else map_.insert_or_assign(key, std::move(*object));
  }
  size_t count() const { return map_.size(); }
  const std::map<K, V, Compare>& entries() const { return map_; }
  void removeExpiredKeys() {
    if constexpr (requires(const K& k) { k.expired(); })
      std::erase_if(map_, [](const auto& e) { return e.first.expired(); });
  }

 private:
  std::map<K, V, Compare> map_;
};

}  // namespace WENDRO_subscripting

namespace WENDRO_CIFilter {
// The filter's value for a key, as key-value coding reads it: "name" gives the filter's name, an input
// key its parameter; nothing when unset.
std::optional<zelo::Value> objectForKeyedSubscript(const zelo::image::ImageFilter& filter, std::string_view key);
// Null (nil) removes the parameter, so that it reads as unset again.
void setObjectForKeyedSubscript(zelo::image::ImageFilter& filter, const zelo::Value& value, std::string_view key);
// The filter's multi-line description from its attribute dictionary (the platform's attribute keys:
// "CIAttributeFilterDisplayName", per input key a dictionary with "CIAttributeClass",
// "CIAttributeDefault", ...) and its input and output keys in the filter's order.
std::string longDescription(const zelo::image::ImageFilter& filter, const zelo::Value& attributes,
                            const std::vector<std::string>& inputKeys, const std::vector<std::string>& outputKeys);
}  // namespace WENDRO_CIFilter

namespace WENDRO_IndexSetToArray {
// The indexes in ascending order.
std::vector<uint64_t> array(const std::set<uint64_t>& indexes);
}  // namespace WENDRO_IndexSetToArray

namespace WENDRO_NSArray {
// Strings and URLs become their last path components; other elements stay as they are.
zelo::archive::Object::Array lastPathComponents(const zelo::archive::Object::Array& items);
// The platform's lastPathComponent of a path string: "/a/b/" gives "b", "/" gives "/".
std::string lastPathComponent(std::string_view path);
}  // namespace WENDRO_NSArray
