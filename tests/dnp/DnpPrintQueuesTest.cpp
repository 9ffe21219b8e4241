// The removal of a DNP model's print queues, with stand-in print-service tools first on PATH.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dnp/DnpPrintQueues.h"
#include "tests/dnp/StandIns.h"

namespace fs = std::filesystem;

namespace {

const char* kListing =
    "device for DS620: usb://Dai%20Nippon%20Printing/DP-DS620?serial=DS6A1234\n"
    "device for DS620_2:\tusb://Dai%20Nippon%20Printing/DP-DS620?location=1400\n"
    "device for Office: ipp://office.local/ipp/print\n"
    "device for DS820: usb://Dai%20Nippon%20Printing/DP-DS820?serial=123\n"
    "device for Bare620: usb://Dai%20Nippon%20Printing/DP-DS620\n"
    "   device   for   Spaced:   usb://DNP/DP-DS620?serial=9\n"
    "DP-DS620?\n"
    "device for q;touch${IFS}pwned: usb://DNP/DP-DS620?serial=7\n";

struct PrintQueues : ::testing::Test {
  StandInPrintTools tools;
};

}  // namespace

TEST_F(PrintQueues, ListingLinesOfTheDevice) {
  EXPECT_EQ(dnp_printQueueNamesInListing(kListing, "DP-DS620"),
            (std::vector<std::string>{"DS620", "DS620_2", "Spaced", "q;touch${IFS}pwned"}));
  EXPECT_EQ(dnp_printQueueNamesInListing(kListing, "DP-DS820"), std::vector<std::string>{"DS820"});
  EXPECT_TRUE(dnp_printQueueNamesInListing(kListing, "DP-QW410").empty());
  // no device name must not match every address with a question mark
  EXPECT_TRUE(dnp_printQueueNamesInListing(kListing, "").empty());
  EXPECT_TRUE(dnp_printQueueNamesInListing("", "DP-DS620").empty());

}

// The device's own product name, as the print service writes it into the address; an RX1 also takes
// the DS620's queues; a name that could not be read names nothing.
TEST_F(PrintQueues, TheDeviceNamesOfAPrinterComeFromItsProductName) {
  using Names = std::vector<std::string>;
  struct Case {
    std::string productName;
    uint32_t productID;
    Names want;
  } cases[] = {
      {"DP-DS620", 0x8B01, {"DP-DS620"}},
      {"DP-DS820A", 0x9001, {"DP-DS820A"}},
      {"DP QW410/2", 0x9201, {"DP%20QW410%2F2"}},
      {"", 0x9001, {}},
      {"DS-RX1", 5, {"DS-RX1", "DP-DS620"}},
      {"DP-DS620", 5, {"DP-DS620"}},
      {"", 5, {"DP-DS620"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dnp_printQueueDeviceNamesForPrinter(c.productName, c.productID), c.want) << c.productName;
}

TEST_F(PrintQueues, RemovesEachQueueOfTheDeviceWithArgumentLists) {
  tools.install(kListing);
  const fs::path cwd = fs::current_path();
  fs::current_path(tools.dir());  // where a shell would have made the file
  auto removed = dnp_deleteExistingPrinterQueues({"DP-DS620", "DP-DS820"});
  EXPECT_EQ(removed, (std::vector<std::string>{"DS620", "DS620_2", "Spaced", "q;touch${IFS}pwned", "DS820"}));
  EXPECT_EQ(tools.calls(),
            "lpstat LC_ALL=C\n[-v]\n"
            "lpadmin LC_ALL=C\n[-x]\n[DS620]\n"
            "lpadmin LC_ALL=C\n[-x]\n[DS620_2]\n"
            "lpadmin LC_ALL=C\n[-x]\n[Spaced]\n"
            "lpadmin LC_ALL=C\n[-x]\n[q;touch${IFS}pwned]\n"
            "lpadmin LC_ALL=C\n[-x]\n[DS820]\n");
  EXPECT_FALSE(fs::exists(tools.dir() / "pwned"));
  fs::current_path(cwd);
}

TEST_F(PrintQueues, MissingToolsOrAnEmptyListingRemoveNothing) {
  tools.setPathOnly();  // no print service at all
  EXPECT_TRUE(dnp_deleteExistingPrinterQueues({"DP-DS620"}).empty());
  tools.install("");
  EXPECT_TRUE(dnp_deleteExistingPrinterQueues({"DP-DS620"}).empty());
  EXPECT_EQ(tools.calls(), "lpstat LC_ALL=C\n[-v]\n");
  tools.install(kListing);
  tools.clearCalls();
  EXPECT_TRUE(dnp_deleteExistingPrinterQueues({}).empty());  // a printer whose name could not be read
  EXPECT_EQ(tools.calls(), "");
}
