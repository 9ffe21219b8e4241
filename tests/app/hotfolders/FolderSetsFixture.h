#pragma once
// A home folder and settings of the test's own, and the manual clock, for the folder-set kinds.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "platform/dispatch/Dispatch.h"
#include "platform/settings/Settings.h"

struct FolderSetsFixture : ::testing::Test {
  std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>();
  std::filesystem::path home;

  void SetUp() override {
    char tmpl[] = "/tmp/zelo-foldersets-XXXXXX";
    home = mkdtemp(tmpl);
    setenv("HOME", home.c_str(), 1);
    zelo::Settings::standard().pointAt((home / "config").string());
    dispatch::setClock(clock);
  }
  void TearDown() override {
    dispatch::advanceAndSettle(*clock, 1.0);
    dispatch::setClock(nullptr);
    std::filesystem::remove_all(home);
  }
  static zelo::Value stored(const char* key) { return zelo::Settings::standard().valueForKey(key); }
};
