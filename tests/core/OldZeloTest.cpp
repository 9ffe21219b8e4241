// Pages from old-format job dictionaries: the family page of the printer code, the shared keys, the
// destination label, the colour adjustments as filters, and file references kept inside the job folder.
#include <gmock/gmock.h>

#include <fstream>
#include <iterator>

#include "core/WENDRO_ApplicationServices.h"
#include "core/WENDRO_PrintPage.h"
#include "core/WENDRO_Rendering.h"
#include "platform/image/ImageFilters.h"
#include "support/Logger.h"
#include "support/WENDRO_Extras_NSURL.h"
#include "tests/core/PrinterFixture.h"
#include "tests/support/DecimalCommaLocale.h"

using zelo::Url;
using zelo::Value;

namespace {

// Overrides nothing but the class name, so a test can read from a page which family was chosen
// while the base class does the loading.
class TestPageDNP : public WENDRO_PrintPage {
 public:
  std::string archiveClassName() const override { return "WENDRO_PrintPage_DNP"; }
};
class TestPageMitsu1 : public WENDRO_PrintPage {
 public:
  std::string archiveClassName() const override { return "WENDRO_PrintPageMitsu1"; }
};

// The registrations last for the whole process and are repeated by the SetUp of each test in the
// fixture. The names must equal those the two classes return, since the tests compare them.
void registerFamilies() {
  WENDRO_PrintPage::registerPageClass<TestPageDNP>("WENDRO_PrintPage_DNP");
  WENDRO_PrintPage::registerPageClass<TestPageMitsu1>("WENDRO_PrintPageMitsu1");
}

// Runs f and returns what it wrote to standard error. The flush comes before the capture ends, or
// lines the logger still holds would be missing from the result. Captures cannot be nested, so f
// must not call logOf itself.
std::string logOf(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  f();
  Logger::flush();
  return testing::internal::GetCapturedStderr();
}

// Gives each test a job folder inside the temporary home, with one picture in it, and helpers that
// put job files beside that picture. Image names in a job are resolved against the folder of the
// job file, so both have to lie together.
struct OldZelo : PrinterFixture {
  fs::path jobs;
  Url folder;

  void SetUp() override {
    PrinterFixture::SetUp();
    registerFamilies();
    jobs = home / "Jobs To Be Printed---NEW";
    fs::create_directories(jobs);
    folder = Url::fileURLWithPath(jobs.string(), true);
    // The single letter in this file is enough: the loader wants an existing file with an image's
    // name and accepts it without a readable picture.
    touch(jobs / "photo.jpg");
  }
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
  // With the default name each call replaces the previous job file, so a loop must load its page
  // before it writes the next case.
  Url write(const Value& job, const std::string& name = "job.plist") {
    zelo::writePlistFile(job, (jobs / name).string(), zelo::PlistFormat::XML);
    return Url::fileURLWithPath((jobs / name).string());
  }
  // The copy throws when the target exists already, so a test can take each fixture only once.
  Url fixture(const char* name) {
    fs::copy_file(fs::path(ZELO_TEST_FIXTURES) / name, jobs / name);
    return Url::fileURLWithPath((jobs / name).string());
  }
  // Builds the smallest job that loads. The extra keys are put in last and replace a key of the
  // same name, so a caller can also override inputImages.
  static Value job(Value::Dict extra = {}) {
    Value::Dict d{{"inputImages", Value(Value::Array{"photo.jpg"})}};
    for (auto& [k, v] : extra) d.insert_or_assign(k, v);
    return Value(std::move(d));
  }
};

}  // namespace

// Runs before the families are registered when the tests run in one process; each alone otherwise.
TEST(OldZeloUnregistered, AFamilyThatIsNotRegisteredGivesNoPageWithTheReason) {
  // The registrations cannot be undone, so once a test of the fixture has run there is nothing
  // left to check here. For the same reason this test makes its own folder instead of using the
  // fixture, whose SetUp registers the families.
  if (WENDRO_PrintPage::isPageClassRegistered("WENDRO_PrintPage_DNP")) GTEST_SKIP();
  char tmpl[] = "/tmp/zelo-oldzelo-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  std::ofstream(dir / "photo.jpg") << "x";
  zelo::writePlistFile(Value(Value::Dict{{"inputImages", Value(Value::Array{"photo.jpg"})}}),
                       (dir / "job.plist").string(), zelo::PlistFormat::XML);
  WENDRO_PrintPagePtr p;
  std::string log = logOf([&] { p = WENDRO_PrintPage::printPageForOldZelo(Url::fileURLWithPath((dir / "job.plist").string())); });
  EXPECT_FALSE(p);
  // The job has no printer key, which counts as code 0, and that code belongs to the DNP family.
  EXPECT_THAT(log, ::testing::HasSubstr("the page class WENDRO_PrintPage_DNP for printer 0 is not available"));
  fs::remove_all(dir);
}

// Codes 47, 56 and 57 lead to the Mitsu1 page, also when the code is text, as with "57". A missing
// code and text that is no number both count as 0 and lead to the DNP page, as 45 does.
TEST_F(OldZelo, ThePrinterCodeChoosesTheFamilyPage) {
  struct Case {
    Value printer;
    const char* cls;
    uint64_t model;
  } cases[] = {
      {Value(56), "WENDRO_PrintPageMitsu1", 56}, {Value(47), "WENDRO_PrintPageMitsu1", 47},
      {Value("57"), "WENDRO_PrintPageMitsu1", 57}, {Value(45), "WENDRO_PrintPage_DNP", 45},
      {Value(), "WENDRO_PrintPage_DNP", 0},      {Value("x"), "WENDRO_PrintPage_DNP", 0},
  };
  for (const auto& c : cases) {
    Value j = job();
    // A null value stands for a job without the key, so nothing is set.
    if (!c.printer.isNull()) j.set("printer", c.printer);
    auto p = WENDRO_PrintPage::printPageForOldZelo(write(j));
    ASSERT_TRUE(p) << c.printer.description();
    EXPECT_EQ(p->archiveClassName(), c.cls);
    EXPECT_EQ(p->printerModel(), c.model);
  }
  // A known printer code is not enough: a dictionary without inputImages gives no page.
  EXPECT_EQ(WENDRO_PrintPage::printPageForOldZelo(Value(Value::Dict{{"printer", 45}})), nullptr);
  EXPECT_EQ(WENDRO_PrintPage::printPageForModel("MITSU CP-D90DW"), nullptr);
}

TEST_F(OldZelo, TheSharedKeysOfAJobFile) {
  // Without this setting the page would have no destination label, whatever the job says.
  zelo::Settings::standard().setValue(Value(true), kPrefUseDestinationLabel);
  Url jobFile = fixture("oldzelo-dnp.plist");
  zelo::Date modified = zelo::Date::fromUnix(1700000000);
  ASSERT_TRUE(WENDRO_Extras_NSURL::setDateModified(jobFile, modified));
  // Moves the present five hours on, after the file got its fixed date, so a page dated by the
  // clock could not pass the check of dateInit.
  clock->advance(std::chrono::hours(5));

  WENDRO_PrintPagePtr p;
  std::string log = logOf([&] { p = WENDRO_PrintPage::printPageForOldZelo(jobFile); });
  ASSERT_TRUE(p);
  Url image = folder.URLByAppendingPathComponent("photo.jpg");
  // The job file itself comes first among the page's files, before the images.
  EXPECT_EQ(p->fileURLs(), (std::vector<Url>{jobFile, image}));
  EXPECT_EQ(p->inputImages(), std::vector<Url>{image});
  EXPECT_EQ(p->dateInit(), modified);  // the job file's date, not the time of reading
  EXPECT_EQ(p->destinationLabel(), "192.168.1.20");
  EXPECT_TRUE(p->requiresIdealMedia());  // whatever "mediaTypeMustMatch" says
  EXPECT_EQ(p->copies(), 3);
  EXPECT_EQ(p->colorManagement(), 1);
  EXPECT_TRUE(p->autoRotate());

  // The adjustments: one list, one filter per adjusted filter; unknown names ignored; a date dropped.
  auto filters = p->imageFilters();
  ASSERT_TRUE(filters && filters->size() == 1);
  const auto& list = (*filters)[0];
  ASSERT_EQ(list.size(), 2u);
  // The expected filters start from their defaults and change only what the job adjusts. Comparing
  // whole filters thus also proves that the other inputs were left alone.
  auto controls = *zelo::makeImageFilter(zelo::kCIColorControls);
  controls.setValueForKey("inputBrightness", Value(0.2));
  controls.setValueForKey("inputContrast", Value(1.1));
  EXPECT_EQ(list[0], controls);  // saturation stays at its default
  auto matrix = *zelo::makeImageFilter(zelo::kCIColorMatrix);
  // Each factor stands at its own channel's place in the vector: red 0.9 first, blue 1.2 third.
  // The zeros keep the channels from mixing, so each is only scaled.
  matrix.setValueForKey("inputRVector", zelo::vectorValue({0.9, 0, 0, 0}));
  matrix.setValueForKey("inputBVector", zelo::vectorValue({0, 0, 1.2, 0}));
  EXPECT_EQ(list[1], matrix);  // green stays at its default
  // The dropped date leaves its trace in the log, and the text is matched literally, so rewording
  // the message breaks this test.
  EXPECT_THAT(log, ::testing::HasSubstr(
                       "bad value type (NSDate) passed via plist into -[WENDRO_PrintPage filtersForOLDZELOColorAdjustments:]"));

  // The family keys, as both family pages look them up.
  auto dict = *WENDRO_PrintPage::oldZeloJobDictionary(jobFile);
  EXPECT_EQ(WENDRO_PrintPage::oldZeloFamilyValue(dict, "cutInHalf"), 2);  // the settings' value over the top level
  EXPECT_EQ(WENDRO_PrintPage::oldZeloFamilyValue(dict, "mediaType"), 4);
  EXPECT_EQ(WENDRO_PrintPage::oldZeloFamilyValue(dict, "printer"), 45);
  EXPECT_EQ(WENDRO_PrintPage::oldZeloFamilyValue(dict, "lamination"), 0);
  auto mitsu = *WENDRO_PrintPage::oldZeloJobDictionary(fixture("oldzelo-mitsu.plist"));
  EXPECT_EQ(WENDRO_PrintPage::oldZeloFamilyValue(mitsu, "printingMode"), 2);
  EXPECT_EQ(WENDRO_PrintPage::oldZeloFamilyValue(mitsu, "lamination"), 2);  // from the top level
  EXPECT_EQ(WENDRO_PrintPage::oldZeloFamilyValue(mitsu, "printer"), 56);
}

// A missing, zero or negative quantity prints one copy, and a quantity given as text is read as a
// number, so "4" gives 4.
TEST_F(OldZelo, CopiesAndDestinationLabel) {
  struct Quantity {
    Value value;
    int64_t copies;
  } quantities[] = {{Value(), 1}, {Value(0), 1}, {Value(3), 3}, {Value(-2), 1}, {Value("4"), 4}};
  for (const auto& q : quantities) {
    Value j = job();
    if (!q.value.isNull()) j.set("printQuantity", q.value);
    auto p = WENDRO_PrintPage::printPageForOldZelo(write(j));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->copies(), q.copies) << q.value.description();
  }

  // The address lies two dictionaries deep, under originalxmljob, and serves as the label only
  // when the job names none: with both present, "Lab" wins over 10.0.0.7. An empty label gives no
  // label at all, and with the setting off neither source is used.
  Value web(Value::Dict{{"originalxmljob", Value(Value::Dict{{"ipaddress", "10.0.0.7"}})}});
  struct Label {
    bool setting;
    Value::Dict keys;
    std::optional<std::string> label;
  } labels[] = {
      {true, {{"destinationLabel", "Lab"}, {"webServerDictionary", web}}, "Lab"},
      {false, {{"destinationLabel", "Lab"}}, std::nullopt},
      {true, {{"webServerDictionary", web}}, "10.0.0.7"},
      {false, {{"webServerDictionary", web}}, std::nullopt},
      {true, {{"destinationLabel", ""}}, std::nullopt},
      {true, {}, std::nullopt},
  };
  for (const auto& l : labels) {
    // The setting has to be in place before the page is made, because the label is decided while
    // the job is read.
    zelo::Settings::standard().setValue(Value(l.setting), kPrefUseDestinationLabel);
    auto p = WENDRO_PrintPage::printPageForOldZelo(write(job(l.keys)));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->destinationLabel(), l.label) << Value(l.keys).description();
  }
}

TEST_F(OldZelo, AJobWithoutColourAdjustmentsHasOneEmptyFilterList) {
  auto p = WENDRO_PrintPage::printPageForOldZelo(write(job()));
  ASSERT_TRUE(p);
  // The outer list holds one empty list and is not itself empty. Code that takes the first list
  // can do so even when nothing is adjusted, and the page still has its filters switched on.
  EXPECT_EQ(p->imageFilters(), WENDRO_FilterLists{{}});
  EXPECT_TRUE(p->applyImageFilters());
}

// The keys are given in a mixed order on purpose: the filters must come out in the order of the
// names below, since applying the same filters in another order can change the picture. Green at
// 1.0 leaves its channel as it is and still adds the matrix, so the key counts and not its effect.
TEST_F(OldZelo, AdjustmentsApplyInOneFixedOrder) {
  Value adjustments(Value::Dict{{"Sharpness", 0.4},
                                {"colorAdjustHue", 0.1},
                                {"Gamma", 1.2},
                                {"Green", 1.0},
                                {"Exposure", "0.5"},
                                {"Saturation", 1.3}});
  auto lists = WENDRO_PrintPage::filtersForOLDZELOColorAdjustments(&adjustments);
  ASSERT_EQ(lists.size(), 1u);
  std::vector<std::string> names;
  for (const auto& f : lists[0]) names.push_back(f.name());
  EXPECT_THAT(names, ::testing::ElementsAre("CIColorControls", "CIExposureAdjust", "CIHueAdjust", "CIGammaAdjust",
                                            "CISharpenLuminance", "CIColorMatrix"));
  EXPECT_EQ(*lists[0][0].valueForKey("inputSaturation"), Value(1.3));
  // The exposure was given as the text "0.5" and has to arrive as a real number.
  EXPECT_EQ(*lists[0][1].valueForKey("inputEV"), Value(0.5));
  EXPECT_EQ(*lists[0][2].valueForKey("inputAngle"), Value(0.1));
  EXPECT_EQ(*lists[0][3].valueForKey("inputPower"), Value(1.2));
  EXPECT_EQ(*lists[0][4].valueForKey("inputSharpness"), Value(0.4));
  EXPECT_EQ(*lists[0][5].valueForKey("inputGVector"), zelo::vectorValue({0, 1.0, 0, 0}));

  // A value of the wrong type is treated like no adjustments: one empty list, the same as for null
  // below.
  Value notADictionary("Brightness");
  EXPECT_EQ(WENDRO_PrintPage::filtersForOLDZELOColorAdjustments(&notADictionary), WENDRO_FilterLists{{}});
  EXPECT_EQ(WENDRO_PrintPage::filtersForOLDZELOColorAdjustments(nullptr), WENDRO_FilterLists{{}});
}

TEST_F(OldZelo, TheImageMustBeAnImageInsideTheJobsFolder) {
  // This file exists and has an image's name, so the only ground for refusing it is where it lies.
  touch(home / "outside.jpg");
  touch(jobs / "notes.txt");
  fs::create_directories(home / "elsewhere");
  touch(home / "elsewhere" / "linked.jpg");
  // A path through this link looks as if it stayed in the job folder but ends outside it, so
  // comparing the text of the paths would let it pass.
  fs::create_directory_symlink(home / "elsewhere", jobs / "link");
  // Needed for "sub/../photo.jpg", which the file system can follow only if sub exists. The path
  // leaves sub again but not the job folder, so it is accepted.
  fs::create_directories(jobs / "sub");
  struct Case {
    Value images;
    bool page;
    const char* log;
  } cases[] = {
      {Value(Value::Array{"missing.jpg"}), false, "no Image available at"},
      {Value(Value::Array{"notes.txt"}), false, "no Image available at"},
      {Value(Value::Array{"../outside.jpg"}), false, "lies outside the job's folder"},
      {Value(Value::Array{"link/linked.jpg"}), false, "lies outside the job's folder"},
      {Value(Value::Array{"sub/../photo.jpg"}), true, ""},
      {Value(Value::Array{7}), false, "no Image available at"},
      {Value(Value::Array{}), false, "no Image available at"},
      {Value("photo.jpg"), false, "no Image available at"},
  };
  for (const auto& c : cases) {
    Url jobFile = write(Value(Value::Dict{{"inputImages", c.images}}));
    WENDRO_PrintPagePtr p;
    std::string log = logOf([&] { p = WENDRO_PrintPage::printPageForOldZelo(jobFile); });
    EXPECT_EQ(p != nullptr, c.page) << c.images.description();
    // The accepted case has an empty text here, which any log contains, so for it only the page is
    // checked.
    EXPECT_THAT(log, ::testing::HasSubstr(c.log)) << c.images.description();
  }
  // Files that hold no job dictionary give nothing.
  EXPECT_FALSE(WENDRO_PrintPage::printPageForOldZelo(write(Value(Value::Array{"photo.jpg"}))));
  EXPECT_FALSE(WENDRO_PrintPage::printPageForOldZelo(Url::fileURLWithPath((jobs / "none.plist").string())));
  // The file exists but holds no property list, unlike the missing one above; both end without a
  // page.
  EXPECT_FALSE(WENDRO_PrintPage::printPageForOldZelo(folder.URLByAppendingPathComponent("photo.jpg")));
}

// The cases give the path after links and dots are resolved, so alias.jpg comes back as
// Contents/photo.jpg. The neighbour "photo.zeloprintjobx" begins with the folder's own name and
// must be refused, which a plain comparison of prefixes would miss.
TEST_F(OldZelo, AFileOfAJobIsAnExistingPlainFileStrictlyInsideItsFolder) {
  fs::path package = jobs / "photo.zeloprintjob";
  fs::create_directories(package / "Contents");
  std::ofstream(package / "Contents/photo.jpg") << "x";
  std::ofstream(package / "photo.jpg") << "x";
  std::ofstream(home / "secret.jpg") << "x";
  // The link leads to the home folder, where secret.jpg really exists, so "up/secret.jpg" is
  // refused for leaving the folder and not for being absent.
  fs::create_directory_symlink(home, package / "up");
  fs::create_symlink("Contents/photo.jpg", package / "alias.jpg");
  Url pkg = Url::fileURLWithPath(package.string(), true);
  struct Case {
    Url url;
    std::optional<fs::path> file;  // the file it names, none when refused
  } cases[] = {
      {pkg, {}},  // the folder itself
      {Url::fileURLWithPath(package.string()), {}},
      {pkg.URLByAppendingPathComponent("Contents", true), {}},  // a folder
      {pkg.URLByAppendingPathComponent("Contents/photo.jpg"), package / "Contents/photo.jpg"},
      {pkg.URLByAppendingPathComponent("Contents/../Contents/photo.jpg"), package / "Contents/photo.jpg"},
      {pkg.URLByAppendingPathComponent("Contents/none.jpg"), {}},  // not there
      {*Url::withString("photo.jpg"), package / "photo.jpg"},  // a bare name is a file of the folder
      {*Url::withString("Contents/photo.jpg"), package / "Contents/photo.jpg"},
      {*Url::withString("alias.jpg"), package / "Contents/photo.jpg"},  // a link within: the file it names
      {*Url::withString("../photo.jpg"), {}},
      {pkg.URLByAppendingPathComponent("../photo.jpg"), {}},
      {pkg.URLByAppendingPathComponent("up/secret.jpg"), {}},  // through a link out of the folder
      {Url::fileURLWithPath((jobs / "photo.zeloprintjobx").string()), {}},
      {Url::fileURLWithPath("/etc/passwd"), {}},
      {*Url::withString("http://example.com/a.jpg"), {}},
  };
  for (const auto& c : cases) {
    auto file = WENDRO_PrintPage::fileURLWithinFolder(c.url, pkg);
    // Only paths are compared, and a refusal on either side is an empty value, so an accepted file
    // that should be refused fails as well as a wrong path.
    EXPECT_EQ(file ? std::optional(fs::path(file->path())) : std::nullopt, c.file) << c.url.description();
  }
  // A job folder reached through a link holds the same files, named below the folder as it was given.
  fs::create_directory_symlink(jobs, home / "halden");
  Url linked = Url::fileURLWithPath((home / "halden" / "photo.zeloprintjob").string(), true);
  // The file is named by its real path and the folder through the link, so the two share no prefix
  // until both are resolved.
  auto viaLink = WENDRO_PrintPage::fileURLWithinFolder(pkg.URLByAppendingPathComponent("Contents/photo.jpg"), linked);
  ASSERT_TRUE(viaLink);
  EXPECT_EQ(viaLink->path(), (home / "halden/photo.zeloprintjob/Contents/photo.jpg").string());

  auto p = WENDRO_PrintPage::make();
  p->setFileURLs(std::vector<Url>{pkg.URLByAppendingPathComponent("photo.jpg")});
  p->setInputImages(std::vector<Url>{pkg.URLByAppendingPathComponent("Contents/photo.jpg")});
  EXPECT_FALSE(p->fileReferenceOutsideFolder(pkg));
  // Contents/.. is the package, the next step up is the jobs folder and the third is the home, so
  // this names config/settings.plist in the home.
  Url crafted = pkg.URLByAppendingPathComponent("Contents/../../../config/settings.plist");
  p->setInputImages(std::vector<Url>{crafted});
  // The offending reference comes back as it was set, not resolved. The file list is still in
  // order, so the input images must be checked as well.
  EXPECT_EQ(p->fileReferenceOutsideFolder(pkg), crafted);
}

// As a German station runs it, with a decimal comma: the job's real and string adjustments, a page
// archive in XML form (its date is a real) and the sizes read and write as under C.
TEST_F(OldZelo, UnderADecimalCommaLocaleJobsAndArchivesReadAndWriteAsUnderC) {
  ZELO_REQUIRE_DECIMAL_COMMA_LOCALE();
  Url jobFile = fixture("oldzelo-dnp.plist");
  Url archive = fixture("printpage-platform.xml");
  std::ifstream in(archive.path(), std::ios::binary);
  // The bytes are read once, before the locale changes, so both passes decode the same archive.
  const zelo::Data archiveBytes(std::istreambuf_iterator<char>(in), {});
  struct Result {
    std::optional<zelo::Data> job, page;
    WENDRO_FilterLists filters;
    zelo::Size size;
    std::string sizeText;
  };
  // Does the same work in either locale and keeps all results for comparison. A job or archive
  // that gives no page leaves its field empty, which the asserts after each pass catch.
  auto readAndWrite = [&] {
    Result r;
    if (auto p = WENDRO_PrintPage::printPageForOldZelo(jobFile)) {
      r.job = p->archivedData();
      r.filters = p->imageFilters().value_or(WENDRO_FilterLists{});
    }
    if (auto page = WENDRO_PrintPage::printPageWithArchiveData(archiveBytes)) r.page = page->archivedData();
    r.size = WENDRO_sizeFromString("{1844.5, 1240.25}");
    r.sizeText = WENDRO_stringFromSize(r.size);
    return r;
  };
  // The pass under C must come first, since the scope below holds the comma locale until the test
  // ends.
  Result c;
  logOf([&] { c = readAndWrite(); });
  ASSERT_TRUE(c.job && c.page);
  zelotest::DecimalCommaScope de;
  // If the locale had not taken effect, the second pass would compare C with C and prove nothing.
  ASSERT_TRUE(de.active);
  Result d;
  logOf([&] { d = readAndWrite(); });
  ASSERT_TRUE(d.job) << "the old-format job was refused";
  ASSERT_TRUE(d.page) << "the page archive was refused";
  // The archives can be equal byte for byte because the page takes its date from the job file and
  // not from the moment of reading.
  EXPECT_TRUE(*d.job == *c.job);
  EXPECT_TRUE(*d.page == *c.page);
  EXPECT_EQ(d.filters, c.filters);  // "1.1" and "1.2" as 1.1 and 1.2, not 1
  // The size is held against fixed numbers. A parser that follows the locale would stop at the
  // point and read 1844.5 as 1844, and a writer that follows it would put a comma inside each
  // number of the text.
  EXPECT_EQ(d.size, (zelo::Size{1844.5, 1240.25}));
  EXPECT_EQ(d.sizeText, "{1844.5, 1240.25}");
}
