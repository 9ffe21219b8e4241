// The life of the application: the single-instance rule and its editions, quitting while pages print,
// the relaunch unit, the log level, and sleep and wake.
#include <gtest/gtest.h>
#include <signal.h>

#include "AppFixture.h"
#include "app/ZELO_LaunchAgent.h"
#include "app/ZELO_Signals.h"
#include "app/desktop/ZELO_SingleInstance.h"
#include "core/WENDRO_Resources.h"
#include "support/WENDRO_SystemSleep.h"
#include "platform/base/Format.h"
#include "support/WENDRO_SystemInfo.h"
#include "tests/support/LoggedBy.h"

using zelo::Value;

struct Life : AppFixture {
  std::vector<std::vector<std::string>> calls;
  bool systemd = true;
  void SetUp() override {
    AppFixture::SetUp();
    ZELO_LaunchAgent::setToolRunner([this](const std::string&, const std::vector<std::string>& args) {
      calls.push_back(args);
      return std::optional<WENDRO_shell::CommandResult>(WENDRO_shell::CommandResult{"", systemd ? 0 : 1});
    });
  }
  void TearDown() override {
    ZELO_LaunchAgent::setToolRunner(nullptr);
    AppFixture::TearDown();
  }
  bool called(const std::string& verb) {
    for (auto& c : calls)
      if (c.size() == 3 && c[0] == "--user" && c[1] == verb && c[2] == "com.corvane.zelohalden64.service") return true;
    return false;
  }
};

TEST_F(Life, QuittingAsksOnlyWhileAPageIsPrinting) {
  auto a = ready("DS620", 31, "SN620");
  EXPECT_FALSE(app->hasJobsPrinting());
  // A printer that has printed, with nothing printing now, is no reason to ask.
  a.printer->incrementPageCount(3);
  EXPECT_EQ(app->applicationShouldTerminate(), AppDelegate::TerminateReply::Now);
  EXPECT_TRUE(presenter->alerts.empty());

  auto page = WENDRO_PrintPage_DNP::make();
  page->setIsPrinting(true);
  a.printer->setCurrentPage(page);  // printing, though its files have left the list
  EXPECT_TRUE(app->hasJobsPrinting());

  presenter->answers = {0};  // "Cancel"
  EXPECT_EQ(app->applicationShouldTerminate(), AppDelegate::TerminateReply::Later);
  settle();
  ASSERT_EQ(presenter->alerts.size(), 1u);
  EXPECT_EQ(presenter->alerts[0].messageText, "Are you sure you want to quit?");
  EXPECT_EQ(presenter->alerts[0].buttons.front().first, "QUIT");
  EXPECT_FALSE(a.printer->suspended());
  EXPECT_EQ(desktop->quits, 0);

  presenter->answers = {-1000};  // "QUIT"
  app->terminate();
  advance(0.5);
  EXPECT_TRUE(a.printer->suspended());
  EXPECT_FALSE(zelo::Settings::standard().boolForKey("allPrintersSuspended"));
  EXPECT_EQ(desktop->quits, 1);
  a.printer->setCurrentPage(nullptr);
}

// Holds every alert unanswered, as an operator who is away does.
struct AwayPresenter : WENDRO_NSObjectOpenSave::Presenter {
  std::vector<std::string> shown;
  void showAlert(const WENDRO_NSObjectOpenSave::AlertContent& a, QWidget*, WENDRO_NSObjectOpenSave::AlertReply) override {
    shown.push_back(a.messageText);
  }
  void showOpenPanel(const WENDRO_NSObjectOpenSave::OpenPanelContent&, QWidget*,
                     WENDRO_NSObjectOpenSave::OpenPanelReply) override {}
};

TEST_F(Life, AQuitWhileAPageEndsWithinTheBoundAndASecondSignalQuitsAtOnce) {
  auto a = ready("DS620", 31, "SN620");
  auto page = WENDRO_PrintPage_DNP::make();
  page->setIsPrinting(true);
  auto printing = [&] {
    a.printer->setSuspended(false);
    a.printer->setCurrentPage(page);
    app = AppDelegate::make(desktop);  // a controller quits once
  };

  // Nobody to answer (no display): no alert; every printer suspended; the quit follows the page's end.
  WENDRO_NSObjectOpenSave::setPresenter(nullptr);
  printing();
  app->handleTerminationSignal(SIGTERM);
  EXPECT_TRUE(a.printer->suspended());
  advance(3.0);
  EXPECT_EQ(desktop->quits, 0);
  a.printer->setCurrentPage(nullptr);  // the page has printed and its job is filed
  advance(0.3);
  EXPECT_EQ(desktop->quits, 1);

  // A page that does not end holds the quit no longer than the bound.
  printing();
  app->handleTerminationSignal(SIGTERM);
  advance(AppDelegate::kQuitWaitForPrintingPage - 0.5);
  EXPECT_EQ(desktop->quits, 1);
  advance(1.0);
  EXPECT_EQ(desktop->quits, 2);

  // A second signal while the quit waits quits at once.
  printing();
  app->handleTerminationSignal(SIGTERM);
  app->handleTerminationSignal(SIGINT);
  EXPECT_EQ(desktop->quits, 3);

  // With a display the operator's alert stays, however long; a second signal quits at once.
  auto away = std::make_shared<AwayPresenter>();
  WENDRO_NSObjectOpenSave::setPresenter(away);
  printing();
  app->handleTerminationSignal(SIGTERM);
  advance(AppDelegate::kQuitWaitForPrintingPage * 2);
  EXPECT_EQ(away->shown, std::vector<std::string>{"Are you sure you want to quit?"});
  EXPECT_EQ(desktop->quits, 3);
  EXPECT_FALSE(a.printer->suspended());
  app->handleTerminationSignal(SIGHUP);
  EXPECT_EQ(desktop->quits, 4);
  a.printer->setCurrentPage(nullptr);
}

// A quit that waits for the printing page holds every printer paused until it ends: neither a change
// of the pause setting (the window, another program writing the settings file) nor a printer attached
// meanwhile starts a page.
TEST_F(Life, AQuitHoldsEveryPrinterPausedWhateverTheSettingSaysAndWhateverIsAttached) {
  auto a = ready("DS620", 31, "SN620");
  auto page = WENDRO_PrintPage_DNP::make();
  page->setIsPrinting(true);
  a.printer->setCurrentPage(page);
  WENDRO_NSObjectOpenSave::setPresenter(nullptr);
  app->applicationWillFinishLaunching();
  app->handleTerminationSignal(SIGTERM);
  ASSERT_TRUE(a.printer->suspended());
  auto& settings = zelo::Settings::standard();
  for (bool paused : {true, false}) {
    SCOPED_TRACE(paused);
    zelo::Settings other(settings.path());  // another program, writing the same file
    other.setValue(Value(paused), "allPrintersSuspended");
    settings.reloadIfChanged();
    advance(0.3);
    EXPECT_TRUE(a.printer->suspended());
  }
  settings.setValue(Value(false), "allPrintersSuspended");
  advance(0.3);
  EXPECT_TRUE(a.printer->suspended());
  auto b = ready("DS820", 51, "SN820");
  advance(0.3);
  EXPECT_TRUE(b.printer->suspended());
  EXPECT_EQ(desktop->quits, 0);
  a.printer->setCurrentPage(nullptr);
  advance(0.3);
  EXPECT_EQ(desktop->quits, 1);
}

TEST_F(Life, TheRelaunchUnitFollowsTheRules) {
  fs::path unit = home / "config/systemd/user/com.corvane.zelohalden64.service";
  app->loadLaunchAgentPlist();
  ASSERT_TRUE(fs::exists(unit));
  EXPECT_TRUE(called("disable") && called("enable"));
  std::ifstream in(unit);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Restart=on-failure"), std::string::npos);
  EXPECT_NE(text.find(" -fromlaunchagent\n"), std::string::npos);

  // Loaded again: replaced, never appended to.
  app->loadLaunchAgentPlist();
  std::ifstream again(unit);
  std::string second((std::istreambuf_iterator<char>(again)), {});
  EXPECT_EQ(second, text);

  calls.clear();
  app->unloadLaunchAgentPlist();
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_TRUE(called("disable"));

  // "launchWithoutRelaunch": nothing is installed.
  calls.clear();
  zelo::Settings::standard().setValue(Value(true), "launchWithoutRelaunch");
  app->loadLaunchAgentPlist();
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_TRUE(calls.empty());

  // No user systemd: one question, nothing written.
  zelo::Settings::standard().setValue(Value(false), "launchWithoutRelaunch");
  systemd = false;
  calls.clear();
  app->loadLaunchAgentPlist();
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(Life, TheRelaunchChoiceReplacesTheSilentInstallation) {
  fs::path unit = home / "config/systemd/user/com.corvane.zelohalden64.service";
  app->loadLaunchAgentPlist();  // left by an earlier crash
  ASSERT_TRUE(fs::exists(unit));
  presenter->answers = {1001};  // "Continue withOUT Auto Relaunch"
  app->showRelaunchAlert();
  settle();
  ASSERT_EQ(presenter->alerts.size(), 1u);
  EXPECT_EQ(presenter->alerts[0].messageText, "Force App to Auto Relaunch on Crash or Force Quit?");
  EXPECT_FALSE(fs::exists(unit));
  presenter->answers = {1000};  // "Continue"
  app->showRelaunchAlert();
  settle();
  EXPECT_TRUE(fs::exists(unit));
  EXPECT_TRUE(AppDelegate::parseArguments({"--relaunch-choice", "-fromlaunchagent"}).relaunchChoice);
  EXPECT_TRUE(AppDelegate::parseArguments({"-fromlaunchagent"}).openPaths.empty());
}

TEST_F(Life, ArgumentsAreOursTheToolkitsOrNamedAsUnknown) {
  struct Case {
    std::vector<std::string> args;
    bool help, version;
    std::vector<std::string> unknown, paths;
  };
  for (const auto& c : {Case{{"--help"}, true, false, {}, {}}, Case{{"-h", "job"}, true, false, {}, {"/x/job"}},
                        Case{{"--version"}, false, true, {}, {}},
                        Case{{"--verbose", "-style", "--relaunch-choice"}, false, false, {"--verbose"}, {}},
                        Case{{"--", "--help", "-h"}, false, false, {}, {"/x/--help", "/x/-h"}}}) {
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(a == "job" ? "/x/job" : a);
    auto o = AppDelegate::parseArguments(args);
    std::vector<std::string> paths = o.openPaths;
    for (auto& p : paths) p = "/x/" + fs::path(p).filename().string();
    EXPECT_EQ(o.help, c.help) << c.args[0];
    EXPECT_EQ(o.version, c.version) << c.args[0];
    EXPECT_EQ(o.unknownOptions, c.unknown) << c.args[0];
    EXPECT_EQ(paths, c.paths) << c.args[0];
  }
}

TEST_F(Life, UnitWordsAreQuotedForSystemd) {
  struct Case {
    const char* path;
    const char* quoted;
  };
  for (auto c : {Case{"/opt/zelo/zelo-halden", "\"/opt/zelo/zelo-halden\""},
                 Case{"/home/a b/zelo", "\"/home/a b/zelo\""},
                 Case{"/home/it's \"q\"/z", "\"/home/it's \\\"q\\\"/z\""},
                 Case{"/x/100%/$HOME\\z", "\"/x/100%%/$$HOME\\\\z\""}})
    EXPECT_EQ(ZELO_LaunchAgent::systemdQuote(c.path), c.quoted);
  EXPECT_EQ(ZELO_LaunchAgent::unitFromTemplate("[Service]\nExecStart=old\nRestart=on-failure\n", "/a b"),
            "[Service]\nExecStart=\"/a b\" -fromlaunchagent\nRestart=on-failure\n");
  // Variables are not expanded in an assignment, specifiers are; a line end would end the line.
  for (auto c : {Case{"ZELO_USB_EMULATE=DS620:seconds-per-print=0", "\"ZELO_USB_EMULATE=DS620:seconds-per-print=0\""},
                 Case{"ZELO_USB_EMULATE_OUT=/home/a b/it's \"q\"", "\"ZELO_USB_EMULATE_OUT=/home/a b/it's \\\"q\\\"\""},
                 Case{"PIXAVON_DATA_DIR=/x/100%/$HOME\\z\ny", "\"PIXAVON_DATA_DIR=/x/100%%/$HOME\\\\z\\ny\""}})
    EXPECT_EQ(ZELO_LaunchAgent::systemdEnvironmentQuote(c.path), c.quoted);
  EXPECT_EQ(ZELO_LaunchAgent::unitFromTemplate("[Service]\nExecStart=old\nRestart=on-failure\n", "/p",
                                               {"ZELO_USB_EMULATE=DS620", "QT_QPA_PLATFORM=offscreen"}),
            "[Service]\nExecStart=\"/p\" -fromlaunchagent\nEnvironment=\"ZELO_USB_EMULATE=DS620\"\n"
            "Environment=\"QT_QPA_PLATFORM=offscreen\"\nRestart=on-failure\n");
}

TEST_F(Life, TheLogLevelIsSetOncePerBurst) {
  app->applicationWillFinishLaunching();
  auto& s = zelo::Settings::standard();
  struct Case {
    int64_t level;
    const char* name;
  };
  // Each burst passes through level 7 on its way: only its last value is set, and set once.
  for (auto c : {Case{-1, "Normal (Default)"}, Case{1, "Extra"}, Case{5, "Everything"}, Case{0, "Normal (Default)"}}) {
    std::string logged = loggedBy([&] {
      s.setValue(Value(int64_t(7)), "debugLogLevel");
      s.setValue(Value(c.level), "debugLogLevel");
      advance(0.2);
    });
    EXPECT_EQ(Logger::logLevel(), c.level);
    EXPECT_EQ(s.stringForKey("debugLogLevelName"), c.name);
    const std::string line = zelo::Format(" DEBUG LEVEL[%li] = %s\n", static_cast<long>(c.level), c.name);
    size_t count = 0;
    for (size_t at = logged.find(" DEBUG LEVEL["); at != std::string::npos; at = logged.find(" DEBUG LEVEL[", at + 1))
      ++count;
    EXPECT_EQ(count, 1u) << logged;
    EXPECT_NE(logged.find(line), std::string::npos) << logged;
  }
}

TEST_F(Life, OneCopyPerEditionAndItsRequestsReachIt) {
  ZELO_InstanceLock first("com.example.Edition", (home / "run").string());
  ASSERT_TRUE(first.tryAcquire());
  ZELO_InstanceLock second("com.example.Edition", (home / "run").string());
  EXPECT_FALSE(second.tryAcquire());
  EXPECT_EQ(second.runningHolder(), std::optional<int64_t>(::getpid()));
  std::optional<Value> got;
  first.listen([&](const Value& r) {
    got = r;
    return Value(Value::Dict{{"ok", Value(true)}});
  });
  // The later copy asks from a thread of its own while the running one serves on the main thread.
  std::optional<Value> answer;
  std::atomic<bool> done{false};
  std::thread t([&] {
    answer = ZELO_InstanceLock::send(second.socketPath(), Value(Value::Dict{{"request", Value("open")}}));
    done = true;
  });
  for (int i = 0; i < 2000 && !done; ++i) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  t.join();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->string("request"), "open");
  EXPECT_EQ(answer->boolean("ok"), true);
  first.release();
  EXPECT_FALSE(second.runningHolder());
  EXPECT_TRUE(second.tryAcquire());
}

TEST_F(Life, ASiblingEditionIsQuitOrThisCopyIs) {
  ZELO_InstanceLock sibling(kSiblingEditionLumisk);
  ASSERT_TRUE(sibling.tryAcquire());
  std::optional<bool> goOn;
  presenter->answers = {1001};  // "Quit This Version"
  app->checkForDuplicateRunningInstances([&](bool g) { goOn = g; });
  settle();
  ASSERT_EQ(presenter->alerts.size(), 1u);
  EXPECT_EQ(presenter->alerts[0].messageText, "!!! An OLDER Version of the Halden is Running !!!");
  // The other copy by its name (here this test program holds the sibling's lock).
  EXPECT_EQ(presenter->alerts[0].buttons.front().first, "Quit \"test_app\"");
  EXPECT_EQ(goOn, false);

  // "Quit ...": this copy goes on only once the other has gone.
  goOn.reset();
  presenter->answers = {1000};
  app.reset();  // gives up the instance this controller took
  app = AppDelegate::make(desktop);
  app->checkForDuplicateRunningInstances([&](bool g) { goOn = g; });
  advance(1.0);
  EXPECT_FALSE(goOn);
  sibling.release();
  advance(0.5);
  EXPECT_EQ(goOn, true);
}

TEST_F(Life, SleepAsksEveryObserverAndAnswersOnceAllHaveReturned) {
  struct Source : WENDRO_SystemSleep::PowerSource {
    std::function<void(uint32_t, int64_t)> deliver;
    std::vector<std::pair<uint32_t, bool>> answers;
    std::mutex m;
    void start(std::function<void(uint32_t, int64_t)> d) override { deliver = d; }
    void allowPowerChange(uint32_t t, int64_t) override {
      std::lock_guard g(m);
      answers.push_back({t, true});
    }
    void cancelPowerChange(uint32_t t, int64_t) override {
      std::lock_guard g(m);
      answers.push_back({t, false});
    }
  };
  auto source = std::make_shared<Source>();
  WENDRO_SystemSleep::setPowerSource(source);
  auto agree = std::make_shared<int>(0), refuse = std::make_shared<int>(0);
  std::atomic<int> ran{0}, woke{0};
  WENDRO_SystemSleep::addObserver(agree, [&] { ++ran; return true; }, nullptr, nullptr, [&] { ++woke; });
  WENDRO_SystemSleep::addObserver(refuse, [&] { ++ran; return false; }, nullptr, nullptr, nullptr);
  source->deliver(WENDRO_SystemSleep::kIOMessageCanSystemSleep, 0);
  source->deliver(WENDRO_SystemSleep::kIOMessageSystemWillSleep, 0);
  source->deliver(WENDRO_SystemSleep::kIOMessageSystemHasPoweredOn, 0);
  settle();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(woke.load(), 1);
  ASSERT_EQ(source->answers.size(), 2u);  // powered on needs no answer
  std::map<uint32_t, bool> byType(source->answers.begin(), source->answers.end());
  EXPECT_EQ(byType[WENDRO_SystemSleep::kIOMessageCanSystemSleep], false);  // refused by one
  EXPECT_EQ(byType[WENDRO_SystemSleep::kIOMessageSystemWillSleep], true);  // cannot be refused
  // An observer that went away is asked nothing.
  refuse.reset();
  source->answers.clear();
  source->deliver(WENDRO_SystemSleep::kIOMessageCanSystemSleep, 0);
  settle();
  ASSERT_EQ(source->answers.size(), 1u);
  EXPECT_TRUE(source->answers[0].second);
  WENDRO_SystemSleep::setPowerSource(nullptr);
}

TEST_F(Life, ResourcesThatCannotBeFoundOrReadAreLoudAndNeverMeanTheTestMode) {
  // Unset, the folder beside the program's: the build links it there as an install places it.
  unsetenv("ZELO_RESOURCES_DIR");
  EXPECT_EQ(WENDRO_Resources::searchPath().size(), 1u);
  ASSERT_TRUE(WENDRO_Resources::pathForResource("defaults", "plist"));
  EXPECT_EQ(AppDelegate::registerDefaults(), std::nullopt);

  fs::path empty = home / "empty", garbled = home / "garbled";
  fs::create_directories(empty);
  fs::create_directories(garbled);
  std::ofstream(garbled / "defaults.plist") << "<plist><dict><key>x";
  struct Case {
    fs::path dir;
    std::string why;
  };
  for (const auto& c : {Case{home / "nowhere", "no resource folder (looked in " + (home / "nowhere").string() +
                                                   ", named by ZELO_RESOURCES_DIR)"},
                        Case{empty, "no defaults.plist in " + empty.string()},
                        Case{garbled, (garbled / "defaults.plist").string() + " cannot be read"}}) {
    zelo::Settings::standard().pointAt((home / "config" / c.dir.filename()).string());
    setenv("ZELO_RESOURCES_DIR", c.dir.c_str(), 1);
    EXPECT_EQ(AppDelegate::registerDefaults(), std::optional<std::string>(c.why));
    EXPECT_TRUE(zelo::Settings::standard().boolForKey("prefActuallySendPrintCommand")) << c.why;
  }

  // At start-up: an alert, and the main window's title says why.
  app->awakeFromNib();
  settle();
  ASSERT_FALSE(presenter->alerts.empty());
  EXPECT_EQ(presenter->alerts[0].messageText, "Zelo-Halden cannot find its resources");
  EXPECT_NE(presenter->alerts[0].informativeText.find("cannot be read"), std::string::npos);
  EXPECT_NE(zelo::Settings::standard().stringForKey("prefMainWindowTitleString").find("RESOURCES MISSING: "),
            std::string::npos);
  unsetenv("ZELO_RESOURCES_DIR");
  // The version text: the short version, then the build (not the short version again).
  auto& b = WENDRO_NSBundle::mainBundle();
  EXPECT_NE(b.bundleVersion, b.shortVersion);
  EXPECT_FALSE(b.bundleVersion.empty());
  EXPECT_EQ(zelo::Settings::standard().stringForKey("prefDisplayVersionString"),
            zelo::Format("%@ (build %@ xc-%@ sdk-%@)", b.shortVersion, b.bundleVersion, b.toolchain, b.sdkName));
}
