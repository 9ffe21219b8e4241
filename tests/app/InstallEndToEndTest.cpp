// The program as an installation has it: `cmake --install` into a DESTDIR, run from there with no build
// or source tree in sight (resources, conversion service and framework data all from the installed
// tree), and the Debian package made from the same rules.
#include <set>

#include "EndToEndFixture.h"
#include "dnp/WENDRO_USBPrinterDNP.h"
#include "mitsubishi/WENDRO_USBPrinterMitsu1.h"
#include "mitsubishi/WENDRO_USBPrinterMitsu90.h"

namespace {

std::set<std::string> filesBelow(const fs::path& root) {
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) out.insert("/" + fs::relative(e.path(), root).string());
  return out;
}

}  // namespace

TEST_F(EndToEnd, AnInstalledTreePrintsWithNoBuildTreeInSight) {
  fs::path root = home / "root", said = home / "tool.txt";
  ASSERT_EQ(runProgram({"cmake", "--install", ZELO_BUILD_DIR, "--prefix", "/usr", "--strip"}, said,
                {{"DESTDIR", root.string()}}),
            0)
      << readFile(said);
  binary = (root / "usr/bin/zelo-halden").string();
  for (const char* exe : {"usr/bin/zelo-halden", "usr/bin/varnix"}) {
    ASSERT_EQ(runProgram({"readelf", "-d", (root / exe).string()}, said), 0);
    EXPECT_EQ(readFile(said).find(ZELO_BUILD_DIR), std::string::npos) << exe << "\n" << readFile(said);
  }

  // A DNP page, and a CP-D80DW page converted by the installed service with the installed data.
  Process p;
  startAndWait(p, "DS620,CP-D80DW");
  sampleJob(jobs(), "dnp");
  sampleJob(jobs(), "mitsubishi", {"--mitsubishi"});
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 2; })) << logText();
  EXPECT_EQ(sheets(), 2u);
  EXPECT_EQ(logText().find("RESOURCES MISSING"), std::string::npos) << logText();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

// The package holds exactly what an install gives, and depends on the packages of the linked libraries.
TEST_F(EndToEnd, ThePackageHoldsTheInstalledTreeAndDependsOnTheLinkedLibraries) {
  fs::path root = home / "root", said = home / "tool.txt", pkg = home / "pkg";
  ASSERT_EQ(runProgram({"cmake", "--install", ZELO_BUILD_DIR, "--prefix", "/usr"}, said, {{"DESTDIR", root.string()}}), 0)
      << readFile(said);
  ASSERT_EQ(runProgram({"cpack", "--config", std::string(ZELO_BUILD_DIR) + "/CPackConfig.cmake", "-B", pkg.string()}, said), 0)
      << readFile(said);
  auto debs = entries(pkg, ".deb");
  ASSERT_EQ(debs.size(), 1u);
  fs::path deb = pkg / debs[0];
  fs::path unpacked = home / "unpacked";
  ASSERT_EQ(runProgram({"dpkg-deb", "-x", deb.string(), unpacked.string()}, said), 0) << readFile(said);
  auto installed = filesBelow(root), packaged = filesBelow(unpacked);
  EXPECT_EQ(packaged, installed);
  for (const char* f : {"/usr/bin/zelo-halden", "/usr/bin/varnix", "/usr/share/zelo-halden/defaults.plist",
                        "/usr/share/zelo-halden/template.agent.service", "/usr/share/applications/zelo-halden.desktop",
                        "/usr/lib/udev/rules.d/70-zelo-halden.rules"})
    EXPECT_TRUE(packaged.count(f)) << f;
  ASSERT_EQ(runProgram({"dpkg-deb", "-f", deb.string(), "Depends"}, said), 0);
  std::string depends = readFile(said);
  for (const char* d : {"libc6", "libqt6widgets6", "libqt6dbus6", "libvips42", "liblcms2-2", "libusb-1.0-0", "libssl3"})
    EXPECT_NE(depends.find(d), std::string::npos) << d << " in " << depends;
}

TEST(Packaging, TheUdevRuleCoversEveryVendorTheDriversClaim) {
  std::set<std::string> claimed;
  for (const auto& devices : {WENDRO_USBPrinterDNP::supportedDevices(), WENDRO_USBPrinterMitsu1::supportedDevices(),
                              WENDRO_USBPrinterMitsu90::supportedDevices()})
    for (const auto& [vendor, products] : devices) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(vendor));
      claimed.insert(hex);
    }
  std::ifstream in(std::string(ZELO_SOURCE_DIR) + "/packaging/70-zelo-halden.rules");
  std::set<std::string> tagged;
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "ATTR{idVendor}==\"";
    if (line.rfind(key, 0) == 0 && line.find("TAG+=\"uaccess\"") != std::string::npos)
      tagged.insert(line.substr(key.size(), 4));
  }
  EXPECT_EQ(tagged, claimed);
}
