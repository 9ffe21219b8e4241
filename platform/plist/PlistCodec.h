#pragma once
// The two property-list encodings behind readPlist/writePlist.
#include <optional>
#include <string>

#include "platform/plist/Value.h"

namespace zelo::plist {

std::optional<Value> readBinary(const uint8_t* bytes, size_t size, std::string& err);
std::optional<Data> writeBinary(const Value& v, std::string& err);
std::optional<Value> readXml(const uint8_t* bytes, size_t size, std::string& err);
std::optional<Data> writeXml(const Value& v, std::string& err);

// ISO 8601 in UTC ("2001-01-01T00:00:00Z"), whole seconds, as the XML form keeps dates.
std::string isoDate(const Date& d);
std::optional<Date> parseIsoDate(const std::string& s);

}  // namespace zelo::plist
