#pragma once
// The real zelo-halden as a user runs it: offscreen, with a temporary home (XDG folders, Halden folder),
// emulated DNP and Mitsubishi printers and their sheets in a folder (Mitsubishi pages converted by the
// real service in the program's own folder). Tests drop jobs into "Jobs To Be Printed---NEW" and look where a
// user would: the sheets, the three job folders, the log, the exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <locale.h>
#include <string.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ZELO_HotFolderPath.h"
#include "emulators/dnp/DnpPrinter.h"
#include "platform/archive/KeyedArchive.h"
#include "platform/settings/Settings.h"
#include "tests/support/ProgramEnvironment.h"
#include "tests/support/WallClockWait.h"

namespace fs = std::filesystem;


inline std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> entries(const fs::path& folder, const std::string& ext = "") {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder, ec)) {
    auto name = e.path().filename().string();
    if (name[0] == '.') continue;
    if (ext.empty() || e.path().extension() == ext) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Real time, bounded by a minute and a half unless the caller says otherwise.
inline bool eventually(const std::function<bool()>& pred, double seconds = 90) { return waitUntil(pred, seconds); }

extern char** environ;

// Runs a program with its arguments as a list (extra environment on top of this one's); its standard
// output and error go to `output`. Answers the exit status, -1 when it could not be started.
inline int runProgram(std::vector<std::string> argv, const fs::path& output, std::map<std::string, std::string> extra = {}) {
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!extra.count(kv.substr(0, kv.find('=')))) envText.push_back(kv);
  }
  for (auto& [k, v] : extra) envText.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Process {
  pid_t pid = -1;
  int status = -1;
  bool running() {
    if (pid < 0) return false;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      pid = -1;
      return false;
    }
    return true;
  }
  // The exit status, or -1 when it did not end in time.
  int wait(double seconds = 60) {
    if (!eventually([&] { return !running(); }, seconds)) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void signal(int sig) {
    if (pid > 0) kill(pid, sig);
  }
};

struct EndToEnd : ::testing::Test {
  fs::path home, halden, out, log, fakeBin;
  // The program started, and what its environment holds beyond the fixture's own (none: unset).
  std::string binary = ZELO_HALDEN_BINARY;
  std::string samplejob = ZELO_SAMPLEJOB_BINARY;  // the tool that writes the jobs
  std::vector<std::string> launcher;  // a program that runs it (nsenter ...), found on the PATH
  std::map<std::string, std::optional<std::string>> env;

  void SetUp() override {
    char t[] = "/tmp/zelo-e2e-XXXXXX";
    home = mkdtemp(t);
    halden = home / "Halden";
    out = home / "sheets";
    fakeBin = home / "bin";
    for (auto& d : {halden, home / "config/zelo-halden", home / "state", home / "run", fakeBin}) fs::create_directories(d);
    fs::permissions(home / "run", fs::perms::owner_all);
    std::ofstream(home / "config/zelo-halden/settings.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>prefUrlZeloHaldenFolder</key><string>" << halden.string() << "</string></dict></plist>\n";
    // No user service manager here unless a test puts one on the PATH.
    fakeSystemctl("exit 1");
  }
  void TearDown() override {
    // By process identifier: the tests' Process objects are gone by now.
    for (pid_t pid : started) {
      if (pid <= 0) continue;  // a fork that failed
      if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      // What it started outlives it (its log capture by design) and may still write into the home.
      kill(-pid, SIGKILL);
    }
    if (HasFailure()) {
      std::cerr << "left for inspection: " << home << "\n";
      return;
    }
    // Ends once the last of them is gone: a killed process may take a moment to let go of its files.
    std::error_code ec;
    EXPECT_TRUE(waitUntil([&] {
      ec.clear();
      fs::remove_all(home, ec);
      return !ec;
    }, 30)) << home << ": " << ec.message();
  }

  void fakeSystemctl(const std::string& body) {
    std::ofstream(fakeBin / "systemctl") << "#!/bin/sh\necho \"$@\" >> \"" << (home / "systemctl.calls").string()
                                         << "\"\n" << body << "\n";
    fs::permissions(fakeBin / "systemctl", fs::perms::owner_all);
  }

  fs::path jobs() const { return halden / "Jobs To Be Printed---NEW"; }
  fs::path printed() const { return halden / "Jobs Printed---NEW"; }
  fs::path failed() const { return halden / "Jobs Failed---NEW"; }
  // Everything the program wrote to its standard error stream (the log file has it from its opening on).
  std::string logText() const { return readFile(home / "stderr.txt"); }
  size_t sheets() const { return entries(out, ".png").size(); }

  // An emulated DNP printer writes a sheet out once it is printed: here each prints at once (unless the
  // list gives it a speed), so that its sheet is there by the time its job is filed.
  static std::string printingAtOnce(const std::string& printers) {
    std::string list;
    std::stringstream in(printers);
    for (std::string entry; std::getline(in, entry, ',');) {
      std::string name = entry.substr(0, entry.find(':'));
      name.erase(0, name.find_first_not_of(' '));
      name.erase(name.find_last_not_of(' ') + 1);
      if (emu::dnpModelInfo(name) && entry.find("seconds-per-print=") == std::string::npos) entry += ":seconds-per-print=0";
      list += (list.empty() ? "" : ",") + entry;
    }
    return list;
  }

  // In a child: the environment the program gets, with `env` over it.
  void setChildEnvironment(const std::string& printers) {
    zelotest::setEmulatedProgramEnvironment(home, printingAtOnce(printers), out);
    setenv("PATH", (fakeBin.string() + ":" + getenv("PATH")).c_str(), 1);
    for (auto& [k, v] : env) v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
  }

  // The child's whole environment, made before the fork: the child of a process with threads (the USB
  // test bed's among them) may not allocate nor set a variable before exec, or it can wait for good on
  // a lock another thread held at the fork.
  std::map<std::string, std::string> childEnvironment(const std::string& printers) const {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      size_t eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    auto apply = [&](const std::string& name, const std::optional<std::string>& value) {
      if (value) vars[name] = *value;
      else vars.erase(name);
    };
    for (const auto& [name, value] : zelotest::emulatedProgramEnvironment(home, printingAtOnce(printers), out))
      apply(name, value);
    apply("PATH", fakeBin.string() + ":" + vars["PATH"]);
    for (const auto& [name, value] : env) apply(name, value);
    return vars;
  }
  // Where execvp would find the program on that PATH.
  static std::string findOnPath(const std::string& program, const std::string& path) {
    if (program.find('/') != std::string::npos) return program;
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
      std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return program;
  }

  std::vector<pid_t> started;
  Process start(const std::string& printers, std::vector<std::string> args = {}) {
    auto vars = childEnvironment(printers);
    std::vector<std::string> envList;
    for (const auto& [name, value] : vars) envList.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envList) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argList = launcher;
    argList.push_back(binary);
    argList.insert(argList.end(), args.begin(), args.end());
    const std::string program = findOnPath(argList[0], vars["PATH"]);
    std::vector<char*> argv;
    for (auto& a : argList) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string lg = (home / "stderr.txt").string();
    Process p;
    p.pid = fork();
    if (p.pid == 0) {
      // A group of its own, so that what it starts can be ended with it.
      ::setpgid(0, 0);
      int fd = ::open(lg.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0 && fd != 2) {
        ::dup2(fd, 2);
        ::close(fd);
      }
      ::execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    ::setpgid(p.pid, p.pid);  // before the child's own call, in case it has not run yet
    started.push_back(p.pid);
    return p;
  }
  // Started and watching the jobs folder.
  void startAndWait(Process& p, const std::string& printers, std::vector<std::string> args = {}) {
    // The capture is appended to: only this start's lines count, never those of a copy that ran before.
    const size_t from = logText().size();
    p = start(printers, std::move(args));
    // Watching its jobs folder, and past the start's lines up to the printers (only the windows' line follows).
    ASSERT_TRUE(eventually([&] {
      const std::string t = logText();
      return t.find("handleFileEventpaths", from) != std::string::npos &&
             (t.find("Printers found: ", from) != std::string::npos || t.find("No printer found yet", from) != std::string::npos);
    })) << logText();
  }

  // A job written with the program's own page writer; returns its path.
  std::string sampleJob(const fs::path& folder, const std::string& name, std::vector<std::string> options = {}) {
    std::vector<std::string> argv{samplejob, folder.string(), name};
    argv.insert(argv.end(), options.begin(), options.end());
    EXPECT_EQ(runProgram(argv, home / "samplejob.txt"), 0) << name << ": " << readFile(home / "samplejob.txt");
    return (folder / (name + ".zeloprintjob")).string();
  }

  // An old-format job for a DS620 with 6x8 media (or another printer code, media type and cut), its
  // picture beside it; `entries` are further keys and values of its dictionary, as XML.
  void oldFormatJob(const std::string& name, const std::string& entries = "", int printer = 54, int mediaType = 4,
                    int cut = 0) {
    fs::path staging = home / "staging";
    fs::create_directories(staging);
    sampleJob(staging, name, {"--archive-only"});
    fs::rename(staging / (name + ".png"), jobs() / (name + ".png"));
    std::ofstream(home / "old.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>printer</key><integer>" << printer << "</integer>"
           "<key>inputImages</key><array><string>" << name << ".png</string></array>"
           "<key>mediaSettings</key><dict><key>mediaType</key><integer>" << mediaType << "</integer>"
           "<key>cutInHalf</key><integer>" << cut << "</integer></dict>"
           "<key>printQuantity</key><integer>1</integer>" << entries << "</dict></plist>\n";
    fs::rename(home / "old.plist", jobs() / (name + ".plist"));
  }

  // The settings file names one hot-folder set, "Drop", on the folder, enabled.
  void enableHotFolder(const fs::path& folder) {
    zelo::Settings s((home / "config/zelo-halden/settings.plist").string());
    auto set = ZELO_HotFolderPath::makeWithNameURL("Drop", zelo::Url::fileURLWithPath(folder.string(), true));
    set->setProperties({{"enabled", zelo::Value(true)}});
    zelo::archive::Object::Array sets{zelo::archive::CodablePtr(set)};
    auto data = zelo::archive::KeyedArchiver::archivedDataWithRootObject(zelo::archive::Object(sets, true), true);
    ASSERT_TRUE(data);
    s.setValue(zelo::Value(*data), "ZELO_HotFolderPath");
  }

  // The system's words for an error number, in the locale the program runs under (the caller's, as
  // the tests pass it on): the program tells the system's own words, and they follow the locale.
  static std::string systemError(int code) {
    locale_t here = ::newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
    if (here == static_cast<locale_t>(0)) return ::strerror(code);
    std::string text = ::strerror_l(code, here);
    ::freelocale(here);
    return text;
  }

  // How often the log says what.
  static size_t timesSaid(const std::string& log, const std::string& what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }
  // The sheets the emulated printer of that serial number printed.
  size_t sheetsPrintedBy(const std::string& serial) const {
    auto names = entries(out, ".png");
    return size_t(std::count_if(names.begin(), names.end(), [&](auto& n) { return n.find(serial) != std::string::npos; }));
  }

  // Every job is in exactly one of the three folders.
  size_t jobsEverywhere(const std::string& ext) {
    return entries(jobs(), ext).size() + entries(printed(), ext).size() + entries(failed(), ext).size();
  }
};

