// What a rescan of the jobs folder tells the operator and what it leaves alone: an entry it cannot look
// at is logged and the listing goes on; a refused job file is read and logged once until it changes,
// and shows with its reason among the waiting jobs.
#include <fcntl.h>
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
    q->async([a = app, url] { a->rescanJobsFolder(url); });
    settle();
  });
  EXPECT_THAT(log, ::testing::HasSubstr(longName + ".printpage:File name too long"));
  ASSERT_EQ(app->pagesPrinting().size(), 1u);
  EXPECT_EQ(app->pagesPrinting()[0]->fileURLs()->front().path(), pkg.string());
}
