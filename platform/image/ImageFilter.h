#pragma once
// An image filter as the job and page records carry it: the platform's filter name ("CIColorControls")
// and its parameters by input key ("inputBrightness"). Vectors are arrays of reals. The filter maths
// and the platform's defaults belong to the rendering code; this record is what is stored and copied.
#include <string>
#include <string_view>
#include <vector>

#include "platform/archive/KeyedArchive.h"
#include "platform/plist/Value.h"

namespace zelo::image {

class ImageFilter : public archive::Codable {
 public:
  ImageFilter() = default;
  explicit ImageFilter(std::string name, Value::Dict parameters = {})
      : name_(std::move(name)), parameters_(std::move(parameters)) {}

  const std::string& name() const { return name_; }
  const Value::Dict& parameters() const { return parameters_; }
  // nullptr when the parameter is not set.
  const Value* valueForKey(std::string_view key) const;
  // A null value removes the parameter.
  void setValueForKey(std::string_view key, Value v);

  bool operator==(const ImageFilter& o) const { return name_ == o.name_ && parameters_ == o.parameters_; }

  // Archived as class "CIFilter": the name under "name", each parameter under its own key.
  static constexpr const char* kArchiveClassName = "CIFilter";
  std::string archiveClassName() const override { return kArchiveClassName; }
  void encodeWithCoder(archive::KeyedArchiver& coder) const override;
  static archive::CodablePtr initWithCoder(archive::KeyedUnarchiver& coder);
  // Adds the class to the archive registry once; callers that read filters from archives call it.
  static void registerArchiveClass();

 private:
  std::string name_;
  Value::Dict parameters_;
};

}  // namespace zelo::image

namespace zelo {
using image::ImageFilter;
}  // namespace zelo
