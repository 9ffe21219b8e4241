/*
 * Turns an image filter and its attribute dictionary into indented text, reads and writes filter
 * values by key, and reduces paths to their last components. The description is built in one pass:
 * a header, then the inputs and outputs in the order given, then whatever attributes are left
 * over, sorted by name. One helper formats the entries of all three sections, and it reads current
 * values through the same keyed lookup that callers use.
 */
#include "support/WENDRO_CollectionExtensions.h"

#include <algorithm>
#include <cctype>

#include "platform/base/Format.h"

using zelo::Format;
using zelo::Value;
using zelo::archive::Object;
using zelo::image::ImageFilter;

namespace WENDRO_CIFilter {

// The key "name" is answered before the parameters are looked at, so a parameter stored under that
// key cannot be read here.
std::optional<Value> objectForKeyedSubscript(const ImageFilter& filter, std::string_view key) {
  if (key == "name") return Value(filter.name());
  if (const Value* v = filter.valueForKey(key)) return *v;
  return std::nullopt;
}

void setObjectForKeyedSubscript(ImageFilter& filter, const Value& value, std::string_view key) {
  filter.setValueForKey(key, value);
}

namespace {
constexpr std::string_view kPrefix = "CIAttribute";

std::string lessPrefix(const std::string& k) {
  return k.rfind(kPrefix, 0) == 0 ? k.substr(kPrefix.size()) : k;
}

// An absent value and a null one both print as "(null)".
std::string text(const Value* v) { return v && !v->isNull() ? v->description() : "(null)"; }

std::string entry(const ImageFilter& filter, const std::string& key, const Value* a) {
  // A plain value takes one line with its prefix cut: "CIAttributeFoo" holding 3 prints as "Foo =
  // 3".
  if (!a || !a->isDict()) return Format("      %@ = %@\n", lessPrefix(key), text(a));
  std::string s = Format("      %@ = <%@> \"%@\"\n", key, text(a->find("CIAttributeClass")),
                         text(a->find("CIAttributeDescription")));
  // The loop below skips values it can't find, so a missing default gets its "(null)" line here.
  if (!a->find("CIAttributeDefault"))
    s += Format("        Default value = <%@> %@\n", text(a->find("CIAttributeClass")), "(null)");
  if (auto current = objectForKeyedSubscript(filter, key)) s += Format("        Current value = %@\n", current->description());
  // The first name gives the label and is looked up first; the second is the fallback. With only
  // "CIAttributeMin" = 0 present, the line reads "SliderMin value = 0".
  const std::pair<const char*, const char*> pairs[] = {{"CIAttributeDefault", "CIAttributeDefault"},
                                                       {"CIAttributeSliderMin", "CIAttributeMin"},
                                                       {"CIAttributeSliderMax", "CIAttributeMax"},
                                                       {"CIAttributeIdentity", "CIAttributeIdentity"}};
  for (auto [first, second] : pairs) {
    const Value* v = a->find(first);
    if (!v) v = a->find(second);
    if (v) s += Format("        %@ value = %@\n", lessPrefix(first), v->description());
  }
  return s;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, hence the cast for bytes above 127.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

std::string longDescription(const ImageFilter& filter, const Value& attributes,
                            const std::vector<std::string>& inputKeys, const std::vector<std::string>& outputKeys) {
  // Always a dictionary, so that dereferencing asDict() further down holds even when the
  // attributes are something else.
  Value rest = attributes.isDict() ? attributes : Value::dict();
  std::string s = Format("%@ \"%@\": {\n", filter.name(), text(attributes.find("CIAttributeFilterDisplayName")));
  s += Format("   name = %@\n", text(attributes.find("CIAttributeFilterName")));
  if (const Value* d = attributes.find("CIAttributeDescription")) s += Format("\t%@\n", d->description());
  s += "   inputs {\n";
  for (const auto& k : inputKeys) s += entry(filter, k, attributes.find(k));
  s += "   }\n   outputs {\n";
  for (const auto& k : outputKeys) s += entry(filter, k, attributes.find(k));
  s += "   }\n";
  // Keys already printed leave the copy, so the last section doesn't repeat them.
  for (const auto& k : inputKeys) rest.erase(k);
  for (const auto& k : outputKeys) rest.erase(k);
  // "CIAttributeDisplayName" is dropped too, although the header doesn't print it.
  for (const char* k : {"CIAttributeFilterName", "CIAttributeFilterDisplayName", "CIAttributeDisplayName",
                        "CIAttributeDescription"})
    rest.erase(k);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *rest.asDict()) keys.push_back(k);
  // Names that differ only in case compare equal and keep the dictionary's order.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return lower(a) < lower(b); });
  s += "   attributes {\n";
  for (const auto& k : keys) s += entry(filter, k, rest.find(k));
  s += "   }\n};";
  return s;
}

}  // namespace WENDRO_CIFilter

namespace WENDRO_IndexSetToArray {
std::vector<uint64_t> array(const std::set<uint64_t>& indexes) { return {indexes.begin(), indexes.end()}; }
}  // namespace WENDRO_IndexSetToArray

namespace WENDRO_NSArray {

std::string lastPathComponent(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // A path of slashes alone has shrunk to "/" by now and is returned whole; cutting after the
  // slash would leave nothing.
  if (p == "/") return p;
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

Object::Array lastPathComponents(const Object::Array& items) {
  Object::Array out;
  out.reserve(items.size());
  for (const auto& e : items) {
    if (const std::string* s = e.asString()) out.emplace_back(lastPathComponent(*s));
    else if (const zelo::Url* u = e.asUrl()) out.emplace_back(u->lastPathComponent());
    else out.push_back(e);
  }
  return out;
}

}  // namespace WENDRO_NSArray
