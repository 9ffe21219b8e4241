#pragma once
// The environment the real zelo-halden gets when it runs, in a child, in a home of its own on emulated
// printers: its XDG folders under that home, no windows, no session or system bus. The end-to-end tests
// and the whole-program benchmarks start it so.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace zelotest {

inline void setEmulatedProgramEnvironment(const std::filesystem::path& home, const std::string& printers,
                                          const std::filesystem::path& sheets) {
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("ZELO_USB_EMULATE", printers.c_str(), 1);
  setenv("ZELO_USB_EMULATE_OUT", sheets.c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace zelotest
