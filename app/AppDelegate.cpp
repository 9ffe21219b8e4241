// The life of the process: the single-instance question first, then the log file, the settings, the
// Halden folder check and watch, the printers and the relaunch unit; and the rules for quitting. Nothing
// watches the Halden folder or opens a printer before the question of another copy is settled.
#include "app/AppDelegate.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/WENDRO_Panels.h"
#include "app/ZELO_Families.h"
#include "app/ZELO_HotFolderStart.h"
#include "app/ZELO_LaunchAgent.h"
#include "app/desktop/ZELO_SingleInstance.h"
#include "core/WENDRO_Resources.h"
#include "platform/base/Format.h"
#include "platform/settings/Settings.h"
#include "support/Logger.h"
#include "support/WENDRO_Dispatch.h"
#include "support/WENDRO_FileEvent.h"
#include "support/WENDRO_SystemInfo.h"
#include "support/WENDRO_SystemSleep.h"

namespace fs = std::filesystem;
using zelo::Format;
using zelo::Url;
using zelo::Value;
using namespace WENDRO_NSObjectOpenSave;

namespace {
// The pointer is weak, so this global does not keep the delegate alive: shared() gives null once
// the owner has let go. The mutex lets make() and shared() run on different threads.
std::mutex gSharedMutex;
std::weak_ptr<AppDelegate> gShared;

// Builds the message one copy sends to another's socket. handleInstanceRequest() reads the same
// three keys at the other end, so a change to a key or kind has to be made in both places.
Value request(const char* kind, std::vector<std::string> paths = {}) {
  Value::Array args;
  for (auto& p : paths) args.push_back(Value(p));
  return Value(Value::Dict{{"request", Value(kind)}, {"arguments", Value(args)},
                           {"pid", Value(static_cast<int64_t>(::getpid()))}});
}

// Job paths may be handed to another copy with a different working directory, so they are made
// absolute here. Started in /srv, "in/../a.zeloprintjob" becomes "/srv/a.zeloprintjob". When that
// fails the path stays as typed.
std::string absolute(const std::string& path) {
  std::error_code ec;
  auto p = fs::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}
}  // namespace

// Later steps call weak_from_this() and shared_from_this(), which need an object already owned by
// a shared_ptr; the delegate is therefore built here and registered before launch() is called.
std::shared_ptr<AppDelegate> AppDelegate::make(std::shared_ptr<ZELO_Desktop> desktop) {
  std::shared_ptr<AppDelegate> d(new AppDelegate(std::move(desktop)));
  {
    std::lock_guard g(gSharedMutex);
    gShared = d;
  }
  WENDRO_setApplicationDelegate(d);
  return d;
}

std::shared_ptr<AppDelegate> AppDelegate::shared() {
  std::lock_guard g(gSharedMutex);
  return gShared.lock();
}

AppDelegate::AppDelegate(std::shared_ptr<ZELO_Desktop> desktop) : desktop_(std::move(desktop)) {}

AppDelegate::~AppDelegate() {
  if (jobsFolderLook_) jobsFolderLook_->cancel();
  // A quit still pending has possibly suspended the printers; the hold is lifted so that it does
  // not outlive the delegate that asked for it.
  if (quitPending_) WENDRO_USBPrinter::holdAllSuspended(false);
}

// The first "--" ends the options and is dropped; what follows is a path even when it starts with
// a dash. For "a.zeloprintjob -- --version" the result is two paths, and version stays false. An
// unknown option with a single dash is passed over silently, one with two dashes is kept to be
// named in the log.
AppDelegate::LaunchOptions AppDelegate::parseArguments(const std::vector<std::string>& arguments) {
  LaunchOptions o;
  bool options = true;
  for (const auto& a : arguments) {
    if (options && a == "--") options = false;
    else if (!options || a.empty() || a[0] != '-') o.openPaths.push_back(absolute(a));
    else if (a == "--help" || a == "-h") o.help = true;
    else if (a == "--version") o.version = true;
    else if (a == "-fromlaunchagent") o.fromLaunchAgent = true;
    else if (a == "--relaunch-choice") o.relaunchChoice = true;
    // The toolkit has taken the options it knows (in either form); a long one left is a mistype.
    else if (a.rfind("--", 0) == 0) o.unknownOptions.push_back(a);
  }
  return o;
}

std::string AppDelegate::versionText() {
  const auto& b = WENDRO_NSBundle::mainBundle();
  return Format("zelo-halden %@ (build %@)\n", b.shortVersion, b.bundleVersion);
}

std::string AppDelegate::usageText() {
  // The variable counts only as an absolute path; otherwise the folder is taken under HOME. With
  // HOME=/srv/kiosk and XDG_STATE_HOME unset the log shows as
  // /srv/kiosk/.local/state/Zelo/zelo-halden.log. A missing HOME prints as "~", which is good
  // enough for a help text.
  auto under = [](const char* variable, const char* unset) {
    const char* v = std::getenv(variable);
    if (v && *v == '/') return std::string(v);
    const char* h = std::getenv("HOME");
    return std::string(h && *h ? h : "~") + "/" + unset;
  };
  // The arguments fill the %@ places in order: three folder names, the settings file, the log. A
  // place added to the text needs its argument at the same position.
  return Format(
      "Usage: zelo-halden [--relaunch-choice] [job ...]\n"
      "       zelo-halden --help | --version\n"
      "\n"
      "The print server: prints every job dropped into \"%@\" of the Halden folder on\n"
      "the DNP and Mitsubishi printers attached by USB, and files it in \"%@\" or \"%@\".\n"
      "With no Halden folder set it asks for one, or, without a display, takes ~/Halden.\n"
      "Stop it with Ctrl+C or SIGTERM; where it runs under its relaunch unit (a copy started by hand\n"
      "hands itself to it where a user service manager runs), with\n"
      "systemctl --user stop com.corvane.zelohalden64.service.\n"
      "\n"
      "Options:\n"
      "  job ...            job packages (.zeloprintjob) to move into the jobs folder and print\n"
      "  --relaunch-choice  ask whether to remove a relaunch unit left by a crash; run by itself\n"
      "  -h, --help         this text\n"
      "  --version          the version\n"
      "  Qt's own options (such as -platform offscreen) are taken by the toolkit.\n"
      "\n"
      "Files:\n"
      "  %@\n"
      "      the settings (prefUrlZeloHaldenFolder: the Halden folder); read again when changed\n"
      "  %@\n"
      "      the log\n"
      "\n"
      "Environment:\n"
      "  DISPLAY, WAYLAND_DISPLAY the display for the windows; with neither, it runs without windows\n"
      "  QT_QPA_PLATFORM          Qt's platform, used as it stands (offscreen: no windows)\n"
      "  XDG_CONFIG_HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR, XDG_DATA_HOME, XDG_DOCUMENTS_DIR\n"
      "                           where the settings, the log and journal, the lock, the trash and\n"
      "                           imported profiles, and dumps of removed printers go\n"
      "  ZELO_USB_EMULATE         printer models (such as DS620,CP-D80DW) emulated in place of USB,\n"
      "                           each with options after a colon, such as an operator error at a\n"
      "                           command or a time: DS620:error=cover-open@INFO SENSOR#2:clear-after=20\n"
      "  ZELO_USB_EMULATE_OUT     the folder into which emulated printers write their sheets\n"
      "  ZELO_RESOURCES_DIR       another resources folder\n"
      "  ZELO_VARNIX              another conversion service executable\n"
      "  PIXAVON_DATA_DIR         another data folder of the image-conversion framework\n"
      "\n"
      "See zelo-halden(1).\n",
      ZELO_string_JobsToBePrinted, ZELO_string_JobsPrinted, ZELO_string_JobsFailed,
      zelo::Settings::defaultDirectory() + "/settings.plist",
      under("XDG_STATE_HOME", ".local/state") + "/Zelo/zelo-halden.log");
}

// ---------------------------------------------------------------------------------------------------
// Start-up

void AppDelegate::launch(const LaunchOptions& options) {
  // Kept in the object because requests from other copies can add job paths while the start is
  // still undecided, and because a failed hand-over calls launch() again with them.
  options_ = options;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The answer may come at once or only after an alert and a wait for another program, so the
  // block holds the delegate weakly.
  checkForDuplicateRunningInstances([weak](bool goOn) {
    auto self = weak.lock();
    if (!self) return;
    if (!goOn) {
      // finishLaunch(), which normally names them, is not reached on this path.
      self->nameUnknownOptions();
      return self->desktop_->quit(0);
    }
    // True means that the start continues elsewhere: in the unit's copy, or in a second launch()
    // begun by the hand-over itself.
    if (self->handOverToRelaunchUnit()) return;
    self->finishLaunch(self->options_);
  });
}

bool AppDelegate::startedByServiceManager() {
  // systemd names the process it started itself; a child of that process is not it.
  const char* pid = std::getenv("SYSTEMD_EXEC_PID");
  // Text that is no number reads as 0, which is never this process's PID.
  return pid && std::strtoll(pid, nullptr, 10) == static_cast<long long>(::getpid());
}

// Lets the relaunch unit run the program in place of a copy started by hand. False means that this
// copy goes on starting. True means that the caller must stop, because either waitForUnitCopy() is
// polling or a new launch() has already been run from here.
bool AppDelegate::handOverToRelaunchUnit() {
  using namespace ZELO_LaunchAgent;
  if (handOverTried_) return false;
  // Set before the tests, so that the launch() after a failed hand-over gets false here and runs
  // by itself instead of starting the unit over and over.
  handOverTried_ = true;
  // A copy started by the service manager is the unit's own and must not hand over again. A
  // relaunch choice has to be asked by this copy before a unit is written.
  if (startedByServiceManager() || wantsRelaunchChoice()) return false;
  if (zelo::Settings::standard().boolForKey(kLaunchWithoutRelaunch) || !userSystemdAvailable()) return false;
  // Writes and enables the unit, without which there is nothing to start below.
  if (!loadLaunchAgentPlist()) return false;
  const std::string name = agentName(kOwnBundleIdentifier);
  nameUnknownOptions();
  Logger::setError(Format("Started by hand: the relaunch unit %@ runs the program, so that a crash is followed by a "
                          "new start",
                          name));
  // The unit's copy shows its windows where this one would.
  std::vector<std::string> display{"--user", "import-environment"};
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"})
    if (const char* value = std::getenv(v); value && *value) display.push_back(v);
  // The list begins with two words, so more than two means that at least one variable is set.
  // Without names, systemctl would import the whole environment.
  if (display.size() > 2) runTool(display);
  instanceLock_.reset();  // the unit's copy takes it
  // A lock still held here would make the unit's copy take this one for the running program and
  // quit.
  earlierInstanceLock_.reset();
  auto started = runTool({"--user", "start", name});
  if (!started || started->exitStatus != 0) {
    Logger::setError(Format("systemctl --user start %@ failed: this copy runs by itself", name));
    // The locks were given up above, so the start begins again with the instance check, which
    // takes them anew. That launch() does all the rest, hence true.
    launch(options_);
    return true;
  }
  // One poll comes every quarter second, so a wait of 10 s would be 40 polls.
  waitForUnitCopy(static_cast<int>(kUnitStartWait / 0.25));
  return true;
}

// Looks for the unit's copy with a lock object that is only asked, never acquired. The copy counts
// as running once a process other than this one holds the lock and takes the "open" request, which
// also hands over the job paths. One that holds the lock but does not answer yet is asked again at
// the next poll.
void AppDelegate::waitForUnitCopy(int pollsLeft) {
  ZELO_InstanceLock lock(kOwnBundleIdentifier);
  if (auto pid = lock.runningHolder(); pid && *pid != ::getpid() &&
      ZELO_InstanceLock::send(lock.socketPath(), request("open", options_.openPaths), 1000)) {
    Logger::setError(Format("The relaunch unit runs the program (PID %d): this copy leaves", static_cast<int>(*pid)));
    return desktop_->quit(0);
  }
  if (pollsLeft <= 0) {
    Logger::setError(Format("The relaunch unit's copy did not start within %.0f s: this copy runs by itself", kUnitStartWait));
    // The new launch() repeats the instance check, so a unit copy that has taken the lock in the
    // meantime is still found and not run beside.
    return launch(options_);
  }
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  dispatch::Queue::main()->asyncAfter(0.25, [weak, pollsLeft] {
    if (auto self = weak.lock()) self->waitForUnitCopy(pollsLeft - 1);
  });
}

void AppDelegate::nameUnknownOptions() {
  // Several start-up paths come here, and launch() can run twice; the names are logged once.
  if (unknownOptionsNamed_) return;
  unknownOptionsNamed_ = true;
  for (const auto& o : options_.unknownOptions)
    Logger::setError(Format("Unknown option %@: ignored (zelo-halden --help lists the options)", o));
}

// The order matters: initialize() opens the log file, awakeFromNib() registers the defaults that
// later steps read, the observers follow, and the printers come last, in
// applicationDidFinishLaunching().
void AppDelegate::finishLaunch(const LaunchOptions& options) {
  initialize();
  nameUnknownOptions();
  awakeFromNib();
  applicationWillFinishLaunching();
  std::vector<Url> urls;
  // Read from options_, which also holds the paths other copies sent while the start was being
  // settled.
  for (const auto& p : options_.openPaths) {
    std::error_code ec;
    // With an error code a path that does not exist counts as a plain file instead of throwing.
    urls.push_back(Url::fileURLWithPath(p, fs::is_directory(p, ec)));
  }
  // Emptied once the URLs are made, so that no path is opened a second time.
  options_.openPaths.clear();
  applicationOpenURLs(urls);
  applicationDidFinishLaunching();
}

void AppDelegate::initialize() {
  static std::once_flag once;
  // Once per process, whichever delegate comes first. The log file has to be set before the held
  // lines are released, or they would not go into it.
  std::call_once(once, [] {
    WENDRO_NSBundle::mainBundle().name = "Zelo-Halden";
    Logger::setLogFile(Logger::defaultLogFileWithinSubdirectory("Zelo"));
    // The system's banner first, then the lines said before the log file opened.
    Logger::releaseHeldLines(WENDRO_NSProcessInfo::currentSystemInfo());
    zelo::Settings::standard().setValue(
        Value(WENDRO_NSBundle::longDescriptionWithLabel(WENDRO_NSBundle::mainBundle(), "64bitBETA")),
        kPrefMainWindowTitleString);
  });
}

namespace {
// A running program's name as the system lists it: its executable's, else the one its process gives.
std::optional<std::string> runningApplicationName(int64_t pid) {
  // The link can be read only with rights over that process, so the name in comm is the fallback.
  // The kernel cuts that one to 15 characters. With neither, the caller shows the edition's
  // identifier.
  std::error_code ec;
  fs::path exe = fs::read_symlink(Format("/proc/%lld/exe", static_cast<long long>(pid)), ec);
  if (!ec && !exe.filename().empty()) return exe.filename().string();
  std::ifstream comm(Format("/proc/%lld/comm", static_cast<long long>(pid)));
  std::string name;
  if (std::getline(comm, name) && !name.empty()) return name;
  return std::nullopt;
}
}  // namespace

// Settles whether this copy may go on and reports it through settled, at once or later from the
// answer to an alert. Another copy of this edition ends the start; a sibling edition leaves the
// choice to the operator. Nothing that touches the printers or the Halden folder may run before
// settled(true).
void AppDelegate::checkForDuplicateRunningInstances(std::function<void(bool goOn)> settled) {
  Logger::setDebug(Format("%s", "+[AppDelegate checkForDuplicateRunningInstances]"));
  const int64_t ownPid = ::getpid();
  instanceLock_ = std::make_shared<ZELO_InstanceLock>(kOwnBundleIdentifier);
  std::shared_ptr<ZELO_InstanceLock> earlierHeld;  // by another copy; never holds a lock of ours
  bool acquired = instanceLock_->tryAcquire();
  // A copy of an earlier build keeps its lock in the session's runtime folder, and works on the same
  // settings and Halden folder: it is the other copy. Held here too, so that one started later finds
  // this one.
  if (acquired)
    if (auto earlier = ZELO_InstanceLock::earlierLockFolder()) {
      auto lock = std::make_shared<ZELO_InstanceLock>(kOwnBundleIdentifier, *earlier);
      // There are three outcomes: the older lock is free and is held from now on; a running copy
      // holds it, and the start ends as for any second copy; or it cannot be taken though nobody
      // runs, and the new lock alone has to do.
      if (lock->tryAcquire()) earlierInstanceLock_ = lock;
      else if (lock->runningHolder()) {
        earlierHeld = lock;
        acquired = false;
        // Given back because this copy is about to leave and must not pass for the running one.
        instanceLock_->release();
      }
    }
  if (!acquired) {
    // The PID and the socket have to come from the lock under which the other copy was found; the
    // other lock's socket would not reach it.
    const ZELO_InstanceLock& held = earlierHeld ? *earlierHeld : *instanceLock_;
    auto other = held.runningHolder();
    // The lock was refused although no process holds it, so the cause is not another copy.
    // Refusing to start would stop printing for nothing, so the start goes on without listening
    // for requests.
    if (!other) {
      Logger::setError(Format("Cannot take the instance lock %@: going on without it", instanceLock_->lockPath()));
      return settled(true);
    }
    Logger::setError("already running an instance of our app bundleIdentifier...");
    alertPanelWithOptions({{"messageText", Value("!!! This App is Already Running !!!")},
                           {"informativeText", Value(Format("Only One Instance of this app can be running at once."
                                                            "\n\nThis App PID = %d\nExisting Running App PID = %d",
                                                            static_cast<int>(ownPid), static_cast<int>(*other)))},
                           {"alertStyle", Value(int64_t(NSAlertStyleCritical))},
                           {"buttonTitles", Value(Value::Array{Value("OK")})}},
                          nullptr, nullptr);
    // The running copy takes our job packages and comes to the front.
    if (!ZELO_InstanceLock::send(held.socketPath(), request("open", options_.openPaths)))
      Logger::setError(Format("The running copy (PID %d) did not answer", static_cast<int>(*other)));
    // The locks go before settled(false), which leads to the quit.
    instanceLock_.reset();
    earlierInstanceLock_.reset();
    return settled(false);
  }
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The sender gets the PID as its answer even when the delegate is already gone; the work itself
  // is passed on to handleInstanceRequest().
  auto serve = [weak](const Value& r) {
    if (auto self = weak.lock()) self->handleInstanceRequest(r);
    return Value(Value::Dict{{"pid", Value(static_cast<int64_t>(::getpid()))}});
  };
  instanceLock_->listen(serve);
  if (earlierInstanceLock_) earlierInstanceLock_->listen(serve);

  for (const char* sibling : {kSiblingEditionOstrel, kSiblingEditionLumisk}) {
    auto lock = std::make_shared<ZELO_InstanceLock>(sibling);
    // The sibling's lock is only looked at, not taken: this edition holds its own.
    auto pid = lock->runningHolder();
    if (!pid) continue;
    Logger::setError(Format("An older version (%@, PID %d) is running", sibling, static_cast<int>(*pid)));
    std::string name = runningApplicationName(*pid).value_or(sibling);
    alertPanelWithOptions(
        {{"messageText", Value("!!! An OLDER Version of the Halden is Running !!!")},
         {"informativeText", Value("Quit the Older Version or This Newer Version??")},
         {"alertStyle", Value(int64_t(NSAlertStyleCritical))},
         {"buttonTitles", Value(Value::Array{Value(Format("Quit \"%@\"", name)), Value("Quit This Version")})}},
        nullptr, [lock, settled](const AlertContent&, int64_t response) {
          // Only the first button ends the older program. Whatever else comes back, this copy
          // gives way and brings the older one to the front.
          if (response != NSAlertFirstButtonReturn) {
            ZELO_InstanceLock::send(lock->socketPath(), request("activate"));
            Logger::setError("Quitting this version: the older version stays");
            return settled(false);
          }
          // This is a request, not a kill: the other program may first finish a page or ask its
          // own question, so its lock is polled below with no time limit.
          ZELO_InstanceLock::send(lock->socketPath(), request("terminate"));
          Logger::setError(Format("Waiting for %@ to quit", lock->editionId()));
          // Two copies on one Halden folder print every job twice: go on only once the other has gone.
          auto wait = std::make_shared<std::function<void()>>();
          *wait = [lock, settled, wait] {
            if (!lock->runningHolder()) {
              Logger::setError(Format("%@ has quit", lock->editionId()));
              // The block owns the last reference to settled. Clearing *wait destroys the block
              // and what it captured, so the callback is copied to a local first. Without the
              // clearing, the block and the pointer inside it would keep each other alive for
              // good.
              auto done = settled;
              *wait = nullptr;  // this very block goes with it
              return done(true);
            }
            // Each poll is a new entry on the main queue, which stays free for windows and events
            // in between.
            dispatch::Queue::main()->asyncAfter(0.25, [wait] { if (*wait) (*wait)(); });
          };
          (*wait)();
        });
    // No answer yet: the alert's block calls settled.
    return;
  }
  settled(true);
}

void AppDelegate::handleInstanceRequest(const Value& r) {
  auto kind = r.string("request").value_or("");
  Logger::setError(Format("Request from another copy (PID %@): %@", r.integer("pid"), kind));
  // The request is handled on the main queue, where the rest of the start and the quit run. The
  // block holds the delegate strongly, so it lives until the request is done.
  WENDRO_Dispatch::performAsyncOnMainQueue([self = shared_from_this(), r, kind] {
    // Takes the ordinary way out, including the question about a printing page, and does not bring
    // the window forward first.
    if (kind == "terminate") return self->terminate();
    if (kind == "open") {
      std::vector<Url> urls;
      // Only absolute paths are taken, since a relative one would refer to the sender's working
      // directory. Entries that are no text or are empty are passed over.
      if (auto args = r.array("arguments"))
        for (auto& a : *args)
          if (a.asString() && !a.asString()->empty() && (*a.asString())[0] == '/')
            urls.push_back(Url::fileURLWithPath(*a.asString(), fs::is_directory(*a.asString())));
      // Before the start is complete the paths join options_.openPaths, which finishLaunch()
      // opens.
      if (self->launched_) self->applicationOpenURLs(urls);
      else
        for (auto& u : urls) self->options_.openPaths.push_back(u.path());
    }
    // Reached by "activate", by "open" even without a usable path, and by kinds not known here.
    self->desktop_->activate();
  });
}

// Gives nothing when defaults.plist was registered, otherwise the reason in words for the title
// and the alert. The tests go from the outside in: no folder, no file in it, a file that is not a
// readable dictionary. Thus the text names the first thing to put right.
std::optional<std::string> AppDelegate::registerDefaults() {
  std::optional<std::string> why;
  auto dir = WENDRO_Resources::resourcesDirectory();
  auto path = WENDRO_Resources::pathForResource("defaults", "plist");
  if (!dir) {
    std::string places;
    for (const auto& p : WENDRO_Resources::searchPath()) places += (places.empty() ? "" : ", ") + p;
    why = Format("no resource folder (looked in %@%@)", places.empty() ? "nothing" : places.c_str(),
                 std::getenv("ZELO_RESOURCES_DIR") ? ", named by ZELO_RESOURCES_DIR" : "");
  } else if (!path) {
    why = Format("no defaults.plist in %@", *dir);
  } else if (auto v = zelo::readPlistFile(*path); !v || !v->asDict()) {
    why = Format("%@ cannot be read", *path);
  } else {
    zelo::Settings::standard().registerDefaults(*v->asDict());
    return std::nullopt;
  }
  Logger::setError(Format("RESOURCES MISSING: %@; going on with the built-in defaults (printing on paper)", *why));
  // Without the file only this one default is registered, so that jobs still come out on paper
  // unless the settings say otherwise.
  zelo::Settings::standard().registerDefaults({{kPrefActuallySendPrintCommand, Value(true)}});
  return why;
}

void AppDelegate::awakeFromNib() {
  Logger::setDebug(Format("%s", "-[AppDelegate awakeFromNib]"));
  if (auto why = registerDefaults()) {
    // Replaces the title that initialize() stored, so the fault stays visible after the alert is
    // closed.
    zelo::Settings::standard().setValue(
        Value(WENDRO_NSBundle::longDescriptionWithLabel(WENDRO_NSBundle::mainBundle(), "64bitBETA") +
              " - RESOURCES MISSING: " + *why),
        kPrefMainWindowTitleString);
    alertPanelWithOptions({{"messageText", Value("Zelo-Halden cannot find its resources")},
                           {"informativeText", Value(Format("%@.\n\nJobs print on paper with the built-in defaults, "
                                                            "without the printers' colour profiles. Install the "
                                                            "program again, or name the folder in ZELO_RESOURCES_DIR.",
                                                            *why))},
                           {"alertStyle", Value(int64_t(NSAlertStyleCritical))},
                           {"buttonTitles", Value(Value::Array{Value("OK")})}},
                          window(), nullptr);
  }
  auto& b = WENDRO_NSBundle::mainBundle();
  std::string version = Format("%@ (build %@ xc-%@ sdk-%@)", b.shortVersion, b.bundleVersion, b.toolchain, b.sdkName);
  Logger::setDebug(Format("display string is %@", version));
  auto& settings = zelo::Settings::standard();
  settings.setValue(Value(version), kPrefDisplayVersionString);
  // Queued before the search below begins. The block that switches the indicator off comes at
  // least half a second later, so the two cannot change places.
  WENDRO_Dispatch::performAsyncOnMainQueue([] {
    zelo::Settings::standard().setValue(Value(true), kPrefEnableProgressIndicaton1);
    zelo::Settings::standard().setValue(Value("Checking/Mounting Halden Folder..."), kPrefTextForProgressIndicator1);
  });
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // Finding or mounting the folder can take long, so it is done off the main queue. The strong
  // reference keeps the delegate alive for the length of the search.
  WENDRO_Dispatch::performAsyncGlobal([weak] {
    auto self = weak.lock();
    if (!self) return;
    Logger::setDebug(Format("%@-%@...Trying to Find/Mount Halden Folder....", "AppDelegate", "awakeFromNib"));
    bool found = self->validateHaldenFolderAtStartup();
    Logger::setDebug(Format("%@-%@...%@ HaldenFolder...", "AppDelegate", "awakeFromNib",
                            found ? "FOUND" : "UNABLE to FIND/MOUNT"));
    // The watch is set up whether or not the folder was found; found only goes into the log. The
    // program may have begun to quit during the search or the delay, and a watch must not start
    // then.
    dispatch::Queue::main()->asyncAfter(0.5, [weak] {
      auto self = weak.lock();
      if (!self || self->terminating_) return;
      // Where a default folder was taken, the set-up from the stored setting is skipped.
      if (!self->takeDefaultHaldenFolder()) {
        self->configureHotFolder(self->fileURLForKey(ZELO_defaultsKey_FolderJobsToBePrinted));
        self->logWatchedHaldenFolder();
      }
      // If the start has not finished by now, there is no discovery yet and the line about
      // printers would say nothing true.
      if (self->launched_) self->logPrintersAndWindows();
      zelo::Settings::standard().setValue(Value(false), kPrefEnableProgressIndicaton1);
      zelo::Settings::standard().removeObjectForKey(kPrefTextForProgressIndicator1);
    });
  });
}

void AppDelegate::applicationWillFinishLaunching() {
  Logger::setDebug(Format("%s", "-[AppDelegate applicationWillFinishLaunching:]"));
  configureDebugLog();
  auto& settings = zelo::Settings::standard();
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // Settings change on any thread; what follows runs on the main queue.
  auto onMain = [weak](std::function<void(AppDelegate&)> f) {
    return [weak, f](const zelo::Change& c) {
      // A prior notice comes before the new value is in place; acting on it would read the old
      // one.
      if (c.isPrior) return;
      WENDRO_Dispatch::performAsyncOnMainQueue([weak, f] {
        if (auto self = weak.lock()) f(*self);
      });
    };
  };
  observationDebugLevel_ = zelo::observe(settings, kDebugLogLevel, onMain([](AppDelegate& a) { a.configureDebugLog(); }));
  observationAssignedPrinterMap_ = zelo::observe(
      settings, kMapLabelToSerialNumber, onMain([](AppDelegate& a) { a.printerConfigurationUpdated(nullptr); }));
  // A Halden folder written into the settings file while the program runs is watched from then on.
  observationHaldenFolder_ = zelo::observe(settings, ZELO_defaultsKey_FolderZeloHalden,
                                           onMain([](AppDelegate& a) { a.haldenFolderSettingChanged(); }));
  // The printers follow the pause whoever sets it; here it is told.
  observationPause_ = zelo::observe(settings, ZELO_defaultsKey_allPrintersSuspended, onMain([](AppDelegate& a) { a.tellPause(); }));
  // Tells the pause the settings already hold at the start; the observer above covers later
  // changes.
  tellPause();
  // The file is the user's too: what another program writes into it is read again.
  settings.watchForChanges(dispatch::Queue::main(), kSettingsLookInterval);
  observationDebugPrints_ = zelo::observe(settings, kPrefActuallySendPrintCommand, onMain([](AppDelegate& a) {
    bool paper = zelo::Settings::standard().boolForKey(kPrefActuallySendPrintCommand);
    Logger::setError(Format("Setting DEBUG prints to %s", paper ? "PAPER PRINTS" : "NO PRINTS"));
    // The title offers no change notice of its own for this setting. The pair makes those who
    // observe it read it again.
    a.willChangeValueForKey("titlePrintersSuspended");
    a.didChangeValueForKey("titlePrintersSuspended");
  }));

  auto token = std::make_shared<int>(0);
  sleepObserver_ = token;
  // The callbacks capture nothing of the delegate, so they can run at a late moment without
  // touching it.
  WENDRO_SystemSleep::addObserver(
      token,
      [] {
        Logger::setError("System wants to sleep");
        dispatch::sleepFor(0.1);
        return true;
      },
      [] {
        Logger::setError("System WILL sleep very soon");
        dispatch::sleepFor(1.0);
        Logger::setError("System WILL sleep now");
      },
      [] { Logger::setError("System is waking up"); },
      [] { Logger::setError("System is fully awake (aka ... the sleeper has awoken)"); });
}

void AppDelegate::haldenFolderSettingChanged() {
  // Before the start-up watch begins, the start-up itself takes the setting as it is then.
  if (!watcher_ || terminating_) return;
  auto halden = ZELO_folderPathForKey(ZELO_defaultsKey_FolderZeloHalden);
  if (!halden) return;  // removed: the folder watched stays until another is set
  const std::string jobs = (fs::path(*halden) / ZELO_string_JobsToBePrinted).string();
  // The new setting is compared by the path of its jobs folder, so a settings file written again
  // with the same folder leaves the running watch alone. The comparison is by text: another
  // spelling of the same folder counts as a change.
  const auto& watched = watcher_->observedPaths();
  if (std::find(watched.begin(), watched.end(), jobs) != watched.end()) return;
  watchHaldenFolder();
}

void AppDelegate::configureDebugLog() {
  // Calls within a tenth of a second run together under one key, so the call at the start and a
  // quick settings change print one banner, not two.
  WENDRO_Coalesce::runOnceForKeyAfterWaiting("configureDebugLog", dispatch::Queue::main(), 0.1, [] {
    auto& settings = zelo::Settings::standard();
    Logger::setLogLevel(settings.integerForKey(kDebugLogLevel));
    const int64_t level = Logger::logLevel();
    // Levels of 2 and up read "Everything", 1 reads "Extra", and 0 or less the normal name. The
    // name goes under a key of its own; writing to the observed level key here would set off the
    // observer again.
    settings.setValue(Value(level >= 2 ? "Everything" : level == 1 ? "Extra" : "Normal (Default)"), kDebugLogLevelName);
    Logger::setError("=+=+=+=+=+=+=+=+=+=+=+=+=");
    Logger::setError(Format(" DEBUG LEVEL[%li] = %@", static_cast<long>(level), settings.stringForKey(kDebugLogLevelName)));
    Logger::setError("=+=+=+=+==+=+=+=+=+=+=+=");
  });
}

void AppDelegate::applicationDidFinishLaunching() {
  Logger::setDebug(Format("%s", "-[AppDelegate applicationDidFinishLaunching:]"));
  removeOldPrintJobs();
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // Observed before discovery starts, so that the first printers found are already reported.
  observationPrinters_ = zelo::observe(WENDRO_USBPrinter::classObservable(), "printers", [weak](const zelo::Change& c) {
    if (c.isPrior) return;
    if (auto self = weak.lock()) self->printerConfigurationUpdated(nullptr);
  });
  // The service's condition is logged where it is found; the operator is told once, and the pages
  // that waited for it are offered again when it ends.
  ZELO_Families::observeStationCondition([weak](const std::optional<std::string>& why) {
    auto self = weak.lock();
    if (!self) return;
    // A reason means that the condition has begun, none that it has ended.
    if (why) self->deliverNotification({"Mitsubishi jobs wait: the conversion service cannot work", *why});
    else self->printerConfigurationUpdated(nullptr);
  });
  WENDRO_USBPrinter::startDiscovery();  // the instance is settled: this copy may open printers
  desktop_->activate();
  // From here on, requests open their jobs directly instead of adding to options_.openPaths, and
  // quitting removes the relaunch unit.
  launched_ = true;
  // With the choice asked for, no unit is written until the operator has answered.
  if (wantsRelaunchChoice()) showRelaunchAlert();
  else loadLaunchAgentPlist();
  ZELO_startHotFolders(shared_from_this());
}

void AppDelegate::logPrintersAndWindows() {
  std::string found;
  for (const auto& p : WENDRO_USBPrinter::printers()) found += (found.empty() ? "" : ", ") + p->description();
  if (found.empty())
    Logger::setError("No printer found yet: a printer is taken as soon as it is plugged in and switched on");
  else
    Logger::setError(Format("Printers found: %@", found));
  // withoutWindows holds the reason as text, not a mere flag, and the line quotes it.
  if (options_.withoutWindows)
    Logger::setError(Format("Running without windows: %@. Jobs are printed and filed as always; each alert is "
                            "logged and answered by its default button. To see the windows, start the program "
                            "in a desktop session or point DISPLAY at one.",
                            *options_.withoutWindows));
}

// The keys are read anew at each call. handOverToRelaunchUnit() asks too, so that the question
// appears in the copy the operator started and not in the unit's.
bool AppDelegate::wantsRelaunchChoice() const { return options_.relaunchChoice || desktop_->modifierKeysHeld(); }

void AppDelegate::showRelaunchAlert() {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  alertPanelWithOptions(
      {{"messageText", Value("Force App to Auto Relaunch on Crash or Force Quit?")},
       {"informativeText", Value("\nTo always enable auto relaunch,\nClick on \"Continue\"\n\nIf app is stuck in an "
                                 "endless auto relaunch loop,\nClick on \"Continue WithOUT Auto Relaunch\"\n\n")},
       {"buttonTitles", Value(Value::Array{Value("Continue"), Value("Continue withOUT Auto Relaunch")})}},
      window(), [weak](const AlertContent&, int64_t response) {
        auto self = weak.lock();
        if (!self) return;
        // Only the first button installs the unit; the other answer also removes one left from an
        // earlier run.
        if (response == NSAlertFirstButtonReturn) {
          self->loadLaunchAgentPlist();
          return;
        }
        self->unloadLaunchAgentPlist();
        self->desktop_->activate();
      });
}

// ---------------------------------------------------------------------------------------------------
// The relaunch unit

bool AppDelegate::loadLaunchAgentPlist() {
  using namespace ZELO_LaunchAgent;
  // Writes the relaunch unit anew and enables it. True means that the unit file is in place; what
  // systemctl answers afterwards goes into the log and does not change the result. Each earlier
  // obstacle is logged and gives false, and the program then runs on without the unit.
  if (zelo::Settings::standard().boolForKey(kLaunchWithoutRelaunch)) {
    Logger::setDebug(Format("%@-%@...NOT INSTALLING RELaunch agent !!!!!!!!!", "AppDelegate", "loadLaunchAgentPlist"));
    return false;
  }
  Logger::setDebug(Format("%@-%@...", "AppDelegate", "loadLaunchAgentPlist"));
  const std::string name = agentName(kOwnBundleIdentifier), path = agentPath(kOwnBundleIdentifier);
  Logger::setDebug(Format("launchagentName = %@", name));
  if (!userSystemdAvailable()) {
    Logger::setError("No user service manager (systemd --user): the relaunch unit is not installed");
    return false;
  }
  auto alert = [this](const std::string& text) {
    alertPanelWithOptions({{"messageText", Value("Error !!")}, {"informativeText", Value(text)},
                           {"buttonTitles", Value(Value::Array{Value("OK")})}},
                          window(), nullptr);
  };
  std::error_code ec;
  fs::create_directories(agentFolder(), ec);
  if (ec) {
    Logger::setError(Format("Error with creating directory at %@ with error = %@", agentFolder(), ec.message()));
    Logger::setDebug("===============================================================");
    return false;
  }
  // symlink_status sees a link itself, even one whose target is gone. The link is removed, so that
  // the copy below makes a new file instead of writing through it.
  if (fs::exists(fs::symlink_status(path, ec))) {
    fs::remove(path, ec);
    if (ec) {
      Logger::setError(Format("Error with removeItemAtPath: %@", ec.message()));
      // Told but not final: the copy below may still overwrite the old file, and its result
      // decides.
      alert(Format("Unable to removeItemAtPath at Path:\n%@.\n\n", ec.message()));
    }
  }
  std::optional<std::string> unit;
  // Filled in at each start, so that the unit names the executable that runs now, even after the
  // program has moved. Without a template or a known executable, unit stays empty and nothing is
  // written.
  if (auto t = templatePath(kOwnBundleIdentifier)) {
    Logger::setDebug(Format("pathToMyPlistItem = %@", *t));
    std::ifstream in(*t);
    std::stringstream text;
    text << in.rdbuf();
    auto exe = WENDRO_NSProcessInfo::pathExecutable();
    if (in && exe) unit = unitFromTemplate(text.str(), *exe, programEnvironment());
  }
  bool written = false;
  if (unit) {
    Logger::setDebug(Format("final agent plist = %@", *unit));
    // The PID in the name keeps two copies that start together from writing the same temporary
    // file.
    fs::path tmp = fs::temp_directory_path(ec) / Format("%@.%d", name, static_cast<int>(::getpid()));
    Logger::setDebug(Format("Temporary Path is %@", tmp.string()));
    {
      // The braces close the stream, so the text is out of its buffer before copy_file reads the
      // file.
      std::ofstream out(tmp, std::ios::trunc);
      out << *unit;
      written = static_cast<bool>(out);
    }
    if (written) {
      fs::copy_file(tmp, path, fs::copy_options::overwrite_existing, ec);
      written = !ec;
    }
    // A separate error code, because ec still holds the copy's result, which the message below
    // quotes.
    std::error_code ignored;
    fs::remove(tmp, ignored);
  }
  if (!written) {
    std::string why = ec ? ec.message() : std::string("no unit template");
    Logger::setError(Format("Error with copyItemAtPath: %@", why));
    alert(Format("Unable to Write to Path:\n%@.\n\n", why));
    Logger::setDebug("===============================================================");
    return false;
  }
  Logger::setDebug("first try to systemctl disable old service...");
  // The order counts: disable takes away the links of the earlier unit, daemon-reload makes the
  // manager read the new file, and enable sets the links from it. Enabling does not start the
  // unit; handOverToRelaunchUnit() does that.
  if (auto r = runTool({"--user", "disable", name}); r && !r->output.empty())
    Logger::setDebug(Format("systemctl disable returned %@", r->output));
  runTool({"--user", "daemon-reload"});
  Logger::setDebug("ready to systemctl enable...");
  if (auto r = runTool({"--user", "enable", name}); r && !r->output.empty())
    Logger::setDebug(Format("systemctl enable returned %@", r->output));
  Logger::setDebug("===============================================================");
  return true;
}

void AppDelegate::unloadLaunchAgentPlist() {
  using namespace ZELO_LaunchAgent;
  // Runs on an orderly quit and when the operator declines the relaunch. A crash does not come
  // here, so the unit stays and can start the program again.
  const std::string name = agentName(kOwnBundleIdentifier), path = agentPath(kOwnBundleIdentifier);
  Logger::setError(Format("%s launchagentName = %@", "-[AppDelegate unloadLaunchAgentPlist:]", name));
  std::error_code ec;
  // With no unit file there is nothing to undo. Otherwise disable comes first, while the file that
  // lists the links is still there, and the reload last, so that the manager forgets the removed
  // unit.
  if (fs::is_regular_file(path, ec)) {
    if (auto r = runTool({"--user", "disable", name}); r && !r->output.empty())
      Logger::setError(Format("systemctl disable returned response: %@", r->output));
    fs::remove(path, ec);
    if (ec) Logger::setError(Format("2015-09-29ovik error in deleting %@: [%@]", path, ec.message()));
    runTool({"--user", "daemon-reload"});
  }
  Logger::setError("===============================================================");
}

// ---------------------------------------------------------------------------------------------------
// Quitting

bool AppDelegate::hasJobsPrinting() const {
  for (auto& page : pagesPrinting_)
    if (page->isPrinting()) return true;
  // A page whose files left the folder while it printed is no longer listed but still prints.
  for (auto& printer : WENDRO_USBPrinter::printers())
    if (auto page = printer->currentPage(); page && page->isPrinting()) return true;
  return false;
}

// Now lets the caller quit at once. Later means that the caller must do nothing: the poll or the
// alert's block quits through quitNow(), or Cancel drops the request.
AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate() {
  Logger::setDebug(Format("%s", "-[AppDelegate applicationShouldTerminate:]"));
  // Looked at before quitPending_, so a second request made after the page has ended quits at
  // once, even with the question still on the screen. While the page prints, a second request does
  // not open a second question.
  if (!hasJobsPrinting()) return TerminateReply::Now;
  if (quitPending_) return TerminateReply::Later;
  quitPending_ = true;
  if (!WENDRO_NSObjectOpenSave::presenter()) {
    Logger::setError(Format("Quit while a page prints, with nobody to answer \"Are you sure you want to quit?\": "
                            "every printer is suspended and the program quits once the page has ended (at most "
                            "%.0f s)",
                            kQuitWaitForPrintingPage));
    // Suspended first, so that no new page starts while the present one is awaited.
    WENDRO_USBPrinter::holdAllSuspended(true);
    quitOncePagesHaveEnded(static_cast<int>(kQuitWaitForPrintingPage / 0.25));
    return TerminateReply::Later;
  }
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  alertPanelWithOptions({{"messageText", Value("Are you sure you want to quit?")},
                         {"informativeText", Value("There are jobs currently printing.")},
                         {"buttons", Value(Value::Dict{{"QUIT", Value(-1000)}, {"Cancel", Value(0)}})}},
                        window(), [weak](const AlertContent& alert, int64_t response) {
                          auto self = weak.lock();
                          // The program may have begun to quit by another way while the question
                          // was open; the answer then has no effect.
                          if (!self || self->terminating_) return;
                          // Only 0, the code given to Cancel above, keeps the program running. Any
                          // other response quits.
                          if (response == 0) {
                            // Lets a later quit ask again; left set, it would be answered with
                            // Later for as long as a page prints.
                            self->quitPending_ = false;
                            Logger::setError(Format("%s:alert %@ returned %ld", "-[AppDelegate applicationShouldTerminate:]",
                                                    alert.description(), static_cast<long>(response)));
                            return;
                          }
                          WENDRO_USBPrinter::holdAllSuspended(true);
                          // After QUIT the end of the page is not awaited: the program quits half
                          // a second later, unlike the way without a presenter above.
                          dispatch::Queue::main()->asyncAfter(0.5, [weak] {
                            if (auto self = weak.lock()) self->quitNow();
                          });
                        });
  return TerminateReply::Later;
}

void AppDelegate::quitOncePagesHaveEnded(int pollsLeft) {
  if (terminating_) return;
  // Tested before the count, so a page that ends just at the last poll still counts as ended and
  // no job is reported as left over.
  if (!hasJobsPrinting()) {
    Logger::setError("The printing page has ended: quitting");
    return quitNow();
  }
  if (pollsLeft <= 0) {
    for (auto& printer : WENDRO_USBPrinter::printers())
      if (auto page = printer->currentPage(); page && page->isPrinting())
        Logger::setError(Format("%@: the page printing did not end within %.0f s; its job stays in \"%@\" and "
                                "prints at the next start",
                                printer->debugDescription(), kQuitWaitForPrintingPage, ZELO_string_JobsToBePrinted));
    return quitNow();
  }
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  dispatch::Queue::main()->asyncAfter(0.25, [weak, pollsLeft] {
    // Counts down one quarter second a poll; a limit of 60 s would start at 240.
    if (auto self = weak.lock()) self->quitOncePagesHaveEnded(pollsLeft - 1);
  });
}

// Quits without asking, for callers where the question is settled. Both this and terminate() go
// through applicationWillTerminate(), so the clean-up is the same on either way.
void AppDelegate::quitNow() {
  if (terminating_) return;
  applicationWillTerminate();
  desktop_->quit(0);
}

void AppDelegate::applicationWillTerminate() {
  // exchange sets the flag and gives its former value in one step, so the clean-up runs once even
  // when two ways of quitting meet. The delayed blocks test the same flag before they act.
  if (terminating_.exchange(true)) return;
  // Only the copy that holds the instance owns the relaunch unit.
  if (launched_) unloadLaunchAgentPlist();
  if (jobsFolderLook_) jobsFolderLook_->cancel();
  if (watcher_) watcher_->setRun(false);
  ZELO_stopHotFolders();
  // Taken back so that a late change of the service's condition raises no notification during the
  // quit.
  ZELO_Families::observeStationCondition(nullptr);
  Logger::setError("Zelo-Halden quits");
  // Last, so that the lines logged above are written out before the process ends.
  Logger::flush();
}

void AppDelegate::handleQuitEvent() {
  Logger::setError(Format("%s", "-[AppDelegate handleQuitEvent:withReplyEvent:]"));
  terminate();
}

// The first signal quits like a request from the user and may wait for a page. One that comes
// while that quit is pending stops the waiting.
void AppDelegate::handleTerminationSignal(int signal) {
  if (!quitPending_) return handleQuitEvent();
  Logger::setError(Format("Signal %d while the quit waits: quitting at once; a page still printing keeps its job in "
                          "\"%@\"",
                          signal, ZELO_string_JobsToBePrinted));
  quitNow();
}

void AppDelegate::terminate() {
  if (terminating_) return;
  // Later ends this call without quitting; the pending quit finishes through quitNow().
  if (applicationShouldTerminate() != TerminateReply::Now) return;
  applicationWillTerminate();
  desktop_->quit(0);
}

// ---------------------------------------------------------------------------------------------------
// What the windows call

void AppDelegate::confirmResetPrinter(const PrinterPtr& printer) {
  Logger::setDebug(Format("%s %@", "-[AppDelegate confirmResetPrinter:]", printer ? printer->description() : ""));
}

std::string AppDelegate::titlePrintersSuspended() const {
  // Gives the title last stored by initialize() or awakeFromNib(), the latter when resources are
  // missing; the pause itself is not looked at here.
  return zelo::Settings::standard().stringForKey(kPrefMainWindowTitleString);
}
