// The program as an installation has it: `cmake --install` into a DESTDIR, run from there with no build
// or source tree in sight (resources, conversion service and framework data all from the installed
// tree), and the Debian package made from the same rules.
#include <cctype>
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

const std::string kPrivate = "/usr/" ZELO_PRIVATE_DIR;

bool onPath(const char* tool) {
  std::istringstream path(getenv("PATH") ? getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');)
    if (!dir.empty() && ::access((fs::path(dir) / tool).c_str(), X_OK) == 0) return true;
  return false;
}

}  // namespace

TEST_F(EndToEnd, AnInstalledTreePrintsWithNoBuildTreeInSight) {
  fs::path root = home / "root", said = home / "tool.txt";
  ASSERT_EQ(runProgram({"cmake", "--install", ZELO_BUILD_DIR, "--prefix", "/usr", "--strip"}, said,
                {{"DESTDIR", root.string()}}),
            0)
      << readFile(said);
  binary = (root / "usr/bin/zelo-halden").string();
  samplejob = (root / "usr/bin/zelo-samplejob").string();
  for (const std::string& exe : std::vector<std::string>{"/usr/bin/zelo-halden", "/usr/bin/zelo-samplejob", kPrivate + "/varnix",
                                kPrivate + "/libPixavon.so"}) {
    ASSERT_EQ(runProgram({"readelf", "-d", (root.string() + exe)}, said), 0) << exe;
    EXPECT_EQ(readFile(said).find(ZELO_BUILD_DIR), std::string::npos) << exe << "\n" << readFile(said);
  }

  // A DNP page, and a CP-D80DW page converted by the installed service with the installed data; the jobs
  // are written by the installed tool.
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

// The package holds exactly what an install gives, laid out as Debian has it, depends on the packages of
// the linked libraries, and is what a Debian user or a distribution asks of a package: lintian finds
// nothing to warn about. One test, as making the package is most of its time.
TEST_F(EndToEnd, ThePackageHoldsTheInstalledTreeDependsOnTheLinkedLibrariesAndIsLintianClean) {
  if (!onPath("dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed: no package is made";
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
  for (const std::string& f : std::vector<std::string>
       {"/usr/bin/zelo-halden", "/usr/bin/zelo-samplejob", "/usr/share/man/man1/zelo-halden.1.gz",
        "/usr/share/man/man1/zelo-samplejob.1.gz", kPrivate + "/varnix", kPrivate + "/libPixavon.so",
        kPrivate + "/Pixavon/CP80D_01.csv", "/usr/share/zelo-halden/defaults.plist",
        "/usr/share/zelo-halden/template.agent.service", "/usr/share/applications/zelo-halden.desktop",
        "/usr/share/metainfo/com.corvane.ZeloHalden.metainfo.xml",
        "/usr/lib/udev/rules.d/70-zelo-halden.rules", "/usr/share/doc/zelo-halden/copyright",
        "/usr/share/doc/zelo-halden/changelog.gz"})
    EXPECT_TRUE(packaged.count(f)) << f;
  // On PATH only the programs a user runs; no header, and no library where the linker looks for the
  // system's, so that the package needs no ldconfig.
  for (const auto& f : packaged) {
    const fs::path p(f);
    if (p.parent_path() == "/usr/bin") EXPECT_TRUE(f == "/usr/bin/zelo-halden" || f == "/usr/bin/zelo-samplejob") << f;
    EXPECT_NE(f.rfind("/usr/include/", 0), 0u) << f;
    if (f.find(".so") != std::string::npos) EXPECT_EQ(p.parent_path(), kPrivate) << f;
  }
  fs::path control = home / "control";
  ASSERT_EQ(runProgram({"dpkg-deb", "-e", deb.string(), control.string()}, said), 0) << readFile(said);
  for (const char* script : {"preinst", "postinst", "prerm", "postrm", "triggers"})
    EXPECT_FALSE(fs::exists(control / script)) << script << ":\n" << readFile(control / script);
  // The changelog's newest entry is this version's.
  ASSERT_EQ(runProgram({"dpkg-deb", "-f", deb.string(), "Version"}, said), 0);
  std::string version = readFile(said);
  version.erase(version.find_last_not_of("\n") + 1);
  ASSERT_EQ(runProgram({"gzip", "-dc", (unpacked / "usr/share/doc/zelo-halden/changelog.gz").string()}, said), 0);
  const std::string changelog = readFile(said);
  EXPECT_EQ(changelog.substr(0, changelog.find('\n')).rfind("zelo-halden (" + version + ") ", 0), 0u) << changelog;
  ASSERT_EQ(runProgram({"dpkg-deb", "-f", deb.string(), "Depends"}, said), 0);
  std::string depends = readFile(said);
  for (const char* d : {"libc6", "libqt6widgets6", "libqt6dbus6", "libvips42", "liblcms2-2", "libusb-1.0-0", "libssl3"})
    EXPECT_NE(depends.find(d), std::string::npos) << d << " in " << depends;

  if (!onPath("lintian"))
    GTEST_SKIP() << "lintian is not installed (Debian package lintian): the package's contents were checked, "
                    "lintian's findings not";
  const int status = runProgram({"lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", deb.string()}, said);
  std::istringstream report(readFile(said));
  std::string findings;
  for (std::string line; std::getline(report, line);)
    if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) findings += line + "\n";
  EXPECT_EQ(findings, "");
  EXPECT_EQ(status, 0) << readFile(said);
}

namespace {

// Every (vendor, product) the registered drivers claim, as "VVVV:PPPP" in upper-case hexadecimal.
std::set<std::string> claimedModels() {
  std::set<std::string> claimed;
  for (const auto& devices : {WENDRO_USBPrinterDNP::supportedDevices(), WENDRO_USBPrinterMitsu1::supportedDevices(),
                              WENDRO_USBPrinterMitsu90::supportedDevices()})
    for (const auto& [vendor, products] : devices)
      for (auto product : products) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%04X:%04X", static_cast<unsigned>(vendor), static_cast<unsigned>(product));
        claimed.insert(hex);
      }
  return claimed;
}

}  // namespace

TEST(Packaging, TheUdevRuleCoversEveryVendorTheDriversClaim) {
  std::set<std::string> claimed;
  for (const auto& model : claimedModels()) {
    std::string vendor = model.substr(0, 4);
    for (auto& c : vendor) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    claimed.insert(vendor);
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

// The AppStream metadata announces exactly the models the drivers claim, so that a plugged-in printer
// leads to this package.
TEST(Packaging, TheAppStreamMetadataAnnouncesEveryModelTheDriversClaim) {
  std::ifstream in(std::string(ZELO_SOURCE_DIR) + "/packaging/com.corvane.ZeloHalden.metainfo.xml");
  std::set<std::string> announced;
  const std::string open = "<modalias>usb:v", close = "d*</modalias>";
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(open);
    if (at == std::string::npos) continue;
    const std::string alias = line.substr(at + open.size());  // VVVVpPPPPd*</modalias>
    ASSERT_EQ(alias.size(), 9 + close.size()) << line;
    ASSERT_EQ(alias[4], 'p') << line;
    ASSERT_EQ(alias.substr(9), close) << line;
    announced.insert(alias.substr(0, 4) + ":" + alias.substr(5, 4));
  }
  EXPECT_EQ(announced, claimedModels());
}
