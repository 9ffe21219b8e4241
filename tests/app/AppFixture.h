#pragma once
// The application controller on emulated DNP printers with the manual clock: a temporary home with its
// XDG folders and Halden folder, a desktop that records what the controller asks of it, and a
// presenter that answers alerts and panels for the operator.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/AppDelegate.h"
#include "app/WENDRO_Panels.h"
#include "support/WENDRO_Dispatch.h"
#include "tests/dnp/DnpPageFixture.h"
#include "tests/support/FolderNames.h"

using zelo::Url;

// One QApplication for the test binary (offscreen), made on first use.
inline QApplication& testApplication() {
  static int argc = 1;
  static char name[] = "test_app";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return new QApplication(argc, argv);
  }();
  return *app;
}

struct RecordingDesktop : ZELO_Desktop {
  std::mutex m;
  std::vector<std::string> opened, trashed;
  std::vector<ZELO_Notification> notifications;
  std::vector<std::function<void()>> activations;
  bool trashWorks = true, modifiers = false;
  int quits = 0;
  int offMainThread = 0;  // the real desktop's bus and notices belong to the main thread
  void openURL(const std::string& path) override {
    std::lock_guard g(m);
    opened.push_back(path);
  }
  bool moveToTrash(const std::string& path, std::string* error) override {
    std::lock_guard g(m);
    if (!trashWorks) {
      if (error) *error = "no trash";
      return false;
    }
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    trashed.push_back(path);
    return true;
  }
  void deliverNotification(const ZELO_Notification& n, std::function<void()> activated) override {
    std::lock_guard g(m);
    if (!WENDRO_Dispatch::isMainQueue()) ++offMainThread;
    notifications.push_back(n);
    activations.push_back(activated);
  }
  bool modifierKeysHeld() override { return modifiers; }
  void activate() override {}
  void quit(int) override { ++quits; }
};

// Answers each alert with the next scripted response (else its first button) and records it.
struct ScriptedPresenter : WENDRO_NSObjectOpenSave::Presenter {
  std::vector<WENDRO_NSObjectOpenSave::AlertContent> alerts;
  std::deque<int64_t> answers;
  std::vector<std::string> chosenFolder;  // the open panel's answer: OK with these, Cancel when empty
  int panels = 0;
  void showAlert(const WENDRO_NSObjectOpenSave::AlertContent& a, QWidget*, WENDRO_NSObjectOpenSave::AlertReply reply) override {
    alerts.push_back(a);
    int64_t r = a.buttons.empty() ? 1000 : a.buttons.front().second;
    if (!answers.empty()) {
      r = answers.front();
      answers.pop_front();
    }
    if (reply) reply(a, r);
  }
  void showOpenPanel(const WENDRO_NSObjectOpenSave::OpenPanelContent&, QWidget*,
                     WENDRO_NSObjectOpenSave::OpenPanelReply reply) override {
    ++panels;
    reply(chosenFolder.empty() ? 0 : 1, chosenFolder);
  }
};

struct AppFixture : DnpPageFixture {
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  std::shared_ptr<ScriptedPresenter> presenter = std::make_shared<ScriptedPresenter>();
  std::shared_ptr<AppDelegate> app;
  fs::path halden;

  void SetUp() override {
    testApplication();
    DnpPageFixture::SetUp();
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    fs::create_directories(home / "run");
    halden = home / "Halden";
    fs::create_directories(halden);
    zelo::Settings::standard().setValue(zelo::Value(halden.string()), "prefUrlZeloHaldenFolder");
    WENDRO_NSObjectOpenSave::setPresenter(presenter);
    app = AppDelegate::make(desktop);
  }
  void TearDown() override {
    settle();
    EXPECT_EQ(desktop->offMainThread, 0) << "the desktop was called off the main thread";
    app.reset();
    WENDRO_setApplicationDelegate(nullptr);
    WENDRO_NSObjectOpenSave::setPresenter(nullptr);
    DnpPageFixture::TearDown();
  }

  // A rescan as the watcher runs it: on a serial queue of its own, which waits for the known-job list.
  // A job is taken once whole (kept still for the latency, then the images it names too): the rescans
  // that see it so follow, as the watcher's own look again does.
  void rescan() {
    rescanOnce();
    for (int i = 0; i < 2; ++i) {
      advance(1.0);
      rescanOnce();
    }
  }
  void rescanOnce() {
    static auto q = dispatch::Queue::makeSerial("test-watcher");
    Url folder = Url::fileURLWithPath(jobs().string(), true);
    q->async([a = app, folder] { a->rescanJobsFolder(folder); });
    settle();
  }
  std::vector<Url> knownJobs() {
    std::vector<Url> known;
    AppDelegate::atomicQ()->sync([&] { known = app->printPageURLs(); });
    return known;
  }

  fs::path jobs() const { return halden / "Jobs To Be Printed---NEW"; }
  fs::path printed() const { return halden / "Jobs Printed---NEW"; }
  fs::path failed() const { return halden / "Jobs Failed---NEW"; }

  // A job package as the other system writes it: the page record and its image in "Contents".
  fs::path package(const fs::path& folder, const std::string& name, int32_t media = 30, int32_t multicut = 2,
                   const std::optional<zelo::Url>& imageRef = std::nullopt) {
    fs::path pkg = folder / (name + ".zeloprintjob");
    fs::create_directories(pkg / "Contents");
    zelo::Url img = photo(name + ".png", 300, 200);
    fs::rename(img.path(), pkg / "Contents" / (name + ".png"));
    auto p = WENDRO_PrintPage_DNP::make();
    p->setMediaSize(media);
    p->setMulticut(multicut);
    p->setPrinterModel(WENDRO_PrinterModelAny);
    p->setInputImages(std::vector<zelo::Url>{imageRef.value_or(img)});
    auto data = p->archivedData();
    std::ofstream(pkg / "printpage.printpage", std::ios::binary)
        .write(reinterpret_cast<const char*>(data->data()), static_cast<std::streamsize>(data->size()));
    return pkg;
  }
};
