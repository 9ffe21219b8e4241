// Keyed archives: fixtures in the platform's own layout (hand-built bytes and value trees, not our
// writer), round trips, the allowed-class rules and malformed input.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/archive/KeyedArchive.h"
#include "platform/image/ImageFilter.h"
#include "platform/plist/PlistCodec.h"

using namespace zelo;
using namespace zelo::archive;

namespace {

// ---- a binary property list assembled by hand: each object's bytes as the format defines them ----
Data bplist(const std::vector<Data>& objects, uint64_t top = 0) {
  // The layout is the header, the objects back to back, the table of their offsets, and the
  // trailer. An object is named by its place in the list, counted from 0, and top names the one
  // the reader starts from. No length or reference is worked out here: the caller's bytes must
  // already hold the right ones.
  Data out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<uint64_t> offsets;
  for (const auto& o : objects) {
    // The offset counts from the start of the file, so the first object lies at 8, right after the
    // header.
    offsets.push_back(out.size());
    out.insert(out.end(), o.begin(), o.end());
  }
  // Taken before the table is appended, since the trailer must give the place where the table
  // begins.
  uint64_t table = out.size();
  // High byte first: an object at 300 is written as 1, 44. Two bytes hold offsets up to 65535, so
  // the objects must stay below that size.
  for (uint64_t o : offsets) {  // 2-byte offsets
    out.push_back(static_cast<uint8_t>(o >> 8));
    out.push_back(static_cast<uint8_t>(o));
  }
  // Round brackets give 32 zero bytes; braces would list two values. The reader finds the trailer
  // by counting back from the end, so its length is fixed and nothing may follow it.
  Data trailer(32, 0);
  trailer[6] = 2;  // offset size
  // One byte for each reference inside arrays and dictionaries, which is why the objects can name
  // each other with plain small numbers, and why there may be no more than 256 of them.
  trailer[7] = 1;  // reference size
  // Three 8-byte numbers, high byte first: how many objects, which one is the top, where the table
  // lies. With 31 objects the shifts give 0 for i from 0 to 6 and 31 for i = 7, so only
  // trailer[15] is set.
  for (int i = 0; i < 8; ++i) {
    trailer[8 + i] = static_cast<uint8_t>(objects.size() >> (56 - 8 * i));
    trailer[16 + i] = static_cast<uint8_t>(top >> (56 - 8 * i));
    trailer[24 + i] = static_cast<uint8_t>(table >> (56 - 8 * i));
  }
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}
Data ascii(const char* s) {
  size_t n = strlen(s);
  Data d;
  // The low half of the marker holds the length up to 14: "$version" has 8 characters and begins
  // with 0x58. The value 15 means that the length follows as an integer object, so
  // "NSKeyedArchiver", with exactly 15, becomes 0x5F 0x10 0x0F and the text. That one length byte
  // carries texts of up to 255 characters.
  if (n < 15) d.push_back(static_cast<uint8_t>(0x50 | n));
  else d = {0x5F, 0x10, static_cast<uint8_t>(n)};
  d.insert(d.end(), s, s + n);
  return d;
}

// The platform's archive of @[@"hello", @42, @YES], object by object in the order its writer emits
// them: the top dictionary with "$version", "$archiver", "$top", "$objects", then keys and values.
Data platformArrayArchive() {
  // Two numberings meet here. The bytes in 0xA and 0xD objects are places in this list, while a
  // uid counts within $objects, whose entry 0 is object 11: uid n is object 11 + n. So root, uid
  // 1, is object 12, and its class, uid 5, is object 16. A dictionary lists its key references
  // first and then its values: 0xD4 has keys 1 to 4 and values 5 to 8. An object put in or taken
  // out shifts the references after it.
  return bplist({
      {0xD4, 1, 2, 3, 4, 5, 6, 7, 8},           // 0: top dictionary
      ascii("$version"),                        // 1
      ascii("$archiver"),                       // 2
      ascii("$top"),                            // 3
      ascii("$objects"),                        // 4
      {0x12, 0x00, 0x01, 0x86, 0xA0},           // 5: 100000
      ascii("NSKeyedArchiver"),                 // 6
      {0xD1, 9, 10},                            // 7: {root: uid 1}
      {0xA6, 11, 12, 13, 14, 15, 16},           // 8: $objects
      ascii("root"),                            // 9
      {0x80, 0x01},                             // 10: uid 1
      ascii("$null"),                           // 11: $objects[0]
      {0xD2, 17, 18, 19, 20},                   // 12: $objects[1] {NS.objects, $class}
      ascii("hello"),                           // 13: $objects[2]
      {0x10, 42},                               // 14: $objects[3]
      {0x09},                                   // 15: $objects[4] YES
      {0xD2, 25, 26, 27, 28},                   // 16: $objects[5] class record
      ascii("NS.objects"),                      // 17
      ascii("$class"),                          // 18
      {0xA3, 21, 22, 23},                       // 19: [uid 2, uid 3, uid 4]
      {0x80, 0x05},                             // 20: uid 5
      {0x80, 0x02},                             // 21
      {0x80, 0x03},                             // 22
      {0x80, 0x04},                             // 23
      {0x00},                                   // 24: unused
      ascii("$classname"),                      // 25
      ascii("$classes"),                        // 26
      ascii("NSArray"),                         // 27
      {0xA2, 29, 30},                           // 28: ["NSArray", "NSObject"]
      ascii("NSArray"),                         // 29
      ascii("NSObject"),                        // 30
  });
}

// ---- archives as value trees in the platform's layout ----
Value classRecord(std::vector<std::string> chain) {
  // The chain runs from the object's own class up to its root class and must not be empty, as its
  // first name also becomes "$classname". Readers walk it in this order to find a class they know.
  Value::Array names;
  for (auto& c : chain) names.emplace_back(c);
  Value r = Value::dict();
  r.set("$classname", chain.front());
  r.set("$classes", Value(std::move(names)));
  return r;
}
Data archiveOf(Value::Array objects, Value top = Value()) {
  // Without a top of its own the archive has its root at uid 1, so callers put "$null" at index 0
  // and the root object right after it.
  if (top.isNull()) {
    top = Value::dict();
    top.set("root", Uid{1});
  }
  Value a = Value::dict();
  a.set("$archiver", "NSKeyedArchiver");
  a.set("$version", 100000);
  a.set("$top", top);
  a.set("$objects", Value(std::move(objects)));
  std::string err;
  return *plist::writeBinary(a, err);
}
// Builds one keyed object. Its "$class" is a plain entry given by the caller, which lets the
// malformed cases point it anywhere.
Value entry(std::initializer_list<std::pair<const char*, Value>> kv) {
  Value d = Value::dict();
  for (auto& [k, v] : kv) d.set(k, v);
  return d;
}
// References in the form that "NS.objects" and "NS.keys" hold. They are not checked against any
// list, so a case may name an object that does not exist.
Value uids(std::initializer_list<uint64_t> us) {
  Value::Array a;
  for (auto u : us) a.emplace_back(Uid{u});
  return Value(std::move(a));
}

// ---- a page-like class of the tests' own ----
struct TestPage : Codable {
  Object inputImages, properties;
  int32_t colorManagement = 0;
  uint64_t printerModel = 0;
  int64_t copies = 0;
  // Set by decode alone, to tell a model stored as 0 from a model that was not stored; the number
  // itself reads as 0 in both cases.
  bool hadModel = false;
  // The class name is data so that TestPageSub can share encodeWithCoder and still be archived
  // under its own name.
  std::string cls = "TestPage";

  std::string archiveClassName() const override { return cls; }
  // These keys must match those in decode and in the hand-built page records: a key that differs
  // reads as empty and raises no error.
  void encodeWithCoder(KeyedArchiver& c) const override {
    c.encodeObject(inputImages, "self.inputImages");
    c.encodeObject(properties, "self.properties");
    c.encodeInt32(colorManagement, "self.colorManagement");
    c.encodeUInt64(printerModel, "self.printerModel");
    c.encodeInt64(copies, "self.copies");
  }
  // Each object field states the classes it accepts, and that list, not the one given for the
  // root, rules what lies inside the field. The images may be an array with URLs in it; a URL
  // would be refused if only NSArray were named.
  static CodablePtr decode(KeyedUnarchiver& c) {
    auto p = std::make_shared<TestPage>();
    p->inputImages = c.decodeObjectOfClasses({"NSArray", "NSURL"}, "self.inputImages");
    p->properties = c.decodeObjectOfClass("NSMutableDictionary", "self.properties");
    p->colorManagement = c.decodeInt32("self.colorManagement");
    p->hadModel = c.containsValueForKey("self.printerModel");
    p->printerModel = c.decodeUInt64("self.printerModel");
    p->copies = c.decodeInt64("self.copies");
    return p;
  }
};
struct TestPageSub : TestPage {
  TestPageSub() { cls = "TestPageSub"; }
};
// A class whose objects hold other objects by key, for nesting and cycles.
struct TestNode : Codable {
  // May hold a node or an array of nodes, so an archive can be made to lead back to the node being
  // decoded.
  Object child;
  std::string archiveClassName() const override { return "TestNode"; }
  void encodeWithCoder(KeyedArchiver& c) const override { c.encodeObject(child, "child"); }
};
// Registered as a class without secure coding, and has no fields, so the only thing that can stop
// it is that registration.
struct Insecure : Codable {
  std::string archiveClassName() const override { return "TestInsecure"; }
  void encodeWithCoder(KeyedArchiver&) const override {}
};

void registerTestClasses() {
  // The initialiser of a static local runs once, so calling this before each test adds the classes
  // to the shared registry a single time.
  static bool done = [] {
    auto& r = ClassRegistry::shared();
    // Name, superclass, whether the class supports secure coding, a maker of empty objects where
    // there is one, and the decoder.
    r.add({"TestPage", "NSObject", true, [] { return std::make_shared<TestPage>(); }, &TestPage::decode});
    // The shared decoder makes a plain TestPage, whose fields are then copied into the base part
    // of a new TestPageSub.
    r.add({"TestPageSub", "TestPage", true, nullptr, [](KeyedUnarchiver& c) -> CodablePtr {
             auto base = std::static_pointer_cast<TestPage>(TestPage::decode(c));
             auto p = std::make_shared<TestPageSub>();
             static_cast<TestPage&>(*p) = *base;
             // Must follow the copy, which has just overwritten the name set by the constructor
             // with "TestPage".
             p->cls = "TestPageSub";
             return p;
           }});
    r.add({"TestNode", "NSObject", true, nullptr, [](KeyedUnarchiver& c) -> CodablePtr {
             auto n = std::make_shared<TestNode>();
             // NSURL is left out on purpose: a node holding an array with a URL must be refused by
             // this list.
             n->child = c.decodeObjectOfClasses({"TestNode", "NSArray"}, "child");
             return n;
           }});
    r.add({"TestInsecure", "NSObject", false, nullptr,
           [](KeyedUnarchiver&) -> CodablePtr { return std::make_shared<Insecure>(); }});
    // Lets the round trip test read its filters back, which it allows under the name CIFilter.
    image::ImageFilter::registerArchiveClass();
    return true;
  }();
  (void)done;
}

class KeyedArchiveTest : public ::testing::Test {
 protected:
  // Runs before each test, since the decoders look custom classes up in the registry.
  void SetUp() override { registerTestClasses(); }
};

}  // namespace

// The bytes come from no writer of this program, so a mistake shared by the writer and the reader
// cannot hide here.
TEST_F(KeyedArchiveTest, ReadsTheBytesOfThePlatformsArchive) {
  Error e;
  Object o = KeyedUnarchiver::unarchivedObjectOfClass("NSArray", platformArrayArchive(), &e);
  ASSERT_TRUE(o.asArray()) << e.description();
  ASSERT_EQ(o.asArray()->size(), 3u);
  EXPECT_EQ(*(*o.asArray())[0].asString(), "hello");
  EXPECT_EQ((*o.asArray())[1].asValue()->asInt(), 42);
  EXPECT_EQ((*o.asArray())[2].asValue()->asBool(), true);
  // Mutability comes from the class record: this one says NSArray, not NSMutableArray.
  EXPECT_FALSE(o.isMutable());
}

// The uids are positions in the list below, so an added entry shifts the later ones. The page is 1
// with its class at 13; its images are 2, holding the URL at 3, whose text is 4. The properties
// are 7: keys 8 and 9 pair in order with the values 10 and 11, a date and a boolean.
TEST_F(KeyedArchiveTest, ReadsAPageRecordInThePlatformsLayout) {
  // What the other platform writes for a page of a subclass that this program does not have: the
  // reader falls back along "$classes" to the first class it knows.
  Value::Array objects = {
      "$null",
      entry({{"$class", Uid{13}},
             {"self.inputImages", Uid{2}},
             {"self.properties", Uid{7}},
             {"self.colorManagement", 2},
             {"self.printerModel", -1},
             {"self.copies", 0}}),
      entry({{"NS.objects", uids({3})}, {"$class", Uid{6}}}),
      entry({{"NS.base", Uid{0}}, {"NS.relative", Uid{4}}, {"$class", Uid{5}}}),
      "file:///Users/zelo/Jobs/photo%201.jpg",
      classRecord({"NSURL", "NSObject"}),
      classRecord({"NSMutableArray", "NSArray", "NSObject"}),
      entry({{"NS.keys", uids({8, 9})}, {"NS.objects", uids({10, 11})}, {"$class", Uid{12}}}),
      "dateInit",
      "autoRotate",
      entry({{"NS.time", 788000000.5}, {"$class", Uid{14}}}),
      true,
      classRecord({"NSMutableDictionary", "NSDictionary", "NSObject"}),
      classRecord({"ZeloPageFromElsewhere", "TestPageSub", "TestPage", "NSObject"}),
      classRecord({"NSDate", "NSObject"}),
  };
  Error e;
  auto page = KeyedUnarchiver::unarchivedObjectOfClass<TestPage>("TestPage", archiveOf(objects), &e);
  ASSERT_TRUE(page) << e.description();
  // The chain starts with a class that is not registered; the next name is, and it is nearer than
  // TestPage, so its decoder must be the one chosen.
  EXPECT_EQ(page->cls, "TestPageSub");
  ASSERT_TRUE(page->inputImages.asArray());
  const Url* url = (*page->inputImages.asArray())[0].asUrl();
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path(), "/Users/zelo/Jobs/photo 1.jpg");
  auto props = page->properties.toValue();
  ASSERT_TRUE(props);
  EXPECT_TRUE(page->properties.isMutable());
  // The date holds the number from "NS.time" unchanged, fraction included.
  EXPECT_EQ(props->date("dateInit"), Date{788000000.5});
  EXPECT_EQ(props->boolean("autoRotate"), true);
  EXPECT_EQ(page->colorManagement, 2);
  EXPECT_TRUE(page->hadModel);
  // The archive holds -1, and the unsigned field takes the same 64 bits, all of them ones.
  EXPECT_EQ(page->printerModel, UINT64_MAX);
  EXPECT_EQ(page->copies, 0);
}

TEST_F(KeyedArchiveTest, UnsignedFieldsReadTheSameFromSignedAndUnsignedCoders) {
  // The first two are the same 64 bits written by a signed and by an unsigned coder, and must both
  // read as UINT64_MAX. The third shows that a small number is untouched.
  for (Value stored : {Value(-1), Value(UINT64_MAX), Value(static_cast<long long>(45))}) {
    Value::Array objects = {"$null", entry({{"$class", Uid{2}}, {"self.printerModel", stored}}),
                            classRecord({"TestPage", "NSObject"})};
    auto page = KeyedUnarchiver::unarchivedObjectOfClass<TestPage>("TestPage", archiveOf(objects));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->printerModel, stored == Value(45) ? 45u : UINT64_MAX) << stored.description();
  }
}

TEST_F(KeyedArchiveTest, WritesThePlatformsLayout) {
  Object::Dictionary props{{"dateInit", Object(Value(Date{1000.0}))}, {"name", "a"}};
  auto page = std::make_shared<TestPage>();
  page->inputImages = Object(Object::Array{Object(Url::fileURLWithPath("/tmp/a b.jpg")), "a"});
  page->properties = Object(props, true);
  page->printerModel = UINT64_MAX;
  // The second argument asks for secure coding, which TestPage is registered as supporting.
  auto data = KeyedArchiver::archivedDataWithRootObject(page, true);
  ASSERT_TRUE(data);
  // Read back as a plain property list, not through the unarchiver, so the layout itself is
  // checked.
  auto v = readPlist(*data);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->string("$archiver"), "NSKeyedArchiver");
  EXPECT_EQ(v->integer("$version"), 100000);
  EXPECT_EQ(v->dict("$top")->at("root"), Value(Uid{1}));
  const auto& objs = *v->array("$objects");
  // Index 0 is kept for nil: a reference with uid 0 means no object.
  EXPECT_EQ(objs[0], Value("$null"));
  const Value& root = objs[1];
  EXPECT_EQ(root.integer("self.printerModel"), -1);  // the signed coder's form
  // the class record follows the object's contents, and names the whole chain
  uint64_t cls = root.find("$class")->asUid()->value;
  EXPECT_EQ(cls, objs.size() - 1);
  EXPECT_EQ(objs[cls].string("$classname"), "TestPage");
  EXPECT_EQ(*objs[cls].array("$classes"), (Value::Array{"TestPage", "NSObject"}));
  // strings are written once: "a" is both a dictionary value and an array element
  EXPECT_EQ(std::count(objs.begin(), objs.end(), Value("a")), 1);
  // the URL: NS.base $null, NS.relative the string
  const Value& images = objs[root.find("self.inputImages")->asUid()->value];
  const Value& url = objs[images.array("NS.objects")->at(0).asUid()->value];
  // A file URL made from a full path has no base, so its base is uid 0.
  EXPECT_EQ(url.find("NS.base")->asUid()->value, 0u);
  EXPECT_EQ(objs[url.find("NS.relative")->asUid()->value], Value("file:///tmp/a%20b.jpg"));
  const Value& d = objs[root.find("self.properties")->asUid()->value];
  // The properties were made mutable, and the class name is where the archive records that.
  EXPECT_EQ(objs[d.find("$class")->asUid()->value].string("$classname"), "NSMutableDictionary");
}

TEST_F(KeyedArchiveTest, RoundTripsEveryKindOfValue) {
  // The last URL test needs this base: "photo.jpg" has the path /jobs/photo.jpg only if the base
  // is archived with the relative text.
  Url base = Url::fileURLWithPath("/jobs/", true);
  Object::Array filters{Object(Object::Array{
      std::make_shared<image::ImageFilter>("CIColorControls",
                                           Value::Dict{{"inputBrightness", 0.2}, {"inputContrast", 1.1}}),
      std::make_shared<image::ImageFilter>("CIColorMatrix",
                                           Value::Dict{{"inputRVector", Value(Value::Array{0.9, 0, 0, 0})}})})};
  Object::Dictionary d{
      {"string", "tëxt ✓"},
      {"int", Object(Value(-7))},
      {"big", Object(Value(UINT64_MAX - 1))},
      {"real", Object(Value(2.5))},
      {"bool", Object(Value(false))},
      {"data", Object(Value(Data{0, 1, 255}))},
      {"date", Object(Value(Date{-12.25}))},
      {"url", Object(*Url::withString("photo.jpg", &base))},
      {"nested", Object(Object::Array{Object(Object::Dictionary{{"k", "v"}}), Object(Object::Array{})})},
      {"filters", Object(filters)},
  };
  auto data = KeyedArchiver::archivedDataWithRootObject(Object(d, true), true);
  ASSERT_TRUE(data);
  Error e;
  // NSArray is not named although arrays lie inside, since plain property-list containers are
  // accepted within an allowed root. URLs and filters are not such values and must be named.
  Object back = KeyedUnarchiver::unarchivedObjectOfClasses({"NSDictionary", "NSURL", "CIFilter"}, *data, &e);
  ASSERT_TRUE(back.asDictionary()) << e.description();
  const auto& b = *back.asDictionary();
  EXPECT_TRUE(back.isMutable());
  // The URL and the filters are left out because they are compared through their own types below.
  for (const char* k : {"string", "int", "big", "real", "bool", "data", "date", "nested"})
    EXPECT_EQ(b.at(k).toValue(), d.at(k).toValue()) << k;
  // UINT64_MAX - 1 does not fit a signed integer; this makes sure it has not come back as -2.
  EXPECT_EQ(b.at("big").asValue()->type(), Value::Type::UInt);
  ASSERT_TRUE(b.at("url").asUrl());
  EXPECT_EQ(*b.at("url").asUrl(), *d.at("url").asUrl());
  EXPECT_EQ(b.at("url").asUrl()->path(), "/jobs/photo.jpg");
  const auto& list = *(*b.at("filters").asArray())[0].asArray();
  ASSERT_EQ(list.size(), 2u);
  // The pointers are followed so that the filters are compared by name and inputs; the decoded
  // ones are new objects.
  EXPECT_EQ(*list[0].as<image::ImageFilter>(), *filters[0].asArray()->at(0).as<image::ImageFilter>());
  EXPECT_EQ(*list[1].as<image::ImageFilter>(), *filters[0].asArray()->at(1).as<image::ImageFilter>());
}

// The leaf stands twice in the array. Comparing addresses, not contents, shows that the reader
// built one object for both references and not two equal ones.
TEST_F(KeyedArchiveTest, SharedObjectsComeBackShared) {
  auto leaf = std::make_shared<TestNode>();
  Object both(Object::Array{Object(leaf), Object(leaf)});
  auto data = KeyedArchiver::archivedDataWithRootObject(both, true);
  Object back = KeyedUnarchiver::unarchivedObjectOfClasses({"NSArray", "TestNode"}, *data);
  ASSERT_TRUE(back.asArray());
  EXPECT_EQ((*back.asArray())[0].asCustom(), (*back.asArray())[1].asCustom());
}

TEST_F(KeyedArchiveTest, ReadsArchivesInXmlForm) {
  // XML has no uid type, so a uid is written as a dictionary with the single key CF$UID. Root is
  // uid 1, the array, whose element is uid 2 and whose class is uid 3.
  const char* xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>$archiver</key><string>NSKeyedArchiver</string>
<key>$objects</key><array><string>$null</string>
<dict><key>$class</key><dict><key>CF$UID</key><integer>3</integer></dict>
<key>NS.objects</key><array><dict><key>CF$UID</key><integer>2</integer></dict></array></dict>
<string>x</string>
<dict><key>$classes</key><array><string>NSArray</string><string>NSObject</string></array>
<key>$classname</key><string>NSArray</string></dict></array>
<key>$top</key><dict><key>root</key><dict><key>CF$UID</key><integer>1</integer></dict></dict>
<key>$version</key><integer>100000</integer>
</dict></plist>)";
  Data d(xml, xml + strlen(xml));
  Object o = KeyedUnarchiver::unarchivedObjectOfClass("NSArray", d);
  ASSERT_TRUE(o.asArray());
  EXPECT_EQ(*(*o.asArray())[0].asString(), "x");
}

TEST_F(KeyedArchiveTest, AllowedClassRules) {
  auto urlArray = Object(Object::Array{Object(Url::fileURLWithPath("/a.jpg"))});
  auto stringArray = Object(Object::Array{"a", Object(Value(1))});
  auto mutableArray = Object(Object::Array{"a"}, true);
  auto immutableArray = Object(Object::Array{"a"});
  auto sub = std::make_shared<TestPageSub>();
  auto node = std::make_shared<TestNode>();
  // The URL lies two levels down, below the node, where the list in the node's decoder applies and
  // not the caller's.
  node->child = Object(Object::Array{Object(Url::fileURLWithPath("/x"))});
  struct Case {
    const char* what;
    Object root;
    ClassSet allowed;
    bool accepted;
  } cases[] = {
      {"a URL inside needs its class", urlArray, {"NSArray"}, false},
      {"URL allowed", urlArray, {"NSArray", "NSURL"}, true},
      {"plain property-list values inside are accepted", stringArray, {"NSArray"}, true},
      {"a mutable subclass of an allowed class", mutableArray, {"NSArray"}, true},
      {"the root must be of an allowed class", immutableArray, {"NSMutableArray"}, false},
      {"a root string is no page", Object("x"), {"TestPage"}, false},
      {"a subclass of an allowed class", Object(sub), {"TestPage"}, true},
      {"a class outside the list", Object(sub), {"TestNode"}, false},
      {"the object's own list rules its contents", Object(node), {"TestNode"}, false},
  };
  for (const auto& c : cases) {
    auto data = KeyedArchiver::archivedDataWithRootObject(c.root, true);
    // Writing has to succeed in each case, so that a nil result below can come only from the
    // reader.
    ASSERT_TRUE(data) << c.what;
    Error e;
    Object o = KeyedUnarchiver::unarchivedObjectOfClasses(c.allowed, *data, &e);
    EXPECT_EQ(!o.isNil(), c.accepted) << c.what << ": " << e.description();
    if (!c.accepted) {
      // The code and the text are both checked, so a case does not pass by failing for some other
      // reason.
      EXPECT_EQ(e.code, 4864) << c.what;
      EXPECT_NE(e.localizedDescription.find("unexpected class"), std::string::npos) << e.localizedDescription;
    }
  }
}

// The rule holds on both sides: the writer refuses the class when secure coding is required, and a
// secure reader refuses an archive written without that requirement.
TEST_F(KeyedArchiveTest, SecureCodingRefusesClassesWithoutIt) {
  Error e;
  EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(std::make_shared<Insecure>(), true, &e));
  EXPECT_NE(e.localizedDescription.find("TestInsecure"), std::string::npos);
  auto data = KeyedArchiver::archivedDataWithRootObject(std::make_shared<Insecure>(), false);
  ASSERT_TRUE(data);
  EXPECT_TRUE(KeyedUnarchiver::unarchivedObjectOfClass("TestInsecure", *data).isNil());
  // With false the same bytes decode, which shows that the archive is sound and that the refusals
  // come from the secure setting.
  KeyedUnarchiver insecure(*data, false);
  EXPECT_TRUE(insecure.decodeObject("root").as<Insecure>());
  KeyedUnarchiver secure(*data, true);
  EXPECT_TRUE(secure.decodeObject("root").isNil());
  // An unarchiver used directly reports a refusal as nil and keeps the error, so callers tell it
  // from a missing key by asking for the error.
  EXPECT_TRUE(secure.error());
}

TEST_F(KeyedArchiveTest, MalformedArchivesFailCleanly) {
  auto pageWith = [](std::initializer_list<std::pair<const char*, Value>> kv) {
    Value e = entry(kv);
    // The page is at uid 1 and its class record at 2, so a case gives only the field it wants to
    // spoil.
    e.set("$class", Uid{2});
    return Value::Array{"$null", e, classRecord({"TestPage", "NSObject"})};
  };
  Value arrayClass = classRecord({"NSArray", "NSObject"});
  Value top = Value::dict();
  top.set("root", Uid{1});
  // Starts from a well-formed archive and sets one top-level key again, replacing its value, so
  // each case differs from the good form in one place.
  auto with = [&](const char* key, Value v) {
    Value a = Value::dict();
    a.set("$archiver", "NSKeyedArchiver");
    a.set("$version", 100000);
    a.set("$top", top);
    a.set("$objects", Value(Value::Array{"$null", "x"}));
    a.set(key, v);
    std::string err;
    return *plist::writeBinary(a, err);
  };
  // arrays nested 300 deep
  Value::Array deep = {"$null"};
  // Object i holds object i + 1, and the 300th is empty, so there is no cycle and depth alone is
  // at fault. The shared class record is pushed last and lands at 301.
  for (uint64_t i = 1; i <= 300; ++i)
    deep.push_back(entry({{"NS.objects", i < 300 ? uids({i + 1}) : uids({})}, {"$class", Uid{301}}}));
  deep.push_back(arrayClass);
  // each array holds the next one twice: 2^40 paths through 40 objects
  Value::Array fan = {"$null"};
  // Also free of cycles, and only 40 levels deep, so neither of those checks is what it exercises.
  // The class record lands at 41.
  for (uint64_t i = 1; i <= 40; ++i)
    fan.push_back(entry({{"NS.objects", i < 40 ? uids({i + 1, i + 1}) : uids({})}, {"$class", Uid{41}}}));
  fan.push_back(arrayClass);
  Data truncated = platformArrayArchive();
  // Takes off the 32 bytes of the trailer and the last 8 of the offset table, so the final 32
  // bytes are no longer a trailer.
  truncated.resize(truncated.size() - 40);

  struct Case {
    const char* what;
    Data data;
    // Empty braces keep the default limits; the fan-out case alone lowers the number of decoding
    // steps.
    ArchiveLimits limits = {};
  } cases[] = {
      {"root uid out of range", archiveOf({"$null", "x"}, entry({{"root", Uid{9}}}))},
      {"element uid out of range", archiveOf({"$null", entry({{"NS.objects", uids({7})}, {"$class", Uid{2}}}), arrayClass})},
      {"class uid out of range", archiveOf({"$null", entry({{"NS.objects", uids({})}, {"$class", Uid{99}}})})},
      {"class record that is no record", archiveOf({"$null", entry({{"NS.objects", uids({})}, {"$class", Uid{1}}})})},
      {"array holding itself", archiveOf({"$null", entry({{"NS.objects", uids({1})}, {"$class", Uid{2}}}), arrayClass})},
      {"object holding itself", archiveOf({"$null", entry({{"child", Uid{1}}, {"$class", Uid{2}}}),
                                           classRecord({"TestNode", "NSObject"})})},
      {"nesting too deep", archiveOf(deep)},
      {"shared references fanning out", archiveOf(fan), ArchiveLimits{.maxDecodeSteps = 10000}},
      {"keys and objects of different lengths",
       archiveOf({"$null", entry({{"NS.keys", uids({2})}, {"NS.objects", uids({})}, {"$class", Uid{3}}}), "k",
                  classRecord({"NSDictionary", "NSObject"})})},
      {"a key that is no string",
       archiveOf({"$null", entry({{"NS.keys", uids({2})}, {"NS.objects", uids({2})}, {"$class", Uid{3}}}), 5,
                  classRecord({"NSDictionary", "NSObject"})})},
      {"a class nobody knows", archiveOf({"$null", entry({{"$class", Uid{2}}}), classRecord({"Evil", "NSObject"})})},
      {"a string where an integer belongs", archiveOf(pageWith({{"self.copies", "3"}}))},
      {"a 32-bit field out of range", archiveOf(pageWith({{"self.colorManagement", Value(1ll << 40)}}))},
      {"an object reference that is no uid", archiveOf(pageWith({{"self.inputImages", 3}}))},
      {"another archiver", with("$archiver", "NSArchiver")},
      {"another version", with("$version", 99999)},
      {"no $null first", with("$objects", Value(Value::Array{"x"}))},
      {"truncated bytes", truncated},
      {"not a property list", Data{'h', 'e', 'l', 'l', 'o'}},
      {"empty", Data{}},
  };
  for (const auto& c : cases) {
    Error e;
    // The list is wide enough for the known classes used in the cases, so those are refused for
    // their shape and not for their class.
    Object o = KeyedUnarchiver::unarchivedObjectOfClasses({"TestPage", "NSArray", "NSDictionary", "TestNode"},
                                                          c.data, &e, c.limits);
    EXPECT_TRUE(o.isNil()) << c.what;
    // Failures from the property list reader and from the archive reader must arrive in the same
    // error domain.
    EXPECT_EQ(e.domain, kCocoaErrorDomain) << c.what;
    EXPECT_FALSE(e.localizedDescription.empty()) << c.what;
  }
}

TEST_F(KeyedArchiveTest, SizeLimitsApply) {
  Data d = platformArrayArchive();
  ArchiveLimits small;
  // One byte less than the archive, which reads well without this limit.
  small.maxBytes = d.size() - 1;
  Error e;
  EXPECT_TRUE(KeyedUnarchiver::unarchivedObjectOfClass("NSArray", d, &e, small).isNil());
  EXPECT_NE(e.localizedDescription.find("too large"), std::string::npos);
  ArchiveLimits few;
  // The archive has six entries in $objects, twice as many as allowed here.
  few.maxObjects = 3;
  EXPECT_TRUE(KeyedUnarchiver::unarchivedObjectOfClass("NSArray", d, &e, few).isNil());
}

TEST_F(KeyedArchiveTest, MissingKeysReadAsEmpty) {
  auto data = archiveOf({"$null", entry({{"$class", Uid{2}}}), classRecord({"TestPage", "NSObject"})});
  // An unarchiver of its own, not the one-call form, so that its error can be asked for after
  // decoding.
  KeyedUnarchiver u(data);
  auto page = u.decodeObjectOfClass("TestPage", "root").as<TestPage>();
  ASSERT_TRUE(page);
  // A page with nothing but its class is valid: absent keys give nil, 0 or false and leave no
  // error behind.
  EXPECT_FALSE(u.error());
  EXPECT_TRUE(page->inputImages.isNil());
  EXPECT_FALSE(page->hadModel);
  EXPECT_EQ(page->copies, 0);
  EXPECT_TRUE(u.decodeObjectOfClass("NSString", "absent").isNil());
  EXPECT_FALSE(u.containsValueForKey("absent"));
  // Keys are looked up in the object being decoded, and in "$top" once that is finished, so "root"
  // is found here after the page has been read.
  EXPECT_TRUE(u.containsValueForKey("root"));
}
