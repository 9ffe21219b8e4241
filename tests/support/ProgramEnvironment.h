#pragma once
// The environment the real zelo-halden gets when it runs, in a child, in a home of its own on emulated
// printers: its XDG folders under that home, no windows, no session or system bus. The end-to-end tests
// and the whole-program benchmarks start it so.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelotest {

// As changes (a value, or none to unset), for a child that must not allocate between fork and exec.
inline std::vector<std::pair<std::string, std::optional<std::string>>> emulatedProgramEnvironment(
    const std::filesystem::path& home, const std::string& printers, const std::filesystem::path& sheets) {
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"XDG_STATE_HOME", (home / "state").string()},
          {"XDG_RUNTIME_DIR", (home / "run").string()},
          {"QT_QPA_PLATFORM", "offscreen"},
          {"ZELO_USB_EMULATE", printers},
          {"ZELO_USB_EMULATE_OUT", sheets.string()},
          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
          {"DBUS_SYSTEM_BUS_ADDRESS", std::nullopt}};
}

inline void setEmulatedProgramEnvironment(const std::filesystem::path& home, const std::string& printers,
                                          const std::filesystem::path& sheets) {
  for (const auto& [name, value] : emulatedProgramEnvironment(home, printers, sheets))
    value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
}

}  // namespace zelotest
