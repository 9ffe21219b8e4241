// The files a job names are the job's own: existing regular files strictly inside its package, or inside
// the jobs folder for a loose job file, never a folder, another job or a file reached through a link
// that leads out. A job that breaks this gives no page, and nothing anywhere is moved.
#include <gtest/gtest.h>
#include <unistd.h>

#include "AppFixture.h"

using zelo::Url;

namespace {

// Every path below root with its kind and size: what a user would see changed.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    auto st = it->symlink_status();
    std::string kind = fs::is_symlink(st) ? "link" : fs::is_directory(st) ? "dir" : "file";
    std::error_code sizeError;
    auto size = kind == "file" ? fs::file_size(it->path(), sizeError) : 0;
    out.push_back(it->path().string() + " " + kind + " " + std::to_string(size));
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct WorkingFolder {
  fs::path before = fs::current_path();
  explicit WorkingFolder(const fs::path& p) { fs::current_path(p); }
  ~WorkingFolder() { fs::current_path(before); }
};

}  // namespace

struct JobReferences : AppFixture {
  void SetUp() override {
    AppFixture::SetUp();
    fs::create_directories(jobs());
  }
  Url archive(const std::string& name, const std::vector<Url>& images) {
    auto p = WENDRO_PrintPage_DNP::make();
    p->setMulticut(2);
    p->setInputImages(images);
    auto data = p->archivedData();
    std::ofstream(jobs() / name, std::ios::binary).write(reinterpret_cast<const char*>(data->data()), data->size());
    return Url::fileURLWithPath((jobs() / name).string());
  }
  Url file(const fs::path& p) { return Url::fileURLWithPath(p.string()); }
  // Read and, as the fault needs it, filed as failed: nothing at all may change.
  void expectRefusedAndNothingMoved(const Url& job) {
    auto before = tree(home);
    auto page = app->printPageForURL(job);
    if (page) app->pageDidFinish(page, false, std::nullopt);
    settle();
    EXPECT_FALSE(page) << "files: " << (page ? page->fileURLs()->size() : 0);
    EXPECT_EQ(tree(home), before);
  }
};

TEST_F(JobReferences, ALooseJobNamingWhatIsNotItsOwnGivesNoPageAndMovesNothing) {
  // The program started from the home folder: a bare name must never reach the working folder.
  fs::create_directories(home / "Documents");
  std::ofstream(home / "Documents/letter.txt") << "private";
  std::ofstream(home / "notes.png") << "private";
  WorkingFolder cwd(home);
  auto waiting = package(jobs(), "waiting");
  std::ofstream(jobs() / "other.plist") << "<plist><dict/></plist>";
  fs::create_directories(jobs() / "sub");
  std::ofstream(jobs() / "inside.png") << "x";
  fs::create_symlink(home / "notes.png", jobs() / "linked.png");

  struct Case {
    const char* name;
    Url image;
  };
  const Case cases[] = {
      {"a bare name that is not there", *Url::withString("Documents")},
      {"a bare name only the working folder has", *Url::withString("notes.png")},
      {"the jobs folder itself", Url::fileURLWithPath(jobs().string(), true)},
      {"the jobs folder through its parent", file(jobs() / "sub/..")},
      {"a subfolder", Url::fileURLWithPath((jobs() / "sub").string(), true)},
      {"another waiting package", Url::fileURLWithPath(waiting.string(), true)},
      {"an image inside another package", file(waiting / "Contents/waiting.png")},
      {"another job file", file(jobs() / "other.plist")},
      {"a link that leads out", file(jobs() / "linked.png")},
      {"a bare link that leads out", *Url::withString("linked.png")},
      {"outside through ..", *Url::withString("../../notes.png")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = archive("job.printpage", {file(jobs() / "inside.png"), c.image});
    expectRefusedAndNothingMoved(job);
    fs::remove(job.path());
  }
}

TEST_F(JobReferences, ALooseJobsOwnFilesAreTakenAsAbsolutePathsInsideTheJobsFolder) {
  auto picture = photo("in.png", 100, 100);
  fs::rename(picture.path(), jobs() / "in.png");
  fs::create_directories(jobs() / "sub");
  std::ofstream(jobs() / "sub/b.png") << "x";
  fs::create_symlink("in.png", jobs() / "alias.png");
  WorkingFolder cwd(home);
  auto job = archive("good.printpage", {*Url::withString("in.png"), file(jobs() / "sub/b.png"),
                                        *Url::withString("alias.png")});
  auto page = app->printPageForURL(job);
  ASSERT_TRUE(page);
  // The link within the jobs folder is taken as the file it names, which is the one filed.
  std::vector<std::string> files;
  auto urls = *page->fileURLs();
  for (auto& u : urls) files.push_back(u.path());
  EXPECT_EQ(files, (std::vector<std::string>{(jobs() / "in.png").string(), (jobs() / "sub/b.png").string(),
                                             job.path()}));
  EXPECT_EQ(page->inputImages()->front().path(), (jobs() / "in.png").string());
  EXPECT_EQ(page->inputImages()->back().path(), (jobs() / "in.png").string());
}

TEST_F(JobReferences, APackageIsReadOnlyFromItsOwnFolderAndNeverThroughALink) {
  auto real = package(home, "outside");
  fs::create_symlink(real, jobs() / "elsewhere.zeloprintjob");
  fs::create_symlink("..", jobs() / "parent.zeloprintjob");
  // A package whose record is a link to a record outside it.
  fs::create_directories(jobs() / "borrowed.zeloprintjob/Contents");
  fs::copy_file(real / "Contents/outside.png", jobs() / "borrowed.zeloprintjob/Contents/outside.png");
  fs::create_symlink(real / "printpage.printpage", jobs() / "borrowed.zeloprintjob/printpage.printpage");
  // Images that are a folder of the package, or a link in it that leads out.
  auto folderImage = package(jobs(), "folder", 30, 2, Url::fileURLWithPath((jobs() / "folder.zeloprintjob/Contents").string(), true));
  fs::remove(folderImage / "Contents/folder.png");
  auto linkImage = package(jobs(), "linkimage", 30, 2, *Url::withString("linkimage.png"));
  fs::remove(linkImage / "Contents/linkimage.png");
  fs::create_symlink(real / "Contents/outside.png", linkImage / "Contents/linkimage.png");

  for (const char* name : {"elsewhere", "parent", "borrowed", "folder", "linkimage"}) {
    SCOPED_TRACE(name);
    expectRefusedAndNothingMoved(Url::fileURLWithPath((jobs() / (std::string(name) + ".zeloprintjob")).string(), true));
  }
}

TEST_F(JobReferences, AnOldFormatJobsImageIsAFileOfTheJobsFolder) {
  fs::create_directories(home / "Documents");
  std::ofstream(home / "Documents/x.png") << "x";
  auto waiting = package(jobs(), "waiting");
  WorkingFolder cwd(home);
  for (std::string image : {std::string("."), std::string("waiting.zeloprintjob/Contents/waiting.png"),
                            std::string("../../Documents/x.png")}) {
    SCOPED_TRACE(image);
    std::ofstream(jobs() / "old.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>inputImages</key><array><string>" << image << "</string></array></dict></plist>\n";
    expectRefusedAndNothingMoved(file(jobs() / "old.plist"));
  }
}
