// What a rescan of the jobs folder tells the operator and what it leaves alone: an entry it cannot look
// at is logged and the listing goes on; a refused job file is read and logged once until it changes,
// and shows with its reason among the waiting jobs.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "AppFixture.h"
#include "support/Logger.h"

using zelo::Url;

namespace {
std::string logOf(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  f();
  Logger::flush();
  return testing::internal::GetCapturedStderr();
}
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}
}  // namespace

using Rescan = AppFixture;

TEST_F(Rescan, AnEntryThatCannotBeLookedAtIsLoggedAndTheListingGoesOn) {
  // A folder whose path leaves too little room for one of its entries' names.
  fs::path folder = home;
  while (folder.string().size() < 3900) folder /= std::string(200, 'f');
  fs::create_directories(folder);
  const std::string longName(240, 'x');
  int dir = ::open(folder.c_str(), O_DIRECTORY | O_RDONLY);
  ASSERT_GE(dir, 0);
  int made = ::openat(dir, (longName + ".printpage").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(made, 0);
  ::close(made);
  ::close(dir);
  auto pkg = package(folder, "j");
  Url url = Url::fileURLWithPath(folder.string(), true);
  static auto q = dispatch::Queue::makeSerial("test-watcher-long");
  std::string log = logOf([&] {
    // A job is taken once it has kept still for the latency.
    for (int pass = 0; pass < 2; ++pass, advance(1.0)) {
      q->async([a = app, url] { a->rescanJobsFolder(url); });
      settle();
    }
  });
  // The system's words for the error, as the process's locale gives them (German under de_DE).
  EXPECT_THAT(log, ::testing::HasSubstr(longName + ".printpage:" + std::strerror(ENAMETOOLONG)));
  ASSERT_EQ(app->pagesPrinting().size(), 1u);
  EXPECT_EQ(app->pagesPrinting()[0]->fileURLs()->front().path(), pkg.string());
}

TEST_F(Rescan, ARefusedJobFileIsReadAndLoggedOnceUntilItChangesAndShowsWithItsReason) {
  fs::create_directories(jobs());
  std::ofstream(jobs() / "garbage.printpage") << "not an archive";
  // Truncated: the first half of a whole record.
  auto good = WENDRO_PrintPage_DNP::make();
  good->setMediaSize(31);
  good->setMulticut(4);
  good->setInputImages(std::vector<Url>{*Url::withString("whole.png")});
  auto data = *good->archivedData();
  std::ofstream(jobs() / "truncated.printpage", std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size() / 2);
  std::ofstream(home / "secret.png") << "x";
  auto outside = WENDRO_PrintPage_DNP::make();
  outside->setInputImages(std::vector<Url>{Url::fileURLWithPath((home / "secret.png").string())});
  auto outsideData = *outside->archivedData();
  std::ofstream(jobs() / "outside.printpage", std::ios::binary).write(reinterpret_cast<const char*>(outsideData.data()), outsideData.size());
  // Its image comes after it.
  std::ofstream(jobs() / "late.plist") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                         "<key>inputImages</key><array><string>late.png</string></array></dict></plist>\n";

  std::string log = logOf([&] {
    for (int i = 0; i < 10; ++i) rescan();
  });
  for (const char* name : {"garbage.printpage", "truncated.printpage", "outside.printpage", "late.plist"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(count(log, std::string("Adding job file:") + name + "\n"), 1u);
    EXPECT_EQ(count(log, std::string(name) + ") was not a dictionary plist!"), 1u);
  }
  EXPECT_EQ(count(log, "refusing job "), 3u);  // the old-format job's reason is the reader's own line
  EXPECT_EQ(count(log, "no Image available at"), 1u);
  EXPECT_TRUE(app->pagesPrinting().empty());
  std::map<std::string, std::string> shown;
  for (auto& row : app->jobProblems()) {
    EXPECT_EQ(row->printer(), nullptr);
    EXPECT_EQ(row->status(), "Refused");
    shown[row->fileURLs()->front().lastPathComponent()] = row->reason().value_or("");
  }
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_THAT(shown["outside.printpage"], ::testing::HasSubstr("is no file of the jobs folder"));
  EXPECT_FALSE(shown["garbage.printpage"].empty());
  // The windows show them among the waiting jobs.
  EXPECT_EQ(app->pagesShown().size(), 4u);

  // Mended, each is read again at the next rescan: the image arrives, the record is written whole.
  // The old-format job names no printer and so no media: read whole, it fails at once with its own reason.
  auto picture = photo("late.png", 100, 100);
  fs::rename(picture.path(), jobs() / "late.png");
  fs::rename(photo("whole.png", 100, 100).path(), jobs() / "whole.png");
  std::ofstream(jobs() / "truncated.printpage", std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  fs::remove(jobs() / "outside.printpage");
  log = logOf([&] { rescan(); });
  EXPECT_EQ(count(log, "Adding job file:"), 2u) << log;
  EXPECT_EQ(count(log, "can never print: Unsupported Printer/Media"), 1u) << log;
  EXPECT_TRUE(fs::exists(failed() / "late.plist"));
  EXPECT_EQ(app->pagesPrinting().size(), 1u);
  ASSERT_EQ(app->jobProblems().size(), 1u);
  EXPECT_EQ(app->jobProblems()[0]->fileURLs()->front().lastPathComponent(), "garbage.printpage");
}

// The intake never waits on a job file nor reads one without bound: a named pipe, whether a job file,
// a package's record or a package's image, a huge sparse file and a plain file under a package's name
// are each refused once, shown with their reason, and the good job beside them is taken.
// A pipe under a job's name is passed over unopened, told once; one inside a package, and a file too
// large or no folder under a package's name, are refused.
TEST_F(Rescan, PipesHugeFilesAndPlainFilesUnderAPackagesNameAreRefusedAndTheNextJobIsTaken) {
  fs::create_directories(jobs());
  std::vector<fs::path> pipes{jobs() / "pipe.printpage", jobs() / "pipe.plist"};
  const fs::path member = package(jobs(), "pipemember");
  fs::remove(member / "printpage.printpage");
  pipes.push_back(member / "printpage.printpage");
  const fs::path image = package(jobs(), "pipeimage");
  fs::remove(image / "Contents" / "pipeimage.png");
  pipes.push_back(image / "Contents" / "pipeimage.png");
  for (auto& p : pipes) ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
  for (const char* huge : {"huge.printpage", "huge.plist"}) {
    std::ofstream(jobs() / huge) << "<";
    fs::resize_file(jobs() / huge, uintmax_t{4} << 30);  // sparse: 4 GiB that take no room
  }
  std::ofstream(jobs() / "plain.zeloprintjob") << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>";
  const fs::path good = package(jobs(), "good");

  static auto q = dispatch::Queue::makeSerial("test-watcher-pipes");
  Url folder = Url::fileURLWithPath(jobs().string(), true);
  std::string log = logOf([&] {
    for (int pass = 0; pass < 3; ++pass) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      q->async([a = app, folder, done] {
        a->rescanJobsFolder(folder);
        *done = true;
      });
      if (!dispatch::runMainQueueUntil([&] { return done->load(); }, 30)) {
        // A reader waits on a pipe: a writer's open lets it go, so that the test can end.
        for (auto& p : pipes) ::close(::open(p.c_str(), O_WRONLY | O_NONBLOCK));
        dispatch::runMainQueueUntil([&] { return done->load(); }, 30);
        FAIL() << "the rescan waited on a job file";
      }
      advance(1.0);  // the latency a job keeps still for
    }
    settle();
  });
  ASSERT_EQ(app->pagesPrinting().size(), 1u) << log;
  EXPECT_EQ(app->pagesPrinting()[0]->fileURLs()->front().path(), good.string());
  std::map<std::string, std::string> shown;
  for (auto& row : app->jobProblems()) shown[row->fileURLs()->front().lastPathComponent()] = row->reason().value_or("");
  EXPECT_EQ(shown.size(), 5u);
  for (const char* name : {"pipe.printpage", "pipe.plist"}) {
    EXPECT_FALSE(shown.count(name)) << name;
    EXPECT_EQ(count(log, std::string(name) + " is passed over: it is no regular file"), 1u) << name;
  }
  EXPECT_THAT(shown["pipemember.zeloprintjob"], ::testing::HasSubstr("no regular file"));
  EXPECT_THAT(shown["pipeimage.zeloprintjob"], ::testing::HasSubstr("is not a plain file"));
  EXPECT_THAT(shown["huge.printpage"], ::testing::HasSubstr("too large"));
  EXPECT_EQ(shown["plain.zeloprintjob"], "it is no folder, as a job package is");
  EXPECT_THAT(log, ::testing::HasSubstr("huge.plist is no job: it is too large"));
  for (const char* name : {"pipemember.zeloprintjob", "pipeimage.zeloprintjob", "huge.printpage", "huge.plist",
                           "plain.zeloprintjob"}) {
    SCOPED_TRACE(name);
    const std::string tail = fs::is_directory(jobs() / name) ? "/) was not" : ") was not";
    EXPECT_EQ(count(log, name + tail), 1u) << "refused once";
  }
}

// A job filed or moved away between the listing and its turn (here while the job listed before it is
// taken) is passed over without a word: never added, read or refused.
TEST_F(Rescan, AJobThatLeftTheFolderAfterTheListingIsPassedOverWithoutAWord) {
  fs::create_directories(jobs());
  const fs::path first = package(jobs(), "first"), second = package(jobs(), "second");
  // Taken oldest first: the second's turn comes after the first is among the pages.
  fs::last_write_time(second, fs::last_write_time(first) + std::chrono::seconds(10));
  const fs::path away = home / "second.zeloprintjob";
  auto token = zelo::observe(*app, "pagesPrinting", [&](const zelo::Change&) {
    std::error_code ec;
    if (fs::exists(second)) fs::rename(second, away, ec);
  });
  std::string log = logOf([&] { rescan(); });
  token.invalidate();
  ASSERT_TRUE(fs::exists(away));
  ASSERT_EQ(knownJobs().size(), 1u) << log;
  EXPECT_EQ(knownJobs().front().path(), first.string());
  EXPECT_EQ(count(log, "Adding job file:first.zeloprintjob"), 1u) << log;
  EXPECT_EQ(count(log, "second.zeloprintjob"), 0u) << log;
  EXPECT_EQ(count(log, "ERROR"), 0u) << log;
  EXPECT_TRUE(app->jobProblems().empty());
}

// A job whose writer keeps it open (a copier that stalls, or one that never closes) waits however long
// it keeps still, told once by its name, and is taken once closed.
TEST_F(Rescan, AJobHeldOpenByItsWriterWaitsToldOnceAndIsTakenOnceClosed) {
  fs::create_directories(jobs());
  const fs::path job = package(jobs(), "held");
  int fd = ::open((job / "printpage.printpage").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string log = logOf([&] {
    for (int look = 0; look < 4; ++look) rescan();
  });
  EXPECT_TRUE(knownJobs().empty()) << log;
  EXPECT_EQ(count(log, "held.zeloprintjob is still open for writing"), 1u) << log;
  ::close(fd);
  log = logOf([&] { rescan(); });
  ASSERT_EQ(knownJobs().size(), 1u) << log;
  EXPECT_EQ(count(log, "Adding job file:held.zeloprintjob"), 1u) << log;
  EXPECT_EQ(count(log, "still open for writing"), 0u) << log;
}
