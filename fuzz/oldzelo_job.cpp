// Old-format job files (a property-list dictionary beside its image) through the page factory, with
// every family page registered: no input crashes it, and a page it gives keeps its files within the
// job's folder and archives and reads again.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/WENDRO_ApplicationServices.h"
#include "core/WENDRO_PrintPage.h"
#include "dnp/WENDRO_PrintPageDNP.h"
#include "fuzz/FuzzSupport.h"
#include "mitsubishi/WENDRO_PrintPageMitsu1.h"
#include "platform/settings/Settings.h"

using namespace zelo;
namespace fs = std::filesystem;

namespace {
// The folder and its two images are made once, on the first call, and later inputs share them. The
// stream is a temporary, so the photo is closed on disk before the path is returned. With one
// image beside the job file and one in a subfolder, a job can name a real file at either depth.
const std::string& jobFolder() {
  static const std::string folder = [] {
    std::string f = fuzz::scratchFolder() + "/Jobs To Be Printed---NEW";
    fs::create_directories(f);
    std::ofstream(f + "/photo.jpg") << "x";
    fs::create_directories(f + "/sub");
    std::ofstream(f + "/sub/b.png") << "x";
    return f;
  }();
  return folder;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // HOME and the settings location move into the scratch folder before the first setting is
  // written, so that a run leaves the user's own settings alone.
  setenv("HOME", fuzz::scratchFolder().c_str(), 1);
  Settings::standard().pointAt(fuzz::scratchFolder() + "/config");
  Settings::standard().setValue(Value(true), kPrefUseDestinationLabel);
  WENDRO_PrintPage_DNP::registerClass();
  WENDRO_PrintPageMitsu1::registerClass();
  jobFolder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = jobFolder() + "/job.plist";
  // The temporary stream closes at the end of this statement, so the factory below reads the
  // complete file; truncation drops the tail of a longer earlier input.
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                static_cast<std::streamsize>(size));
  Url job = Url::fileURLWithPath(path);
  auto page = WENDRO_PrintPage::printPageForOldZelo(job);
  // No page means the job was refused, which is a valid outcome for arbitrary bytes.
  if (!page) return 0;
  Url folder = Url::fileURLWithPath(jobFolder(), true);
  auto outside = page->fileReferenceOutsideFolder(folder);
  FUZZ_CHECK(!outside, "a page refers to a file outside its job's folder: " + outside->absoluteString());
  Error e;
  auto archived = page->archivedData(&e);
  FUZZ_CHECK(archived, "an old-format page cannot be archived: " + e.localizedDescription);
  FUZZ_CHECK(WENDRO_PrintPage::printPageWithArchiveData(*archived, &e), "an old-format page's archive does not read");
  return 0;
}
