#include "support/WENDRO_SystemInfo.h"

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

#include "platform/base/Format.h"
#include "support/Logger.h"

extern char** environ;

using zelo::Format;
using zelo::Value;

uint64_t bitshiftValueHigherBy(uint64_t value, uint64_t shift) {
  if (shift >= 64) return UINT64_MAX;
  if (shift > 0 && value > (UINT64_MAX >> shift)) return UINT64_MAX;
  return value << shift;
}
uint64_t bytesFromKB(uint64_t count) { return bitshiftValueHigherBy(count, 10); }
uint64_t bytesFromMB(uint64_t count) { return bitshiftValueHigherBy(count, 20); }
uint64_t bytesFromGB(uint64_t count) { return bitshiftValueHigherBy(count, 30); }
uint64_t bytesFromTB(uint64_t count) { return bitshiftValueHigherBy(count, 40); }

namespace {

std::optional<std::string> readText(const std::string& path, size_t limit = 1 << 20) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::string s(limit, '\0');
  f.read(s.data(), static_cast<std::streamsize>(limit));
  s.resize(static_cast<size_t>(f.gcount()));
  return s;
}

std::string trim(std::string s, const char* chars = " \t\n\r") {
  size_t a = s.find_first_not_of(chars);
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(chars);
  return s.substr(a, b - a + 1);
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string l;
  while (std::getline(ss, l, '\n')) out.push_back(l);
  return out;
}

// "Key:   value" lines of /proc files.
std::map<std::string, std::string> colonFields(const std::string& text) {
  std::map<std::string, std::string> m;
  for (const auto& l : lines(text)) {
    size_t c = l.find(':');
    if (c == std::string::npos) continue;
    m.emplace(trim(l.substr(0, c)), trim(l.substr(c + 1)));
  }
  return m;
}

std::string machine() {
  utsname u{};
  return uname(&u) == 0 ? u.machine : "";
}
std::string kernelRelease() {
  utsname u{};
  return uname(&u) == 0 ? u.release : "";
}

// The facts the platform's system control tool reports, from their Linux sources.
std::optional<std::string> linuxValueFor(const std::string& key) {
  if (key == "hw.model") {
    for (const char* p : {"/sys/class/dmi/id/product_name", "/proc/device-tree/model"})
      if (auto t = readText(p, 4096)) {
        std::string v = trim(std::string(t->c_str()));  // the device tree ends its text with a zero
        if (!v.empty()) return v;
      }
    return std::nullopt;
  }
  if (key == "hw.machine") return machine();
  if (key == "machdep.cpu.brand_string") {
    auto t = readText("/proc/cpuinfo");
    return t ? WENDRO_SystemInfo::cpuBrandFrom(*t) : std::nullopt;
  }
  if (key == "hw.physicalcpu") {
    auto t = readText("/proc/cpuinfo");
    int64_t n = t ? WENDRO_SystemInfo::physicalCoresFrom(*t) : 0;
    return std::to_string(n > 0 ? n : sysconf(_SC_NPROCESSORS_CONF));
  }
  if (key == "hw.logicalcpu") return std::to_string(sysconf(_SC_NPROCESSORS_CONF));
  if (key == "hw.activecpu") return std::to_string(sysconf(_SC_NPROCESSORS_ONLN));
  if (key == "kern.osrevision") {
    auto t = readText("/proc/sys/kernel/version", 4096);
    return t ? std::optional(trim(*t)) : std::nullopt;
  }
  if (key == "kern.version") {
    auto t = readText("/proc/version", 4096);
    return t ? std::optional(trim(*t)) : std::nullopt;
  }
  if (key == "kern.boottime") {
    auto t = readText("/proc/stat");
    if (!t) return std::nullopt;
    for (const auto& l : lines(*t))
      if (l.rfind("btime ", 0) == 0) {
        time_t sec = static_cast<time_t>(strtoll(l.c_str() + 6, nullptr, 10));
        tm local{};
        char when[64] = "";
        if (localtime_r(&sec, &local)) strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &local);
        return Format("{ sec = %lld, usec = 0 } %s", static_cast<long long>(sec), when);
      }
    return std::nullopt;
  }
  if (key == "kern.clockrate") {
    long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0) return std::nullopt;
    return Format("{ hz = %ld, tick = %ld, tickadj = 0, profhz = %ld, stathz = %ld }", hz, 1000000 / hz, hz, hz);
  }
  return std::nullopt;
}

const std::vector<std::string>& hardwareKeys() {
  static const std::vector<std::string> k = {"hw.model",         "hw.machine",    "machdep.cpu.brand_string",
                                             "hw.physicalcpu",   "hw.logicalcpu", "hw.activecpu",
                                             "kern.osrevision",  "kern.version",  "kern.boottime",
                                             "kern.clockrate"};
  return k;
}

std::map<std::string, std::string> osRelease() {
  std::map<std::string, std::string> m;
  auto t = readText("/etc/os-release", 65536);
  if (!t) t = readText("/usr/lib/os-release", 65536);
  if (!t) return m;
  for (const auto& l : lines(*t)) {
    size_t eq = l.find('=');
    if (eq == std::string::npos || l[0] == '#') continue;
    std::string v = trim(l.substr(eq + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    m[trim(l.substr(0, eq))] = v;
  }
  return m;
}

}  // namespace

// ---- the command runner ----

namespace WENDRO_shell {

std::optional<CommandResult> runCommand(const std::string& program, const std::vector<std::string>& arguments,
                                        const std::vector<std::string>& environment, bool discardErrors) {
  if (program.empty()) return std::nullopt;
  // The inherited environment, less the variables that environment sets.
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    bool replaced = std::any_of(environment.begin(), environment.end(),
                                [&](const std::string& mine) { return nameOf(mine) == nameOf(*e); });
    if (!replaced) env.emplace_back(*e);
  }
  env.insert(env.end(), environment.begin(), environment.end());

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (discardErrors) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::nullopt;
  }

  CommandResult result;
  char buf[256];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) result.output.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  close(fds[0]);
  // Only this child is reaped; an ECHILD (someone set SIGCHLD to be ignored) is not our failure.
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited == pid && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

std::optional<std::string> outputWhenRunAsShellCommand(const std::string& program,
                                                       const std::vector<std::string>& arguments) {
  static const char* kName = "-[NSString(WENDRO_shell) outputWhenRunAsShellCommand]";
  if (program.empty()) return std::nullopt;
  std::string command = program;
  for (const auto& a : arguments) command += " " + a;

  auto result = runCommand(program, arguments);
  if (!result) {
    Logger::setError(Format("%s failed to run  \"%@\"", kName, command));
    return std::nullopt;
  }
  if (result->output.empty()) {
    Logger::setError(Format("%s failed for command \"%@\"", kName, command));
    return std::nullopt;
  }
  return std::move(result->output);  // read whole before decoding, so that no character is split between chunks
}

}  // namespace WENDRO_shell

// ---- system information ----

Value WENDRO_SystemInfo::parseSysctlOutput(const std::string& output) {
  Value d = Value::dict();
  for (const auto& l : lines(output)) {
    size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(l.substr(0, eq), " \t");
    std::string value = l.substr(eq + 1);
    // Linux's tool writes "key = value"; keep the value's own blanks beyond the one it adds.
    if (eq > 0 && l[eq - 1] == ' ' && !value.empty() && value[0] == ' ') value.erase(0, 1);
    d.set(key, value);
  }
  return d;
}

std::string WENDRO_SystemInfo::uptimeFromOutput(const std::string& output) {
  std::vector<std::string> pieces;
  std::stringstream ss(output);
  std::string p;
  while (ss >> p) pieces.push_back(p);
  std::string s = output;
  if (pieces.size() > 2) {
    s.clear();
    for (size_t i = 2; i < pieces.size(); ++i) s += (i > 2 ? " " : "") + pieces[i];
  }
  return trim(s, "\n");
}

std::optional<Value> WENDRO_SystemInfo::memoryStatsFrom(const std::string& meminfo, const std::string& vmstat,
                                                        uint64_t pageSize) {
  auto m = colonFields(meminfo);
  auto kb = [&](const char* k) -> uint64_t {
    auto it = m.find(k);
    return it == m.end() ? 0 : bytesFromKB(strtoull(it->second.c_str(), nullptr, 10));
  };
  if (!m.count("MemTotal")) return std::nullopt;
  std::map<std::string, uint64_t> vm;
  for (const auto& l : lines(vmstat)) {
    std::stringstream ls(l);
    std::string k;
    uint64_t v = 0;
    if (ls >> k >> v) vm[k] = v;
  }
  if (pageSize == 0) pageSize = 4096;
  Value d = Value::dict();
  d.set("pageSize", Value(static_cast<unsigned long long>(pageSize)));
  auto put = [&](const char* k, uint64_t v) { d.set(k, Value(static_cast<unsigned long long>(v))); };
  put("physical", kb("MemTotal"));
  put("free", kb("MemFree"));
  // Memory the kernel will not page out: unevictable pages and its own stacks, tables and slabs.
  put("wired", kb("Unevictable") + kb("KernelStack") + kb("PageTables") + kb("SUnreclaim"));
  put("active", kb("Active"));
  put("inactive", kb("Inactive"));
  put("compressed", kb("Zswap"));       // what the compressed pool occupies
  put("decompressed", kb("Zswapped"));  // what it holds uncompressed
  put("swapins", vm["pswpin"] * pageSize);
  put("swapouts", vm["pswpout"] * pageSize);
  return d;
}

std::optional<std::string> WENDRO_SystemInfo::cpuBrandFrom(const std::string& cpuinfo) {
  for (const char* k : {"model name", "Model", "Hardware", "cpu model"})
    for (const auto& l : lines(cpuinfo)) {
      size_t c = l.find(':');
      if (c != std::string::npos && trim(l.substr(0, c)) == k) {
        std::string v = trim(l.substr(c + 1));
        if (!v.empty()) return v;
      }
    }
  return std::nullopt;
}

int64_t WENDRO_SystemInfo::physicalCoresFrom(const std::string& cpuinfo) {
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical, core;
  bool any = false;
  auto flush = [&] {
    if (any) cores.emplace(physical, core);
    physical.clear();
    core.clear();
    any = false;
  };
  for (const auto& l : lines(cpuinfo)) {
    if (trim(l).empty()) {
      flush();
      continue;
    }
    size_t c = l.find(':');
    if (c == std::string::npos) continue;
    std::string k = trim(l.substr(0, c));
    if (k == "physical id") physical = trim(l.substr(c + 1)), any = true;
    if (k == "core id") core = trim(l.substr(c + 1)), any = true;
  }
  flush();
  return static_cast<int64_t>(cores.size());
}

std::optional<Value> WENDRO_SystemInfo::memoryStats() {
  auto meminfo = readText("/proc/meminfo");
  if (!meminfo) return std::nullopt;
  long page = sysconf(_SC_PAGESIZE);
  return memoryStatsFrom(*meminfo, readText("/proc/vmstat").value_or(""), page > 0 ? static_cast<uint64_t>(page) : 4096);
}

Value WENDRO_SystemInfo::hardwareInfo() { return sysctlValuesForKeys(hardwareKeys()); }

Value WENDRO_SystemInfo::sysctlValuesForKeys(const std::vector<std::string>& keys) {
  Value d = Value::dict();
  std::vector<std::string> rest;
  const auto& known = hardwareKeys();
  for (const auto& k : keys.empty() ? known : keys) {
    if (std::find(known.begin(), known.end(), k) != known.end()) {
      if (auto v = linuxValueFor(k)) d.set(k, *v);
    } else {
      rest.push_back(k);
    }
  }
  if (!rest.empty() || keys.empty()) {
    std::vector<std::string> args{"-e"};
    if (keys.empty()) args.push_back("-a");
    args.insert(args.end(), rest.begin(), rest.end());
    if (auto out = WENDRO_shell::outputWhenRunAsShellCommand("/usr/sbin/sysctl", args)) {
      Value found = parseSysctlOutput(*out);
      for (const auto& [k, v] : *found.asDict()) d.set(k, v);
    }
  }
  return d;
}

const std::optional<Value>& WENDRO_SystemInfo::stats() {
  if (!statsMem_) statsMem_ = memoryStats();
  return statsMem_;
}

const Value& WENDRO_SystemInfo::statsHW() {
  if (!statsHW_ || statsHW_->size() == 0) statsHW_ = hardwareInfo();
  return *statsHW_;
}

std::optional<std::string> WENDRO_SystemInfo::hw(const char* key) { return statsHW().string(key); }

int64_t WENDRO_SystemInfo::hwInt(const char* key) {
  auto v = hw(key);
  return v ? strtoll(v->c_str(), nullptr, 10) : 0;
}

std::optional<std::string> WENDRO_SystemInfo::uptime() const {
  auto out = WENDRO_shell::outputWhenRunAsShellCommand("/usr/bin/uptime");
  if (!out) return std::nullopt;
  return uptimeFromOutput(*out);
}

std::optional<std::string> WENDRO_SystemInfo::hardwareModel() { return hw("hw.model"); }

std::string WENDRO_SystemInfo::hardwareArch() {
  return hw("hw.machine").value_or("") + Format(" (%u-bit %@)", compiledBits(), byteOrder());
}

std::optional<std::string> WENDRO_SystemInfo::hardwareCPU() {
  auto v = hw("machdep.cpu.brand_string");
  if (!v) return v;
  return brandWithoutMarks(*v);
}

std::string WENDRO_SystemInfo::brandWithoutMarks(std::string brand) {
  for (const char* mark : {"(R)", "(TM)"})
    for (size_t at; (at = brand.find(mark)) != std::string::npos;) brand.erase(at, strlen(mark));
  return brand;
}

std::string WENDRO_SystemInfo::byteOrder() {
  if constexpr (std::endian::native == std::endian::little) return "LittleEndian";
  else if constexpr (std::endian::native == std::endian::big) return "BigEndian";
  else return "Unknown";
}

int64_t WENDRO_SystemInfo::cpuCountPhysical() { return hwInt("hw.physicalcpu"); }
int64_t WENDRO_SystemInfo::cpuCountLogical() { return hwInt("hw.logicalcpu"); }
int64_t WENDRO_SystemInfo::cpuCountActive() { return hwInt("hw.activecpu"); }

uint64_t WENDRO_SystemInfo::pageSize() {
  const auto& s = stats();
  return s ? s->unsignedInteger("pageSize").value_or(0) : 0;
}

std::optional<std::string> WENDRO_SystemInfo::fmvfs(const std::string& name) {
  const auto& s = stats();
  if (!s) return std::nullopt;
  auto v = s->unsignedInteger(name);
  if (!v) return std::nullopt;
  return displayFormatMemory(*v);
}

std::string WENDRO_SystemInfo::displayFormatMemory(uint64_t bytes) {
  if (bytes == 0) return "Zero KB";
  return Format("%.2f GB", static_cast<double>(bytes) / 1e9);
}

// ---- bundle and process ----

namespace WENDRO_NSBundle {

BundleInfo& mainBundle() {
  static BundleInfo b = [] {
    BundleInfo i;
    auto path = WENDRO_NSProcessInfo::pathExecutable();
    i.name = path ? path->substr(path->find_last_of('/') + 1) : "zelo-halden";
#ifdef ZELO_VERSION
    i.shortVersion = ZELO_VERSION;
#else
    i.shortVersion = "0.1";
#endif
#ifdef ZELO_BUILD
    i.bundleVersion = ZELO_BUILD;
#else
    i.bundleVersion = "unknown";
#endif
    i.toolchain = std::string("gcc-") + __VERSION__;
    i.sdkName = std::string("glibc-") + gnu_get_libc_version();
    return i;
  }();
  return b;
}

std::string longDescriptionWithLabel(const BundleInfo& b, const std::optional<std::string>& label) {
  return Format("%@ %@%s- v%@ (xc-%@ sdk-%@)", b.name, label.value_or(""), label ? " " : "", b.shortVersion,
                b.toolchain, b.sdkName);
}

std::string longDescription(const BundleInfo& b) { return longDescriptionWithLabel(b, std::nullopt); }

}  // namespace WENDRO_NSBundle

namespace WENDRO_NSProcessInfo {

WENDRO_SystemInfo systemInfo() { return WENDRO_SystemInfo(); }

std::string operatingSystemName() {
  auto os = osRelease();
  return os.count("NAME") ? os["NAME"] : "Linux";
}

std::string operatingSystemVersionString() {
  auto os = osRelease();
  std::string v = os.count("VERSION") ? os["VERSION"] : os.count("VERSION_ID") ? os["VERSION_ID"] : "";
  std::string kernel = "(Linux " + kernelRelease() + ")";
  return v.empty() ? kernel : v + " " + kernel;
}

std::string currentSystemInfo() {
  WENDRO_SystemInfo info;
  const std::string border = "\n    ====================================================";
  std::string s = border;
  s += Format("\n    | %@", WENDRO_NSBundle::longDescription(WENDRO_NSBundle::mainBundle()));
  s += Format("\n    | %@ %@", operatingSystemName(), operatingSystemVersionString());
  s += Format("\n    | up %@", info.uptime());
  s += Format("\n    | %@ %@", info.hardwareModel(), info.hardwareArch());
  s += Format("\n    | %@", info.hardwareCPU());
  s += Format("\n    |  CPU core count: %@ physical %@ logical (%@ active)", info.cpuCountPhysical(),
              info.cpuCountLogical(), info.cpuCountActive());
  s += Format("\n    | Physical memory: %@", info.physical());
  s += Format("\n    |            free: %@", info.free());
  s += Format("\n    |           wired: %@", info.wired());
  s += Format("\n    |          active: %@", info.active());
  s += Format("\n    |        inactive: %@", info.inactive());
  s += Format("\n    |      compressed: %@", info.compressed());
  s += Format("\n    |    decompressed: %@", info.decompressed());
  s += Format("\n    |         swapins: %@", info.swapins());
  s += Format("\n    |        swapouts: %@", info.swapouts());
  s += border;
  s += "\n";
  return s;
}

void logCurrentSystemInfo() { Logger::setError(currentSystemInfo()); }

std::optional<std::string> pathExecutable() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 1 || n >= 0x800000 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return zelo::Url::fileURLWithPath(buf).path();  // standardized
}

std::optional<zelo::Url> urlExecutable() {
  auto p = pathExecutable();
  if (!p) return std::nullopt;
  return zelo::Url::fileURLWithPath(*p);
}

}  // namespace WENDRO_NSProcessInfo
