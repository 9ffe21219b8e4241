#pragma once
// What the DNP driver reaches outside itself, stood in for: the print service's tools first on PATH,
// and an alert presenter that notes what the operator would have been shown.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "dnp/DnpAlerts.h"
#include "platform/dispatch/Dispatch.h"

// lpstat prints the listing given; both tools write each call down: the tool and its locale, then
// each argument in brackets, one a line.
class StandInPrintTools {
 public:
  StandInPrintTools() {
    char tmpl[] = "/tmp/zelo-tools-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::filesystem::create_directory(dir_ / "bin");
    savedPath_ = getenv("PATH") ? getenv("PATH") : "";
    setPathFirst();
  }
  ~StandInPrintTools() {
    setenv("PATH", savedPath_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  StandInPrintTools(const StandInPrintTools&) = delete;
  StandInPrintTools& operator=(const StandInPrintTools&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  void setPathFirst() { setenv("PATH", ((dir_ / "bin").string() + ":" + savedPath_).c_str(), 1); }
  void setPathOnly() { setenv("PATH", (dir_ / "bin").c_str(), 1); }

  void install(const std::string& listing) {
    std::ofstream(dir_ / "listing") << listing;
    const std::string log = "'" + (dir_ / "calls").string() + "'";
    const std::string record = "for a; do echo \"[$a]\" >> " + log + "; done\n";
    tool("lpstat", "echo \"lpstat LC_ALL=$LC_ALL\" >> " + log + "\n" + record + "/bin/cat '" +
                       (dir_ / "listing").string() + "'\n");
    tool("lpadmin", "echo \"lpadmin LC_ALL=$LC_ALL\" >> " + log + "\n" + record + "exit 1\n");
  }
  void setListing(const std::string& listing) { std::ofstream(dir_ / "listing", std::ios::trunc) << listing; }

  std::string calls() const {
    std::ifstream in(dir_ / "calls");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void clearCalls() { std::filesystem::remove(dir_ / "calls"); }

 private:
  void tool(const std::string& name, const std::string& body) {
    std::filesystem::path p = dir_ / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    chmod(p.c_str(), 0755);
  }

  std::filesystem::path dir_;
  std::string savedPath_;
};

struct AlertRecorder : WENDRO_DNPAlertPresenter {
  std::vector<WENDRO_DNPAlert> shown;
  std::vector<bool> onMainQueue;
  std::int64_t runModal(const WENDRO_DNPAlert& alert) override {
    shown.push_back(alert);
    onMainQueue.push_back(dispatch::Queue::main()->isCurrent());
    return kDnpAlertFirstButtonReturn;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> t;
    for (const auto& a : shown) t.push_back(a.messageText);
    return t;
  }
};
