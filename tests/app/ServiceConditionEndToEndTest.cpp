// The real program with a conversion service that cannot work: the Mitsubishi jobs wait (none is
// filed as failed), the condition is told once in the log and by one notification, in the service's
// own words; once the service works again every job prints and the end is told once.
#include <chrono>
#include <thread>

#include "EndToEndFixture.h"

TEST_F(EndToEnd, JobsWaitWhileTheConversionServiceCannotWorkAndPrintOnceItDoes) {
  const fs::path service = home / "service" / "varnix";
  const fs::path runFolder = home / "run" / "com.corvane.Varnix";
  struct Case {
    const char* name;
    std::function<void()> breakIt, mendIt;
    std::string told;  // the condition's reason
  } cases[] = {
      {"the service named is no file", [&] { env["ZELO_VARNIX"] = service.string(); },
       [&] {
         fs::create_directories(service.parent_path());
         fs::create_symlink(ZELO_VARNIX_EXECUTABLE, service);
       },
       "cannot start " + service.string() + ": " + systemError(ENOENT)},
      // The service cannot make its folder for the results: it ends at its start.
      {"the service's folder is a plain file",
       [&] {
         env["ZELO_VARNIX"] = ZELO_VARNIX_EXECUTABLE;
         fs::remove_all(runFolder);  // made by the service of an earlier run
         std::ofstream(runFolder) << "not a folder";
       },
       [&] { fs::remove(runFolder); }, std::string(ZELO_VARNIX_EXECUTABLE) + " ended with status 1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    env.clear();
    fs::remove(home / "stderr.txt");
    for (const fs::path& folder : {printed(), out}) fs::remove_all(folder);
    c.breakIt();
    Process p;
    startAndWait(p, "CP-D80DW");
    std::vector<std::string> names;
    for (const char* name : {"one", "two", "three"}) names.push_back(name + std::to_string(n));
    for (const std::string& name : names) sampleJob(jobs(), name, {"--mitsubishi", "--multicut", "128"});
    const std::string begins =
        "The conversion service cannot work: " + c.told + ": Mitsubishi pages wait until it works";
    ASSERT_TRUE(eventually([&] { return logText().find(begins) != std::string::npos; })) << logText();
    // Each job is told once as it waits, with the condition as its reason.
    for (const std::string& name : names) {
      const std::string waits = "Job " + name + ".zeloprintjob waits: The conversion service cannot work: " + c.told;
      ASSERT_TRUE(eventually([&] { return logText().find(waits) != std::string::npos; })) << logText();
    }
    EXPECT_TRUE(entries(printed()).empty());
    EXPECT_EQ(sheets(), 0u);
    // Long enough for the service to be tried again (every 5 s): the tries say nothing new.
    const std::string before = logText();
    std::this_thread::sleep_for(std::chrono::seconds(7));
    const std::string during = logText().substr(before.size());
    for (const std::string& line : {c.told, std::string("interruptionHandler"), std::string("service: ")})
      EXPECT_EQ(during.find(line), std::string::npos) << line << " in\n" << during;

    c.mendIt();
    ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 3; })) << logText();
    // A job that had failed would never print: none did.
    EXPECT_TRUE(entries(failed()).empty());
    EXPECT_EQ(sheets(), 3u);
    EXPECT_TRUE(eventually([&] { return logText().find("The conversion service works again") != std::string::npos; }));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    const std::string log = logText();
    EXPECT_EQ(timesSaid(log, begins), 1u) << log;
    EXPECT_EQ(timesSaid(log, "Notification: Mitsubishi jobs wait: the conversion service cannot work " + c.told), 1u)
        << log;
    EXPECT_EQ(timesSaid(log, "Notification: "), 1u) << log;
    EXPECT_EQ(timesSaid(log, "The conversion service works again"), 1u) << log;
    EXPECT_EQ(log.find("failed to print"), std::string::npos) << log;
  }
}
