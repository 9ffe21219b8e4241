// The relaunch unit under a real user service manager: systemd --user, run in a mount namespace of its
// own where it finds the marker of a system booted with systemd (nothing outside it changes). A copy
// started by hand hands over to the unit; a SIGKILL is followed by a new start; `systemctl --user stop`
// while a page prints lets the page end, and removes the unit. Skipped where no such manager can run (no root, no systemd).
#include <sys/file.h>

#include "EndToEndFixture.h"

namespace {
// Ends a copy this test made start that is not its child, should it linger (by its identifier, only
// while that is still a zelo-halden).
void endIfStillRunning(pid_t pid) {
  if (pid > 0 && readFile("/proc/" + std::to_string(pid) + "/cmdline").find("zelo-halden") != std::string::npos)
    kill(pid, SIGKILL);
}
}  // namespace

TEST_F(EndToEnd, UnderTheUserServiceManagerAKilledProgramIsStartedAgain) {
  // Every user manager of this machine runs the unit in the same control group (/app.slice/<unit>), so
  // a stop in one run would end another run's program: runs of this test on one machine take turns.
  struct Turn {
    int fd = ::open("/tmp/zelo-halden-user-manager-test.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    ~Turn() {
      if (fd >= 0) ::close(fd);
    }
  } turn;
  ASSERT_GE(turn.fd, 0);
  ASSERT_TRUE(eventually([&] { return ::flock(turn.fd, LOCK_EX | LOCK_NB) == 0; }, 240));
  // The manager's environment is the one the unit's copy gets: this fixture's, without the fake tools,
  // with no display, and, as in a user's session, without the variables typed for this one start (the
  // emulated printers among them), which the copy started by hand hands on to the unit.
  const std::string path = std::getenv("PATH");
  std::ofstream(home / "manager.sh") << "mount -t tmpfs zelo /run/systemd && mkdir -p /run/systemd/system && "
                                        "exec /lib/systemd/systemd --user\n";
  pid_t manager = fork();
  if (manager == 0) {
    setChildEnvironment("DS620");
    setenv("PATH", path.c_str(), 1);
    for (const char* v : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "INVOCATION_ID", "ZELO_USB_EMULATE",
                          "ZELO_USB_EMULATE_OUT"})
      unsetenv(v);
    FILE* f = freopen((home / "manager.txt").c_str(), "w", stderr);
    (void)f;
    execlp("unshare", "unshare", "-m", "--propagation", "private", "/bin/sh", (home / "manager.sh").c_str(), nullptr);
    _exit(127);
  }
  started.push_back(manager);
  const std::string ns = std::to_string(manager);
  fs::path said = home / "systemctl.txt";
  auto systemctl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"nsenter", "-t", ns, "-m", "systemctl", "--user"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, said, {{"XDG_RUNTIME_DIR", (home / "run").string()}});
  };
  if (!eventually([&] { return systemctl({"show-environment"}) == 0; }, 15))
    GTEST_SKIP() << "no user service manager runs here: " << readFile(home / "manager.txt") << readFile(said);

  const std::string unit = "com.corvane.zelohalden64.service";
  std::vector<pid_t> unitCopies;
  auto mainPid = [&]() -> long {
    if (systemctl({"show", "-p", "MainPID", "--value", unit}) != 0) return 0;
    long pid = std::atol(readFile(said).c_str());
    if (pid > 0) unitCopies.push_back(static_cast<pid_t>(pid));
    return pid;
  };
  // Whatever happens below, the manager and the copies it started end with the test.
  struct Ending {
    std::function<void()> run;
    ~Ending() { run(); }
  } ending{[&] {
    if (waitpid(manager, nullptr, WNOHANG) == 0) {
      systemctl({"stop", unit});
      systemctl({"exit"});
      if (!eventually([&] { return waitpid(manager, nullptr, WNOHANG) == manager; }, 20)) kill(manager, SIGKILL);
    }
    for (pid_t pid : unitCopies) endIfStillRunning(pid);
  }};
  fs::path logFile = home / "state/Zelo/zelo-halden.log";
  auto watching = [&](size_t times) {
    std::string t = readFile(logFile);
    size_t n = 0;
    for (size_t at = t.find("handleFileEventpaths"); at != std::string::npos; at = t.find("handleFileEventpaths", at + 1)) ++n;
    return n >= times;
  };

  // Started by hand: the unit runs the program, and the copy leaves.
  launcher = {"nsenter", "-t", ns, "-m"};
  env["PATH"] = path;
  Process byHand = start("DS620");
  EXPECT_EQ(byHand.wait(30), 0) << logText();
  EXPECT_NE(logText().find("The relaunch unit runs the program (PID "), std::string::npos) << logText();
  ASSERT_TRUE(eventually([&] { return mainPid() > 0 && watching(1); }, 60)) << readFile(logFile);
  sampleJob(jobs(), "before");
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 1; })) << readFile(logFile);

  // Killed: started again within a few seconds, and it prints.
  const long first = mainPid();
  ASSERT_EQ(kill(static_cast<pid_t>(first), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { long p = mainPid(); return p > 0 && p != first && watching(2); }, 60))
      << readFile(logFile) << readFile(said);
  // Told by the capture, which the manager ends right after the program.
  EXPECT_NE(readFile(logFile).find("The program (process " + std::to_string(first) +
                                   ") has ended without a last word: on signal SIGKILL (Killed)"),
            std::string::npos)
      << readFile(logFile);
  auto begun = [&](size_t pages) {
    std::string t = readFile(logFile);
    size_t n = 0;
    for (size_t at = t.find(": begin page "); at != std::string::npos; at = t.find(": begin page ", at + 1)) ++n;
    return n >= pages;
  };
  sampleJob(jobs(), "after");
  ASSERT_TRUE(eventually([&] { return begun(2); })) << readFile(logFile);

  // Stopped while that page prints: the page ends and is filed, or its job waits; none fails or is lost.
  EXPECT_EQ(systemctl({"stop", unit}), 0) << readFile(said);
  EXPECT_TRUE(entries(failed()).empty());
  EXPECT_EQ(entries(printed()).size() + entries(jobs()).size(), 2u);
  EXPECT_EQ(sheets(), entries(printed()).size());
  EXPECT_NE(readFile(logFile).find("Quit while a page prints, with nobody to answer"), std::string::npos);
  // An orderly end: the unit is disabled and removed, and nothing starts it again.
  EXPECT_FALSE(fs::exists(home / "config/systemd/user" / unit));
  EXPECT_EQ(mainPid(), 0);
}

TEST_F(EndToEnd, ACopyStartedByHandHandsItselfAndItsFilesToTheRelaunchUnit) {
  // A service manager that runs the unit's copy as systemd does: the process it starts is named by
  // SYSTEMD_EXEC_PID.
  fakeSystemctl("if [ \"$2\" = start ]; then sh -c 'SYSTEMD_EXEC_PID=$$ exec \"$0\" -fromlaunchagent' '" + binary +
                "' > /dev/null 2>> '" + (home / "unit.txt").string() + "' & fi\nexit 0");
  fs::path elsewhere = home / "Desktop";
  fs::create_directories(elsewhere);
  std::string pkg = sampleJob(elsewhere, "handed");
  Process byHand = start("DS620", {"--no-such-option", pkg});
  EXPECT_EQ(byHand.wait(30), 0) << logText();
  // Said where it was typed, though this copy leaves before it would open its log.
  EXPECT_NE(logText().find("Unknown option --no-such-option: ignored"), std::string::npos) << logText();
  const std::string said = "The relaunch unit runs the program (PID ";
  size_t at = logText().find(said);
  ASSERT_NE(at, std::string::npos) << logText();
  const pid_t unitCopy = static_cast<pid_t>(std::atol(logText().c_str() + at + said.size()));
  ASSERT_GT(unitCopy, 0);
  ASSERT_TRUE(eventually([&] { return entries(printed()) == std::vector<std::string>{"handed.zeloprintjob"}; }))
      << readFile(home / "unit.txt");
  EXPECT_FALSE(fs::exists(pkg));
  EXPECT_NE(readFile(home / "systemctl.calls").find("--user start com.corvane.zelohalden64.service"), std::string::npos);

  // Its orderly quit removes the unit, as any copy's does.
  kill(unitCopy, SIGTERM);
  EXPECT_TRUE(eventually([&] {
    return readFile(home / "state/Zelo/zelo-halden.log").find("Zelo-Halden quits") != std::string::npos &&
           !fs::exists(home / "config/systemd/user/com.corvane.zelohalden64.service");
  }, 60)) << readFile(home / "unit.txt");
  endIfStillRunning(unitCopy);
}
