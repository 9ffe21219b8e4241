/*
 * Exercises the keyed access, path and description helpers for collections and image filters.
 * Values are written through a helper and read back through its counterpart, with an empty value
 * serving as removal. The last test builds a filter's attributes by hand and compares the whole
 * description text, so a change in spacing, order or fallback shows up there.
 */
#include <gtest/gtest.h>

#include <functional>

#include "support/WENDRO_CollectionExtensions.h"

using zelo::Value;
using zelo::archive::Object;
using zelo::image::ImageFilter;

TEST(CollectionExtensionsTest, MapTableSubscripting) {
  WENDRO_subscripting::MapTable<std::string, std::function<void()>> blocks;
  int calls = 0;
  blocks.setObjectForKeyedSubscript([&] { ++calls; }, "a");
  blocks.objectForKeyedSubscript("a")();
  EXPECT_EQ(calls, 1);
  blocks.setObjectForKeyedSubscript(std::function<void()>(), "a");  // nil removes the key
  // A missing key yields an empty function, which must be tested before it is called: calling it
  // would throw std::bad_function_call.
  EXPECT_FALSE(blocks.objectForKeyedSubscript("a"));
  EXPECT_EQ(blocks.count(), 0u);

  // Weak pointers have no operator<; std::owner_less orders them by owner, an order that stays the
  // same after the object is gone, so expired keys can still be found.
  WENDRO_subscripting::MapTable<std::weak_ptr<int>, int, std::owner_less<>> weak;
  auto observer = std::make_shared<int>(1);
  weak.setObjectForKeyedSubscript(7, observer);
  EXPECT_EQ(weak.objectForKeyedSubscript(observer), 7);
  observer.reset();
  weak.removeExpiredKeys();
  EXPECT_EQ(weak.count(), 0u);
}

TEST(CollectionExtensionsTest, IndexSetsAndPathComponents) {
  EXPECT_EQ(WENDRO_IndexSetToArray::array({3, 1, 2}), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_TRUE(WENDRO_IndexSetToArray::array({}).empty());
  // Results keep their positions. Paths and file URLs are cut to the last component, a trailing
  // slash being ignored, so /jobs/b/ gives b; the number passes through unchanged and a lone slash
  // stays as it is.
  Object::Array in{"/jobs/a/photo.jpg", Object(zelo::Url::fileURLWithPath("/jobs/b/", true)), Object(Value(5)), "plain",
                   "/"};
  Object::Array out = WENDRO_NSArray::lastPathComponents(in);
  // Must stop the test on failure, since the lines below index up to out[4].
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(*out[0].asString(), "photo.jpg");
  EXPECT_EQ(*out[1].asString(), "b");
  EXPECT_EQ(out[2].toValue(), Value(5));
  EXPECT_EQ(*out[3].asString(), "plain");
  EXPECT_EQ(*out[4].asString(), "/");
}

TEST(CollectionExtensionsTest, FilterSubscriptingAndDescription) {
  ImageFilter f("CIColorControls");
  WENDRO_CIFilter::setObjectForKeyedSubscript(f, 0.2, "inputBrightness");
  EXPECT_EQ(WENDRO_CIFilter::objectForKeyedSubscript(f, "inputBrightness"), Value(0.2));
  // The key name reads the filter's own name rather than an input that was set.
  EXPECT_EQ(WENDRO_CIFilter::objectForKeyedSubscript(f, "name"), Value("CIColorControls"));
  WENDRO_CIFilter::setObjectForKeyedSubscript(f, Value(), "inputBrightness");
  EXPECT_FALSE(WENDRO_CIFilter::objectForKeyedSubscript(f, "inputBrightness"));
  // Only this input has a value now, so only it gets a current value line in the description.
  WENDRO_CIFilter::setObjectForKeyedSubscript(f, 1.1, "inputContrast");

  Value attrs = Value::dict();
  attrs.set("CIAttributeFilterName", "CIColorControls");
  attrs.set("CIAttributeFilterDisplayName", "Color Controls");
  attrs.set("CIAttributeFilterCategories", Value(Value::Array{"CICategoryColorAdjustment"}));
  attrs.set("CIAttributeReferenceDocumentation", "doc");
  Value contrast = Value::dict();
  contrast.set("CIAttributeClass", "NSNumber");
  contrast.set("CIAttributeDescription", "The contrast.");
  contrast.set("CIAttributeDefault", 1);
  // No slider minimum is given, so the description takes this plain minimum for its SliderMin
  // line.
  contrast.set("CIAttributeMin", 0);
  contrast.set("CIAttributeSliderMax", 4);
  contrast.set("CIAttributeIdentity", 1);
  attrs.set("inputContrast", contrast);
  Value image = Value::dict();
  image.set("CIAttributeClass", "CIImage");
  image.set("CIAttributeDescription", "The image.");
  attrs.set("inputImage", image);
  // The inputs appear in the order of the list passed here. The filter's names go into the
  // heading, the input dictionaries under inputs, and the remaining attributes at the end with
  // their CIAttribute prefix removed. The image has no default and the output no value, so both
  // print as (null).
  std::string d = WENDRO_CIFilter::longDescription(f, attrs, {"inputImage", "inputContrast"}, {"outputImage"});
  EXPECT_EQ(d,
            "CIColorControls \"Color Controls\": {\n"
            "   name = CIColorControls\n"
            "   inputs {\n"
            "      inputImage = <CIImage> \"The image.\"\n"
            "        Default value = <CIImage> (null)\n"
            "      inputContrast = <NSNumber> \"The contrast.\"\n"
            "        Current value = 1.1\n"
            "        Default value = 1\n"
            "        SliderMin value = 0\n"
            "        SliderMax value = 4\n"
            "        Identity value = 1\n"
            "   }\n"
            "   outputs {\n"
            "      outputImage = (null)\n"
            "   }\n"
            "   attributes {\n"
            "      FilterCategories = (\n    CICategoryColorAdjustment\n)\n"
            "      ReferenceDocumentation = doc\n"
            "   }\n"
            "};");
}
