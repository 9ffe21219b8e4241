// The bundle class's single-instance rule: another holder of the edition ends this process with 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "AppFixture.h"
#include "app/desktop/ZELO_BundleInstanceRule.h"
#include "app/desktop/ZELO_SingleInstance.h"

namespace {

TEST(BundleInstanceRule, AnotherHolderOfTheEditionEndsThisProcessWithStatusZero) {
  testApplication();
  char tmpl[] = "/tmp/zelo-bundle-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // The lock lies beside the settings, whatever XDG_RUNTIME_DIR says.
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  const std::string edition = "com.corvane.ZeloHaldenBundleRuleTest";
  std::optional<int> ended;
  auto end = [&](int status) { ended = status; };

  // Nobody holds it, or this very process does: it returns.
  WENDRO_NSBundle::checkForDuplicateRunningInstances(edition, end);
  EXPECT_FALSE(ended);
  ZELO_InstanceLock held(edition);
  ASSERT_TRUE(held.tryAcquire());
  WENDRO_NSBundle::checkForDuplicateRunningInstances(edition, end);
  EXPECT_FALSE(ended);

  // Another process named in the lock: this one ends, with status 0.
  std::ofstream(held.lockPath(), std::ios::in | std::ios::out) << "1\n";
  WENDRO_NSBundle::checkForDuplicateRunningInstances(edition, end);
  EXPECT_EQ(ended, 0);
  held.release();
  std::filesystem::remove_all(dir);
}

}  // namespace
