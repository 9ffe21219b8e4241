// A whole jobs folder built from the input (job packages, page archives, old-format jobs, plain files,
// folders and links, with fuzzed names and file references) read as a rescan reads it, and every page
// it gives filed, half as printed and half as failed. The intake changes nothing on disk but a job
// that can never print, filed at once as failed (out of the jobs folder into the failed jobs' one);
// every file a page names lies strictly inside its own job (its package, or the jobs folder outside every package
// and other job file); the filing moves nothing but what the pages named and touches nothing outside
// the Halden folder.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/AppDelegate.h"
#include "dnp/WENDRO_PrintPageDNP.h"
#include "fuzz/FuzzSupport.h"
#include "mitsubishi/WENDRO_PrintPageMitsu1.h"
#include "platform/base/Format.h"
#include "platform/settings/Settings.h"

using namespace zelo;
namespace fs = std::filesystem;

namespace {

struct Desktop : ZELO_Desktop {
  void openURL(const std::string&) override {}
  // No trash: what cannot be filed stays where it is.
  bool moveToTrash(const std::string&, std::string* error) override {
    if (error) *error = "no trash here";
    return false;
  }
  void deliverNotification(const ZELO_Notification&, std::function<void()>) override {}
  bool modifierKeysHeld() override { return false; }
  void activate() override {}
  void quit(int) override {}
};

const fs::path& root() {
  static const fs::path r = fs::path(fuzz::scratchFolder()) / "world";
  return r;
}
fs::path halden() { return root() / "Halden"; }
fs::path jobs() { return halden() / "Jobs To Be Printed---NEW"; }
fs::path outside() { return root() / "outside"; }

// Every entry below folder, links not followed: its kind, size, inode and modification time.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // A folder changes with what it holds, which is listed on its own.
    if (S_ISDIR(st.st_mode)) {
      out[it->path().string()] = Format("%o %llu", static_cast<unsigned>(st.st_mode), static_cast<unsigned long long>(st.st_ino));
      continue;
    }
    out[it->path().string()] = Format("%o %lld %llu %lld.%09ld", static_cast<unsigned>(st.st_mode),
                                      static_cast<long long>(st.st_size), static_cast<unsigned long long>(st.st_ino),
                                      static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
  }
  return out;
}

// A name for an entry: no separator, not "." or "..", not empty, short.
std::string entryName(fuzz::Input& in, const char* fallback) {
  std::string n = in.text().substr(0, 60);
  std::replace(n.begin(), n.end(), '/', '_');
  if (n.empty() || n == "." || n == "..") n = fallback;
  return n;
}

// A file reference as a job might hold it: a bare or relative name, a path anywhere, a URL text.
Url reference(fuzz::Input& in) {
  std::string text = in.text().substr(0, 200);
  switch (in.byte() % 6) {
    case 0: return Url::withString(text).value_or(Url::fileURLWithPath(jobs().string(), true));
    case 1: return Url::fileURLWithPath((jobs() / text).string());
    case 2: return Url::fileURLWithPath((outside() / text).string());
    case 3: return Url::fileURLWithPath((halden() / text).string());
    case 4: return Url::fileURLWithPath(text.empty() ? "/" : text);
    default: return Url::fileURLWithPath(jobs().string(), true);
  }
}

std::vector<Url> references(fuzz::Input& in) {
  std::vector<Url> refs;
  for (int n = in.byte() % 4; n > 0; --n) refs.push_back(reference(in));
  return refs;
}

void writeData(const fs::path& p, const zelo::Data& d) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(d.data()),
                                                             static_cast<std::streamsize>(d.size()));
}

zelo::Data pageArchive(const std::vector<Url>& images, bool mitsubishi) {
  WENDRO_PrintPagePtr p;
  if (mitsubishi) p = WENDRO_PrintPageMitsu1::make();
  else p = WENDRO_PrintPage_DNP::make();
  p->setInputImages(images);
  p->setPrinterModel(WENDRO_PrinterModelAny);
  return p->archivedData().value_or(zelo::Data{});
}

void oldFormatJob(const fs::path& p, const std::string& image) {
  Value job(Value::Dict{{"printer", Value(54)}, {"inputImages", Value(Value::Array{Value(image)})}});
  writePlistFile(job, p.string(), PlistFormat::XML);
}

// Places inside and outside the Halden folder that links point at.
fs::path linkTarget(fuzz::Input& in, const std::vector<fs::path>& made) {
  switch (in.byte() % 7) {
    case 0: return "..";
    case 1: return outside();
    case 2: return outside() / "secret.png";
    case 3: return jobs();
    case 4: return made.empty() ? fs::path("nowhere") : made[in.byte() % made.size()].filename();
    case 5: return outside() / "pkg.zeloprintjob";
    default: return fs::path(in.text().substr(0, 100));
  }
}

void build(fuzz::Input& in) {
  fs::create_directories(jobs());
  fs::create_directories(outside() / "pkg.zeloprintjob/Contents");
  std::ofstream(outside() / "secret.png") << "secret";
  std::ofstream(outside() / "pkg.zeloprintjob/Contents/pkg.png") << "img";
  writeData(outside() / "pkg.zeloprintjob/printpage.printpage", pageArchive({*Url::withString("pkg.png")}, false));
  std::ofstream(halden() / "beside.png") << "beside";
  std::vector<fs::path> made;
  for (int ops = 0; ops < 12 && in.left() > 0; ++ops) {
    const uint8_t kind = in.byte() % 8;
    std::error_code ec;
    switch (kind) {
      case 0: {  // a plain file, an image by its extension or not
        fs::path p = jobs() / entryName(in, "file.png");
        std::ofstream(p) << in.text();
        made.push_back(p);
        break;
      }
      case 1: {  // an old-format job
        fs::path p = jobs() / (entryName(in, "old") + ".plist");
        oldFormatJob(p, in.text().substr(0, 200));
        made.push_back(p);
        break;
      }
      case 2: {  // a page archive file with its references
        fs::path p = jobs() / (entryName(in, "page") + ".printpage");
        const bool mitsu = in.byte() & 1;
        writeData(p, pageArchive(references(in), mitsu));
        made.push_back(p);
        break;
      }
      case 3: {  // a job package: record, image, references
        fs::path p = jobs() / (entryName(in, "job") + ".zeloprintjob");
        fs::create_directories(p / "Contents", ec);
        std::ofstream(p / "Contents" / entryName(in, "photo.png")) << "img";
        writeData(p / "printpage.printpage", pageArchive(references(in), false));
        if (in.byte() & 1) oldFormatJob(p / "Contents/old.plist", in.text().substr(0, 100));
        made.push_back(p);
        break;
      }
      case 4: {  // a folder, perhaps inside one made before
        const bool nested = !made.empty() && (in.byte() & 1);
        const fs::path base = nested ? made[in.byte() % made.size()] : jobs();
        fs::path p = base / entryName(in, "folder");
        fs::create_directories(p, ec);
        made.push_back(p);
        break;
      }
      case 5: {  // a link, perhaps named as a job
        static const char* kExtensions[] = {"", ".zeloprintjob", ".printpage", ".plist", ".png"};
        std::string name = entryName(in, "link");
        name += kExtensions[in.byte() % 5];
        const fs::path p = jobs() / name, target = linkTarget(in, made);
        fs::create_symlink(target, p, ec);
        made.push_back(p);
        break;
      }
      case 6: {  // an archive of the input's own bytes
        fs::path p = jobs() / (entryName(in, "raw") + ".printpage");
        zelo::Data d;
        for (size_t n = in.byte() * 4u; n > 0 && in.left() > 0; --n) d.push_back(in.byte());
        writeData(p, d);
        made.push_back(p);
        break;
      }
      default: {  // a link inside a package made before, to somewhere
        if (made.empty()) break;
        fs::path base = made[in.byte() % made.size()];
        if (!fs::is_directory(base, ec) || fs::is_symlink(base, ec)) break;
        const fs::path target = linkTarget(in, made);
        fs::create_symlink(target, base / entryName(in, "member.printpage"), ec);
        break;
      }
    }
  }
}

bool strictlyBelow(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end() && i != inner.end();
}

// Every file the page names lies strictly inside its own job. A loose job's file that another job,
// filed as it was read, took with it (one image of two old-format jobs) is gone.
void checkPage(const WENDRO_PrintPagePtr& page, const std::map<std::string, std::string>& filedWhenRead) {
  auto files = page->fileURLs().value_or(std::vector<Url>{});
  auto images = page->inputImages().value_or(std::vector<Url>{});
  FUZZ_CHECK(!files.empty(), "a page names no job file");
  const fs::path first(files.front().path());
  struct stat st;
  if (files.size() == 1 && ::lstat(first.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    FUZZ_CHECK(first.parent_path() == jobs(), "a package page is not a package of the jobs folder: " + first.string());
    for (const Url& image : images) {
      fs::path p(image.path());
      FUZZ_CHECK(strictlyBelow(p, first), "a package names a file outside it: " + p.string());
      auto real = fs::canonical(p);
      FUZZ_CHECK(strictlyBelow(real, fs::canonical(first)), "a package's image leads out of it: " + real.string());
      FUZZ_CHECK(fs::is_regular_file(real), "a package's image is no plain file: " + p.string());
    }
    return;
  }
  for (const auto& list : {files, images})
    for (const Url& u : list) {
      fs::path p(u.path());
      FUZZ_CHECK(p.is_absolute() && strictlyBelow(p, jobs()), "a loose job names a file outside the jobs folder: " + p.string());
      if (filedWhenRead.count(p.string()) && !fs::exists(fs::symlink_status(p))) continue;
      FUZZ_CHECK(fs::is_regular_file(p), "a loose job names what is no plain file: " + p.string());
      FUZZ_CHECK(strictlyBelow(fs::canonical(p), fs::canonical(jobs())), "a loose job's file leads out: " + p.string());
      for (fs::path at = p.parent_path(); at != jobs() && strictlyBelow(at, jobs()); at = at.parent_path())
        FUZZ_CHECK(at.extension() != ".zeloprintjob", "a loose job names a file of a package: " + p.string());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("HOME", fuzz::scratchFolder().c_str(), 1);
  setenv("XDG_STATE_HOME", (fuzz::scratchFolder() + "/state").c_str(), 1);
  Settings::standard().pointAt(fuzz::scratchFolder() + "/config");
  Settings::standard().setValue(Value(halden().string()), ZELO_defaultsKey_FolderZeloHalden);
  WENDRO_PrintPage_DNP::registerClass();
  WENDRO_PrintPageMitsu1::registerClass();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::error_code ec;
  fs::remove_all(root(), ec);
  fs::remove_all(fuzz::scratchFolder() + "/state", ec);
  fuzz::Input in(data, size);
  build(in);
  // Started from a folder that holds files: a name taken from the working folder would reach them.
  fs::current_path(outside(), ec);
  auto app = AppDelegate::make(std::make_shared<Desktop>());

  const auto found = snapshot(root());
  app->rescanJobsFolder(Url::fileURLWithPath(jobs().string(), true));
  const auto before = snapshot(root());
  const fs::path failed = halden() / "Jobs Failed---NEW";
  std::map<std::string, std::string> filedWhenRead;
  for (const auto& [path, status] : found) {
    auto it = before.find(path);
    if (it != before.end() && it->second == status) continue;
    FUZZ_CHECK(it == before.end() && strictlyBelow(path, jobs()), "reading the jobs folder changed what is on disk: " + path);
    filedWhenRead.emplace(path, status);
  }
  for (const auto& [path, status] : before)
    FUZZ_CHECK(found.count(path) || path == failed.string() || strictlyBelow(path, failed),
               "reading the jobs folder made what is no failed job: " + path);

  auto pages = app->pagesPrinting();
  std::vector<std::string> named;
  for (const auto& page : pages) {
    checkPage(page, filedWhenRead);
    for (const Url& u : page->fileURLs().value_or(std::vector<Url>{})) named.push_back(u.path());
  }
  bool printed = false;
  for (const auto& page : pages) app->pageDidFinish(page, printed = !printed, std::nullopt);

  // What left its place is what the pages named (a package with all it holds); what came is in the
  // two folders of filed jobs; nothing else in or out of the Halden folder changed.
  const auto after = snapshot(root());
  for (const auto& [path, status] : before) {
    auto it = after.find(path);
    if (it != after.end() && it->second == status) continue;
    const bool ownFile = std::any_of(named.begin(), named.end(), [&, &path = path](const std::string& n) {
      return path == n || strictlyBelow(path, n);
    });
    FUZZ_CHECK(ownFile, "filing changed what no page named: " + path);
  }
  for (const auto& [path, status] : after) {
    if (before.count(path)) continue;
    FUZZ_CHECK(strictlyBelow(path, halden() / "Jobs Printed---NEW") || strictlyBelow(path, halden() / "Jobs Failed---NEW") ||
                   path == (halden() / "Jobs Printed---NEW").string() || path == (halden() / "Jobs Failed---NEW").string(),
               "filing made something outside the filed jobs: " + path);
  }
  return 0;
}
