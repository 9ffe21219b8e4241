// The page record: defaults, named values, copies, and its keyed archive (round trips, a fixture in
// the platform's layout, and the classes each key accepts).
#include <gmock/gmock.h>

#include <fstream>
#include <iterator>

#include "core/WENDRO_PrintPage.h"
#include "platform/image/ImageFilters.h"
#include "platform/plist/PlistCodec.h"
#include "tests/core/PrinterFixture.h"

using zelo::Data;
using zelo::Uid;
using zelo::Url;
using zelo::Value;

namespace {

// A path that cannot be opened raises no error here: the result is empty Data, so a wrong fixture
// path first shows where the bytes are parsed.
Data readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Data(std::istreambuf_iterator<char>(f), {});
}

// The fixture as written by the platform: XML form with {"CF$UID": n} references, and the binary form
// with real uids.
Value uidsToBinary(const Value& v) {
  if (auto* d = v.asDict()) {
    // A dictionary counts as a reference only when "CF$UID" is its sole entry: {"CF$UID": 3}
    // becomes Uid{3}, while a record with further keys is walked entry by entry. The value is
    // dereferenced unchecked, so it must be an integer.
    if (d->size() == 1 && d->count("CF$UID")) return Value(Uid{static_cast<uint64_t>(*v.integer("CF$UID"))});
    Value::Dict out;
    for (const auto& [k, e] : *d) out.emplace(k, uidsToBinary(e));
    return Value(std::move(out));
  }
  if (auto* a = v.asArray()) {
    Value::Array out;
    for (const auto& e : *a) out.push_back(uidsToBinary(e));
    return Value(std::move(out));
  }
  // Scalars and values that are already a Uid pass unchanged, which lets one tree mix the
  // fixture's XML references with those built by ref().
  return v;
}

Value fixtureTree() { return *zelo::readPlist(readFile(ZELO_TEST_FIXTURES "/printpage-platform.xml")); }

Data binaryOf(const Value& tree) {
  std::string err;
  return *zelo::plist::writeBinary(uidsToBinary(tree), err);
}

// The fixture with the page object's entries changed, and further objects appended to "$objects"
// (their uids follow the fixture's last one).
Data fixtureWith(std::initializer_list<std::pair<const char*, Value>> pageEntries, Value::Array extra = {}) {
  Value tree = fixtureTree();
  Value::Array& objects = *tree["$objects"].asArray();
  for (auto& [k, v] : pageEntries) {
    // A null Value asks for the key to be removed, not for a stored null. Index 1 is the page
    // object in the fixture.
    if (v.isNull()) objects[1].erase(k);
    else objects[1].set(k, v);
  }
  for (auto& e : extra) objects.push_back(e);
  return binaryOf(tree);
}
// Uids are positions in "$objects": with n objects they run from 0 to n-1, so the first appended
// object gets n.
uint64_t nextUid() { return fixtureTree().find("$objects")->size(); }
Value ref(uint64_t u) { return Value(Uid{u}); }
// Builds a collection object as a keyed archive stores it: its members under key, and in "$class"
// the uid of the record that says what kind of collection it is.
Value ns(const char* key, Value v, uint64_t cls) {
  Value d = Value::dict();
  d.set(key, v);
  d.set("$class", Uid{cls});
  return d;
}

const Url kImage = Url::fileURLWithPath("/jobs/a.zeloprintjob/Contents/one.jpg");
const Url kImage2 = Url::fileURLWithPath("/jobs/a.zeloprintjob/Contents/two.jpg");

}  // namespace

using PrintPage = PrinterFixture;

// Contrasts make(), which applies init's defaults, with a bare constructed object, and checks
// values that are derived from others on reading.
TEST_F(PrintPage, NewPageDefaultsAndNamedValues) {
  auto p = WENDRO_PrintPage::make();
  EXPECT_EQ(p->copies(), 1);
  EXPECT_EQ(p->colorManagement(), 1);
  EXPECT_EQ(p->printerModel(), 0u);
  EXPECT_TRUE(p->autoRotate());
  EXPECT_EQ(p->imageGravity(), kCAGravityResizeAspectFill);
  EXPECT_FALSE(p->requiresIdealMedia());
  EXPECT_FALSE(p->applyImageFilters());
  EXPECT_EQ(p->dateInit(), zelo::Date::now());
  EXPECT_EQ(p->reason(), std::nullopt);
  EXPECT_EQ(p->description(), "(null) - (null)");

  // Until it is set explicitly, applyImageFilters follows the filter lists: false while there are
  // none, true once a list is present. That is why the automatic case is checked before the setter
  // is called.
  p->setImageFilters(WENDRO_FilterLists{{}});
  EXPECT_TRUE(p->applyImageFilters());  // one empty list counts
  p->setApplyImageFilters(false);
  EXPECT_FALSE(p->applyImageFilters());  // an explicit NO wins

  p->setReason(std::string("why"));
  EXPECT_EQ(p->reason(), "why");
  p->setReason(std::nullopt);
  EXPECT_FALSE(p->properties().count("reason"));

  // The pixel counts cut the fraction off instead of rounding: 1844.9 gives 1844 and 1240.99 gives
  // 1240.
  p->setOutputSize({1844.9, 1240.99});
  EXPECT_EQ(p->pixelsWide(), 1844u);
  EXPECT_EQ(p->pixelsHigh(), 1240u);

  p->setInputImages(std::vector<Url>{kImage, kImage2});
  EXPECT_EQ(p->description(), "(null) - one.jpg");
  EXPECT_EQ(p->previewItemsCount(), 2);
  p->setPreviewItemIndex(1);
  EXPECT_EQ(p->previewItemURL(), kImage2);
  // Index 5 lies past the two images and falls back to the first. A negative index goes the same
  // way, since -1 taken as unsigned is larger than the number of images.
  p->setPreviewItemIndex(5);
  EXPECT_EQ(p->previewItemURL(), kImage);
  p->setPreviewItemIndex(-1);  // compared unsigned
  EXPECT_EQ(p->previewItemURL(), kImage);
  p->setInputImages(std::nullopt);
  EXPECT_EQ(p->previewItemURL(), std::nullopt);

  // The bare object has none of init's defaults.
  WENDRO_PrintPage bare;
  EXPECT_EQ(bare.copies(), 0);
  EXPECT_EQ(bare.colorManagement(), 0);
  EXPECT_EQ(bare.dateInit(), std::nullopt);
  // True even without init, because a missing auto-rotate value reads as true.
  EXPECT_TRUE(bare.autoRotate());
}

// An observer of a derived key hears of a change only if the setter announces that key too. The
// order is part of the expectation: derived keys first, then the one that was set.
TEST_F(PrintPage, InputImagesAnnounceTheirDependentKeys) {
  auto p = WENDRO_PrintPage::make();
  std::vector<std::string> seen;
  auto t = zelo::observe(*p, "", [&](const zelo::Change& c) { seen.push_back(c.key); });
  p->setInputImages(std::vector<Url>{kImage});
  p->setPreviewItemIndex(0);
  EXPECT_THAT(seen, ::testing::ElementsAre("previewItemURL", "previewItemsCount", "imagePreview", "inputImages",
                                           "previewItemURL", "previewItemIndex"));
}

TEST_F(PrintPage, CopyTakesImagesFiltersProfilePrinterAndNamedValuesOnly) {
  clock->advance(std::chrono::hours(1));
  auto p = WENDRO_PrintPage::make();
  // The second hour separates the page's date from now. Without it, a copy that stamped its own
  // date would still pass the comparison with p's date.
  clock->advance(std::chrono::hours(1));
  auto printer = WENDRO_USBPrinter::makeWithIOKitObject<WENDRO_USBPrinter>(0);
  p->setInputImages(std::vector<Url>{kImage});
  p->setFileURLs(std::vector<Url>{kImage});
  WENDRO_FilterLists filters{{*zelo::makeImageFilter(zelo::kCIHueAdjust)}};
  p->setImageFilters(filters);
  p->setPrinterProfileICC(Url::fileURLWithPath("/p.icc"));
  p->setColorManagement(2);
  p->setPrinter(printer);
  p->setRequiredModel(std::string("DNP DS40"));
  p->setDestinationLabel(std::string("L"));
  p->setPrinterModel(45);
  p->setCopies(3);
  p->setReason(std::string("r"));
  p->setStatus(std::string("s"));

  auto c = p->copy();
  EXPECT_EQ(c->archiveClassName(), "WENDRO_PrintPage");
  EXPECT_EQ(c->inputImages(), p->inputImages());
  EXPECT_EQ(c->imageFilters(), filters);
  EXPECT_EQ(c->printerProfileICC(), p->printerProfileICC());
  EXPECT_EQ(c->colorManagement(), 2);
  EXPECT_EQ(c->printer(), printer);
  EXPECT_EQ(c->dateInit(), p->dateInit());
  EXPECT_NE(c->dateInit(), zelo::Date::now());
  EXPECT_EQ(c->reason(), "r");
  // From here on the source's values must not appear: the fields read as on a new page, so copies
  // is 1 although p has 3.
  EXPECT_EQ(c->fileURLs(), std::nullopt);
  EXPECT_EQ(c->requiredModel(), std::nullopt);
  EXPECT_EQ(c->destinationLabel(), std::nullopt);
  EXPECT_EQ(c->printerModel(), 0u);
  EXPECT_EQ(c->copies(), 1);
  EXPECT_EQ(c->status(), std::nullopt);
  // The named values are the copy's own from now on.
  c->setReason(std::string("other"));
  EXPECT_EQ(p->reason(), "r");
}

TEST_F(PrintPage, ArchiveRoundTripKeepsTheArchivedFieldsOnly) {
  auto p = WENDRO_PrintPage::make();
  p->setInputImages(std::vector<Url>{kImage, *Url::withString("two.jpg")});
  p->setFileURLs(std::vector<Url>{Url::fileURLWithPath("/jobs/a.zeloprintjob", true)});
  auto cc = *zelo::makeImageFilter(zelo::kCIColorControls);
  cc.setValueForKey("inputBrightness", Value(0.25));
  auto m = *zelo::makeImageFilter(zelo::kCIColorMatrix);
  m.setValueForKey("inputRVector", zelo::vectorValue({0.9, 0, 0, 0}));
  // The outer list holds a list of two filters and an empty one. The empty list must survive the
  // trip, since its mere presence turns the filters on.
  p->setImageFilters(WENDRO_FilterLists{{cc, m}, {}});
  p->setPrinterProfileICC(Url::fileURLWithPath("/profiles/x.icc"));
  p->setRequiredModel(std::string("DNP DS620"));
  p->setDestinationLabel(std::string("Counter 2"));
  p->setColorManagement(2);
  p->setPrinterModel(WENDRO_PrinterModelAny);
  p->setCopies(4);
  p->setReason(std::string("why"));
  p->setRequiresIdealMedia(true);
  p->setStatus(std::string("not archived"));
  p->setDestinationSerialNumber(std::string("not archived"));

  zelo::Error e;
  auto data = p->archivedData(&e);
  ASSERT_TRUE(data) << e.description();
  auto back = WENDRO_PrintPage::printPageWithArchiveData(*data, &e);
  ASSERT_TRUE(back) << e.description();
  EXPECT_EQ(back->inputImages(), p->inputImages());
  EXPECT_EQ(back->fileURLs(), p->fileURLs());
  EXPECT_EQ(back->imageFilters(), p->imageFilters());
  EXPECT_EQ(back->properties(), p->properties());
  EXPECT_EQ(back->printerProfileICC(), p->printerProfileICC());
  EXPECT_EQ(back->requiredModel(), "DNP DS620");
  EXPECT_EQ(back->destinationLabel(), "Counter 2");
  EXPECT_EQ(back->colorManagement(), 2);
  EXPECT_EQ(back->printerModel(), WENDRO_PrinterModelAny);
  EXPECT_EQ(back->copies(), 4);
  EXPECT_TRUE(back->requiresIdealMedia());
  EXPECT_EQ(back->status(), std::nullopt);
  EXPECT_EQ(back->destinationSerialNumber(), std::nullopt);

  // The record as the platform would read it: the page's class record and its keys' kinds.
  auto tree = *zelo::readPlist(*data);
  const auto& objects = *tree.array("$objects");
  // A uid is an index into "$objects". "$top" gives the page's uid under "root", and the page's
  // "$class" leads the same way to its class record.
  const Value& page = objects[tree.find("$top")->find("root")->asUid()->value];
  const Value& cls = objects[page.find("$class")->asUid()->value];
  EXPECT_EQ(cls.string("$classname"), "WENDRO_PrintPage");
  EXPECT_EQ(*cls.array("$classes"), (Value::Array{"WENDRO_PrintPage", "NSObject"}));
  EXPECT_EQ(page.integer("self.copies"), 4);
  EXPECT_EQ(page.integer("self.printerModel"), -1);  // the unsigned code as its signed bits
  const Value& props = objects[page.find("self.properties")->asUid()->value];
  EXPECT_EQ(objects[props.find("$class")->asUid()->value].string("$classname"), "NSMutableDictionary");
}

TEST_F(PrintPage, ReadsTheFixtureInThePlatformsLayoutInBothForms) {
  Value tree = fixtureTree();
  for (const Data& data : {readFile(ZELO_TEST_FIXTURES "/printpage-platform.xml"), binaryOf(tree)}) {
    zelo::Error e;
    auto p = WENDRO_PrintPage::printPageWithArchiveData(data, &e);
    ASSERT_TRUE(p) << e.description();
    auto images = p->inputImages();
    ASSERT_TRUE(images && images->size() == 1);
    EXPECT_EQ(images->front().path(), "/Volumes/Halden/Jobs To Be Printed---NEW/photo.zeloprintjob/Contents/photo.jpg");
    EXPECT_EQ(p->fileURLs()->front().lastPathComponent(), "photo.zeloprintjob");
    auto filters = p->imageFilters();
    ASSERT_TRUE(filters && filters->size() == 1 && (*filters)[0].size() == 1);
    EXPECT_EQ((*filters)[0][0].name(), "CIColorControls");
    EXPECT_EQ((*filters)[0][0].valueForKey("inputContrast")->asReal(), 1.1);
    // Half a second has an exact binary form, so testing for equality is sound, and it shows that
    // fractions of a second are kept.
    EXPECT_EQ(p->dateInit(), zelo::Date{788918400.5});
    EXPECT_FALSE(p->autoRotate());
    EXPECT_EQ(p->imageGravity(), kCAGravityResizeAspect);
    EXPECT_EQ(p->printerProfileICC(), std::nullopt);
    EXPECT_EQ(p->requiredModel(), "DNP DS620");
    EXPECT_EQ(p->destinationLabel(), "Lab-1");
    EXPECT_EQ(p->colorManagement(), 2);
    EXPECT_EQ(p->printerModel(), WENDRO_PrinterModelAny);  // -1 from a signed coder
    EXPECT_EQ(p->copies(), 1);                             // 0 reads as one copy
  }
}

TEST_F(PrintPage, MissingKeysGiveEmptyFieldsAndOneCopy) {
  // The null values remove copies, the named values and the images. The model is stored as the
  // largest unsigned 64-bit number and must read as the same code as the fixture's -1.
  auto p = WENDRO_PrintPage::printPageWithArchiveData(fixtureWith({{"self.copies", Value()},
                                                                   {"self.properties", Value()},
                                                                   {"self.printerModel", Value(UINT64_MAX)},
                                                                   {"self.inputImages", Value()}}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->copies(), 1);
  // The fixture itself says no to auto-rotation. With its named values gone the default returns,
  // and the date, which is kept among them, is absent.
  EXPECT_TRUE(p->autoRotate());
  EXPECT_EQ(p->dateInit(), std::nullopt);
  EXPECT_EQ(p->inputImages(), std::nullopt);
  EXPECT_EQ(p->printerModel(), WENDRO_PrinterModelAny);
}

TEST_F(PrintPage, EachKeyAcceptsOnlyItsClasses) {
  // The literal uids in the tables below (3, 6, 12, 16, 18) are positions in the fixture, so
  // reordering its objects breaks these cases. The appended objects are addressed relative to u.
  const uint64_t u = nextUid();
  // Entries appended after the fixture's: a string, a number, a URL and arrays of them.
  Value::Array extra = {
      Value("text"),                                          // u
      Value(7),                                               // u+1
      ns("NS.objects", Value(Value::Array{ref(u)}), 6),       // u+2: ["text"]
      ns("NS.objects", Value(Value::Array{ref(u + 1)}), 6),   // u+3: [7]
      ns("NS.objects", Value(Value::Array{ref(12)}), 6),      // u+4: [filter] (not inside a list)
      ns("NS.objects", Value(Value::Array{ref(u + 2)}), 6),   // u+5: [["text"]]
      ns("NS.objects", Value(Value::Array{ref(3)}), 16),      // u+6: [URL] as a filter list
  };
  // Each case replaces one key of an otherwise valid page, so the refusal comes from that key.
  // References are followed down to the members: u+5 leads to u+2 and on to u, a string where a
  // filter belongs. The number 1 << 40 is 1099511627776, above the 32-bit limit of 2147483647; it
  // must be refused, not cut to its low 32 bits, which are 0.
  struct Case {
    const char* key;
    Value value;
  } cases[] = {
      {"self.inputImages", ref(u)},            // a string, not an array
      {"self.inputImages", ref(3)},            // a lone URL
      {"self.inputImages", ref(u + 3)},        // an array of a number
      {"self.fileURLs", ref(18)},              // a dictionary
      {"self.imageFilters", ref(u + 4)},       // a filter outside a list
      {"self.imageFilters", ref(u + 5)},       // a list holding a string
      {"self.imageFilters", ref(u + 6)},       // a list holding a URL
      {"self.properties", ref(u + 2)},         // an array
      {"self.printerProfileICC", ref(u)},      // a string
      {"self.requiredModel", ref(3)},          // a URL
      {"self.destinationLabel", ref(u + 1)},   // a number
      {"self.colorManagement", Value(int64_t(1) << 40)},  // beyond 32 bits
      {"self.copies", Value("3")},             // not a number
  };
  for (const auto& c : cases) {
    // A new Error for each case keeps an earlier message from satisfying the check on the key's
    // name.
    zelo::Error e;
    auto p = WENDRO_PrintPage::printPageWithArchiveData(fixtureWith({{c.key, c.value}}, extra), &e);
    EXPECT_FALSE(p) << c.key << " " << c.value.description();
    EXPECT_THAT(e.localizedDescription, ::testing::HasSubstr(c.key)) << c.value.description();
  }
  // A bare file name is a valid image entry (packages name their images so).
  auto p = WENDRO_PrintPage::printPageWithArchiveData(fixtureWith({{"self.inputImages", ref(u + 2)}}, extra));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->inputImages()->front().lastPathComponent(), "text");
}

TEST_F(PrintPage, TheRootMustBeAPageOfAKnownClass) {
  Value tree = fixtureTree();
  auto& objects = *tree["$objects"].asArray();
  zelo::Error e;

  // The root is redirected in a copy, so tree still has the page as its root for the later cases.
  Value other = tree;
  (*other["$top"].asDict())["root"] = Value(Value::Dict{{"CF$UID", 26}});  // a string
  // binaryOf turns this plain dictionary into a Uid as well, so the archive is well formed and
  // merely names the wrong object as root.
  EXPECT_FALSE(WENDRO_PrintPage::printPageWithArchiveData(binaryOf(other), &e));
  EXPECT_FALSE(e.localizedDescription.empty());

  // A family page this program does not know: refused by name rather than read as a bare base page.
  objects[27].set("$classname", "WENDRO_PrintPage_Unknown");
  // objects refers into tree, so editing entry 27, the page's class record, changes what binaryOf
  // writes next. WENDRO_PrintPage stays in the chain on purpose: falling back to that known
  // ancestor would silently drop the subclass's own fields.
  objects[27].set("$classes", Value(Value::Array{"WENDRO_PrintPage_Unknown", "WENDRO_PrintPage", "NSObject"}));
  EXPECT_FALSE(WENDRO_PrintPage::printPageWithArchiveData(binaryOf(tree), &e));
  EXPECT_THAT(e.localizedDescription, ::testing::HasSubstr("WENDRO_PrintPage_Unknown"));

  // A class that is no page at all.
  objects[27].set("$classname", "Foreign");
  objects[27].set("$classes", Value(Value::Array{"Foreign", "NSObject"}));
  EXPECT_FALSE(WENDRO_PrintPage::printPageWithArchiveData(binaryOf(tree), &e));

  EXPECT_FALSE(WENDRO_PrintPage::printPageWithArchiveData(Data{'x', 'y'}, &e));
}

namespace {
// A minimal page subclass that shows what one supplies to be archived and copied: its class name,
// both coder methods and copyInto. The last three call the base first, so that the inherited
// fields come along.
class ArchivedFamilyPage : public WENDRO_PrintPage {
 public:
  // Must equal the name given to registerPageClass, since reading finds the class by the name
  // stored in the archive.
  std::string archiveClassName() const override { return "ArchivedFamilyPage"; }
  void encodeWithCoder(zelo::archive::KeyedArchiver& c) const override {
    WENDRO_PrintPage::encodeWithCoder(c);
    c.encodeInt32(multicut, "self.multicut");
  }
  bool initWithCoder(zelo::archive::KeyedUnarchiver& c) override {
    if (!WENDRO_PrintPage::initWithCoder(c)) return false;
    multicut = c.decodeInt32("self.multicut");
    return true;
  }
  int32_t multicut = 0;

 protected:
  void copyInto(WENDRO_PrintPage& t) const override {
    WENDRO_PrintPage::copyInto(t);
    // The downcast is unchecked and needs a target of this class. The test below confirms that
    // copy() creates an object of its source's own class.
    static_cast<ArchivedFamilyPage&>(t).multicut = multicut;
  }
};
}  // namespace

TEST_F(PrintPage, AFamilyPageComesBackAndCopiesAsItsOwnClass) {
  // Registration has to come before reading; a class name that is not registered is refused, as
  // the test above shows.
  WENDRO_PrintPage::registerPageClass<ArchivedFamilyPage>("ArchivedFamilyPage");
  auto p = WENDRO_PrintPage::make<ArchivedFamilyPage>();
  p->multicut = 12;
  auto back = WENDRO_PrintPage::printPageWithArchiveData(*p->archivedData());
  auto family = std::dynamic_pointer_cast<ArchivedFamilyPage>(back);
  ASSERT_TRUE(family);
  EXPECT_EQ(family->multicut, 12);
  auto c = std::dynamic_pointer_cast<ArchivedFamilyPage>(p->copy());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->multicut, 12);
  EXPECT_EQ(c->copies(), 1);
  EXPECT_EQ(WENDRO_PrintPage::makeNamed("ArchivedFamilyPage")->archiveClassName(), "ArchivedFamilyPage");
  EXPECT_EQ(WENDRO_PrintPage::makeNamed("NoSuchPage"), nullptr);
}

// ResizeAspect pairs with 1 and ResizeAspectFill with 0, in both directions. Input that is
// neither, such as null or a dictionary, ends at fill, the gravity a new page also starts with.
TEST_F(PrintPage, GravityConverter) {
  EXPECT_EQ(WENDRO_GravityValueTransformer::transformedValue(Value(kCAGravityResizeAspect)), Value(1));
  EXPECT_EQ(WENDRO_GravityValueTransformer::transformedValue(Value(kCAGravityResizeAspectFill)), Value(0));
  EXPECT_EQ(WENDRO_GravityValueTransformer::transformedValue(Value()), Value(0));
  EXPECT_EQ(WENDRO_GravityValueTransformer::reverseTransformedValue(Value(1)), Value(kCAGravityResizeAspect));
  EXPECT_EQ(WENDRO_GravityValueTransformer::reverseTransformedValue(Value(0)), Value(kCAGravityResizeAspectFill));
  EXPECT_EQ(WENDRO_GravityValueTransformer::reverseTransformedValue(Value::dict()), Value(kCAGravityResizeAspectFill));
}
