/*
 * Works out the name, path and text of a systemd user unit, and sends systemctl calls through one
 * replaceable runner. The text starts from the resource templatePath finds; unitFromTemplate then
 * puts in the quoted program and assignments such as those programEnvironment collects. The runner
 * is the only state kept between calls, under a mutex. Nothing here writes the unit to disk.
 */
#include "app/ZELO_LaunchAgent.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "core/WENDRO_Resources.h"

namespace fs = std::filesystem;

namespace ZELO_LaunchAgent {

namespace {
std::mutex gMutex;
ToolRunner gRunner;
}  // namespace

void setToolRunner(ToolRunner runner) {
  std::lock_guard g(gMutex);
  gRunner = std::move(runner);
}

std::optional<WENDRO_shell::CommandResult> runTool(const std::vector<std::string>& args, bool discardErrors) {
  ToolRunner r;
  {
    // The runner is copied under the lock and called outside it, so a slow call holds up no
    // setToolRunner and a runner may call back into these functions without deadlock.
    std::lock_guard g(gMutex);
    r = gRunner;
  }
  if (r) return r("systemctl", args);
  return WENDRO_shell::runCommand("systemctl", args, {}, discardErrors);
}

std::string agentName(const std::string& bundleIdentifier) {
  std::string lower = bundleIdentifier;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower + ".service";
}

std::string agentFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // An empty XDG_CONFIG_HOME counts as unset: with HOME=/home/u the folder is then
  // /home/u/.config/systemd/user.
  fs::path base = config && *config ? fs::path(config) : fs::path(home ? home : "") / ".config";
  return (base / "systemd" / "user").string();
}

std::string agentPath(const std::string& bundleIdentifier) {
  return (fs::path(agentFolder()) / agentName(bundleIdentifier)).string();
}

std::optional<std::string> templatePath(const std::string& bundleIdentifier) {
  std::string name = agentName(bundleIdentifier);
  // Cuts the 8 characters of ".service", since the extension is passed separately.
  if (auto own = WENDRO_Resources::pathForResource(name.substr(0, name.size() - 8), "service")) return own;
  return WENDRO_Resources::pathForResource("template.agent", "service");
}

std::string systemdQuote(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') out += '\\';
    // Percent and dollar are escaped by doubling, backslash and quote by a backslash: a$b% becomes
    // "a$$b%%".
    if (c == '%') out += '%';  // specifiers
    if (c == '$') out += '$';  // variables
    out += c;
  }
  return out + "\"";
}

std::string systemdEnvironmentQuote(const std::string& assignment) {
  std::string out = "\"";
  for (char c : assignment) {
    // A raw line end would end the unit's line in the middle of the assignment.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';  // specifiers; variables are not expanded here
    out += c;
  }
  return out + "\"";
}

std::vector<std::string> programEnvironment() {
  std::vector<std::string> out;
  for (const char* name : {"ZELO_USB_EMULATE", "ZELO_USB_EMULATE_OUT", "ZELO_RESOURCES_DIR", "ZELO_VARNIX",
                           "PIXAVON_DATA_DIR", "QT_QPA_PLATFORM"})
    if (const char* v = std::getenv(name)) out.push_back(std::string(name) + "=" + v);
  return out;
}

std::string unitFromTemplate(const std::string& templateText, const std::string& program,
                             const std::vector<std::string>& environment) {
  std::istringstream in(templateText);
  std::ostringstream out;
  std::string line;
  bool set = false;
  while (std::getline(in, line)) {
    if (line.rfind("ExecStart=", 0) == 0) {
      // Only the first ExecStart= line is replaced; later ones are dropped, so the unit starts one
      // command. The Environment= lines follow it directly and so land in the same section.
      if (set) continue;
      line = "ExecStart=" + systemdQuote(program) + " -fromlaunchagent";
      for (const auto& e : environment) line += "\nEnvironment=" + systemdEnvironmentQuote(e);
      set = true;
    }
    out << line << "\n";
  }
  return out.str();
}

bool userSystemdAvailable() {
  // Without one, systemctl says "Failed to connect to bus": the caller says what that means.
  auto r = runTool({"--user", "show-environment"}, true);
  return r && r->exitStatus == 0;
}

}  // namespace ZELO_LaunchAgent
