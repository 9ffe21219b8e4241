#pragma once
// Facts about the computer and the running program, the system banner that heads every log, the
// command runner for operating-system tools, and byte-count conversions.
//
// On Linux the memory statistics come from /proc/meminfo and /proc/vmstat, the hardware facts that the
// platform's system control tool reports under its own key names ("hw.model", "hw.physicalcpu", ...)
// from /proc and sysfs, and the operating system's name from /etc/os-release.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Url.h"
#include "platform/plist/Value.h"

// Shifts value left by shift; the all-ones value when the shift is 64 or more or the result does not fit.
uint64_t bitshiftValueHigherBy(uint64_t value, uint64_t shift);
uint64_t bytesFromKB(uint64_t count);
uint64_t bytesFromMB(uint64_t count);
uint64_t bytesFromGB(uint64_t count);
uint64_t bytesFromTB(uint64_t count);

namespace WENDRO_shell {
struct CommandResult {
  std::string output;   // the standard output, whole
  int exitStatus = -1;  // -1 when the child did not exit by itself
};
// Runs the program with the argument list (no shell); a name without "/" is looked up on PATH.
// Entries "NAME=value" of environment replace the inherited variables of that name. Nothing when it
// cannot be started. Waits for this child alone, as below. With discardErrors its standard error
// goes nowhere (a probe whose failure is expected), else to this process's.
std::optional<CommandResult> runCommand(const std::string& program, const std::vector<std::string>& arguments,
                                        const std::vector<std::string>& environment = {}, bool discardErrors = false);
// Runs the program with the argument list (no shell) and returns its standard output, or nothing when
// it cannot be started or printed nothing. Waits for this child alone; the signal disposition of
// SIGCHLD is left as it is, so that other code waiting for its own children is not disturbed.
std::optional<std::string> outputWhenRunAsShellCommand(const std::string& program,
                                                       const std::vector<std::string>& arguments = {});
}  // namespace WENDRO_shell

class WENDRO_SystemInfo {
 public:
  WENDRO_SystemInfo() = default;

  // The memory statistics: "pageSize" and the byte counts physical, free, wired, active, inactive,
  // compressed, decompressed, swapins and swapouts; nothing when /proc/meminfo cannot be read.
  static std::optional<zelo::Value> memoryStats();
  // sysctlValuesForKeys of "hw.model", "hw.machine", "machdep.cpu.brand_string", "hw.physicalcpu",
  // "hw.logicalcpu", "hw.activecpu", "kern.osrevision", "kern.version", "kern.boottime", "kern.clockrate".
  static zelo::Value hardwareInfo();
  // Key to value text. The keys above are answered from /proc and sysfs; other keys (the kernel's own,
  // "kernel.osrelease") go to /usr/sbin/sysctl. No keys asks for all values.
  static zelo::Value sysctlValuesForKeys(const std::vector<std::string>& keys);

  // The snapshots, filled on first use; a failed filling is tried again on the next use.
  const std::optional<zelo::Value>& stats();
  const zelo::Value& statsHW();

  std::optional<std::string> uptime() const;
  std::optional<std::string> hardwareModel();
  std::string hardwareArch();
  std::optional<std::string> hardwareCPU();
  static std::string byteOrder();
  int64_t cpuCountPhysical();
  int64_t cpuCountLogical();
  int64_t cpuCountActive();
  std::optional<std::string> physical() { return fmvfs("physical"); }
  std::optional<std::string> free() { return fmvfs("free"); }
  std::optional<std::string> wired() { return fmvfs("wired"); }
  std::optional<std::string> active() { return fmvfs("active"); }
  std::optional<std::string> inactive() { return fmvfs("inactive"); }
  std::optional<std::string> compressed() { return fmvfs("compressed"); }
  std::optional<std::string> decompressed() { return fmvfs("decompressed"); }
  std::optional<std::string> swapins() { return fmvfs("swapins"); }
  std::optional<std::string> swapouts() { return fmvfs("swapouts"); }
  uint64_t pageSize();
  static uint32_t compiledBits() { return 64; }
  // The figure of stats() under the name, formatted by displayFormatMemory.
  std::optional<std::string> fmvfs(const std::string& name);

  // Decimal gigabytes with two fraction digits ("17.18 GB"); zero as the platform writes it ("Zero KB").
  static std::string displayFormatMemory(uint64_t bytes);

  // The parts that read text, apart so that they can be checked against known outputs.
  // "key=value" lines; the first "=" divides; blanks around it (Linux's "key = value") are dropped.
  static zelo::Value parseSysctlOutput(const std::string& output);
  // The uptime tool's output without the clock time and the word "up".
  static std::string uptimeFromOutput(const std::string& output);
  static std::optional<zelo::Value> memoryStatsFrom(const std::string& meminfo, const std::string& vmstat,
                                                    uint64_t pageSize);
  // "model name" (or an ARM "Hardware"/"Model" line) and the count of distinct physical cores.
  static std::optional<std::string> cpuBrandFrom(const std::string& cpuinfo);
  static int64_t physicalCoresFrom(const std::string& cpuinfo);
  // Every "(R)" and "(TM)" removed.
  static std::string brandWithoutMarks(std::string brand);

 private:
  std::optional<zelo::Value> statsMem_;
  std::optional<zelo::Value> statsHW_;
  std::optional<std::string> hw(const char* key);
  int64_t hwInt(const char* key);
};

namespace WENDRO_NSBundle {
// What the platform keeps in a bundle's information dictionary.
struct BundleInfo {
  std::string name;
  std::string shortVersion;  // "CFBundleShortVersionString"
  std::string toolchain;     // "DTXcode": the compiler that built the program
  std::string sdkName;       // "DTSDKName": the C library it was built against
  std::string bundleVersion;  // "CFBundleVersion": the build, the source's commit when it was configured
};
// The running program's; its name is the executable's until the application sets its own.
BundleInfo& mainBundle();
// "%@ %@%s- v%@ (xc-%@ sdk-%@)": name, label (empty when none), a blank after a label, version, toolchain, SDK.
std::string longDescriptionWithLabel(const BundleInfo& bundle, const std::optional<std::string>& label);
std::string longDescription(const BundleInfo& bundle);
}  // namespace WENDRO_NSBundle

namespace WENDRO_NSProcessInfo {
WENDRO_SystemInfo systemInfo();
// The banner: a boxed block of 17 lines, each beginning with four blanks, between line feeds.
std::string currentSystemInfo();
void logCurrentSystemInfo();
// The operating system's name and version from os-release, with the kernel release:
// "Debian GNU/Linux", "12 (bookworm) (Linux 6.1.0-18-amd64)".
std::string operatingSystemName();
std::string operatingSystemVersionString();
std::optional<std::string> pathExecutable();
std::optional<zelo::Url> urlExecutable();
}  // namespace WENDRO_NSProcessInfo
