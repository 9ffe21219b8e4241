#pragma once
// The whole-program benchmarks' print server: a temporary home with its XDG folders and a Halden
// folder set in the settings, and zelo-halden started in it offscreen on emulated printers, its
// standard error in "stderr.txt" and its sheets in "sheets".
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ProgramEnvironment.h"

namespace bench {

// The entries of a folder, hidden ones aside, with that extension (any, when empty).
inline size_t count(const std::filesystem::path& folder, const std::string& ext = "") {
  size_t n = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().filename().string()[0] != '.' && (ext.empty() || e.path().extension() == ext)) ++n;
  return n;
}

// A field of /proc/PID/status in its unit (kB for the sizes), -1 when absent.
inline long statusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

struct ProgramHome {
  std::filesystem::path home, halden, sheets;

  // extraSettings: more keys and values of the settings property list, as XML.
  explicit ProgramHome(const char* prefix, const std::string& extraSettings = {}) {
    std::string t = std::string("/tmp/") + prefix + "-XXXXXX";
    home = mkdtemp(t.data());
    halden = home / "Halden";
    sheets = home / "sheets";
    for (auto& d : {halden, sheets, home / "config/zelo-halden", home / "state", home / "run"})
      std::filesystem::create_directories(d);
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    std::ofstream(home / "config/zelo-halden/settings.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>prefUrlZeloHaldenFolder</key>"
           "<string>" << halden.string() << "</string><key>launchWithoutRelaunch</key><true/>" << extraSettings
        << "</dict></plist>\n";
  }

  // Forks and runs program with the printers of ZELO_USB_EMULATE, and env added to its environment;
  // the child's process id.
  pid_t start(const std::string& program, const std::string& printers,
              const std::vector<std::pair<std::string, std::string>>& env = {}) const {
    pid_t pid = fork();
    if (pid != 0) return pid;
    zelotest::setEmulatedProgramEnvironment(home, printers, sheets);
    for (auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    FILE* f = freopen((home / "stderr.txt").c_str(), "w", stderr);
    (void)f;
    execl(program.c_str(), program.c_str(), nullptr);
    _exit(127);
  }
};

}  // namespace bench
