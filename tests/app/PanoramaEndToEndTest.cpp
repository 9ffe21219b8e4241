// The real program on an emulated CP-D90DW whose panorama section jams, as its data arrives or while it
// prints (then the jam shows only at the next poll): the program ends the page there, filed as "may
// have printed", never as printed; the printer made the sections before the jam and nothing after it.
#include <algorithm>
#include <sstream>

#include "EndToEndFixture.h"

namespace {
// The section numbers of the sheets the printer made, in the order made ("1 of 3").
std::vector<std::string> sectionsMade(const fs::path& out) {
  std::vector<std::string> made;
  for (const std::string& name : entries(out, ".txt")) {
    std::istringstream text(readFile(out / name));
    for (std::string line; std::getline(text, line);)
      if (line.rfind("section: ", 0) == 0) made.push_back(line.substr(9));
  }
  return made;
}
}  // namespace

TEST_F(EndToEnd, APanoramaWithAJammedSectionEndsThereAndIsToldItMayHavePrinted) {
  struct Case {
    const char* jam;
    std::vector<std::string> made;
    const char* reason;
  } cases[] = {
      {"jam-while-printing=1", {},
       "The printer reports Paper Jam (110) after panorama section 1 of 3: the printer may have printed part of it"},
      {"jam-while-printing=2", {"1 of 3"},
       "The printer reports Paper Jam (110) after panorama section 2 of 3: the printer may have printed part of it"},
      {"jam-while-printing=3", {"1 of 3", "2 of 3"},
       "The printer reports Paper Jam (110) after panorama section 3 of 3: the printer may have printed part of it"},
      // The section jams as its data arrives, and the status after it says so.
      {"jam-sheet=1", {}, "Paper Jam (110) (panorama section 1 of 3): the printer may have printed part of it"},
      {"jam-sheet=2", {"1 of 3"}, "Paper Jam (110) (panorama section 2 of 3): the printer may have printed part of it"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jam);
    const std::string name = "twenty-" + std::to_string(++n);
    Process p;
    startAndWait(p, std::string("CP-D90DW:") + c.jam);
    sampleJob(jobs(), name, {"--mitsubishi", "--multicut", "6036", "--size", "150x500"});
    // A program that waited the jam out would hold the job for good.
    ASSERT_TRUE(eventually([&] { return entries(failed()).size() == n; }, 280)) << logText();
    EXPECT_TRUE(entries(printed()).empty());
    const std::string told = "Notification: Job " + name + ".zeloprintjob may have printed";
    EXPECT_TRUE(eventually([&] { return logText().find(told) != std::string::npos; }, 10)) << logText();
    EXPECT_NE(logText().find(c.reason), std::string::npos) << logText();
    EXPECT_EQ(logText().find("Notification: Job " + name + ".zeloprintjob failed to print"), std::string::npos)
        << "told as a failure: " << logText();
    // The sheets of both runs: this run's made exactly the sections before the jam.
    std::vector<std::string> expected;
    for (const Case& before : cases) {
      expected.insert(expected.end(), before.made.begin(), before.made.end());
      if (&before == &c) break;
    }
    // Each run numbers its sheets from its own start: the runs' sheets are compared as one heap.
    std::vector<std::string> made = sectionsMade(out);
    std::sort(made.begin(), made.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(made, expected);
    // A section sent after the jam, to the jammed printer or onto a new roll, is a protocol error.
    EXPECT_EQ(logText().find("protocol error"), std::string::npos) << logText();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
  }
}
