// The operator alerts reach the application's presenter on the main queue, or the log without one.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "dnp/DnpAlerts.h"
#include "platform/dispatch/Dispatch.h"
#include "support/Logger.h"
#include "tests/dnp/StandIns.h"


// The presenter is set for the whole process, so each test sets the one it needs before it shows
// anything.
TEST(DnpAlerts, ShownOnTheMainQueueWithTheirTexts) {
  auto r = std::make_shared<AlertRecorder>();
  WENDRO_setDNPAlertPresenter(r);
  // The join ends both calls before the first check. An empty recorder at that point therefore
  // proves that they only queued their work, and not that they had yet to run.
  std::thread([] {
    dnp_showAlert(dnp_powerCycleAlert(std::string("/res/D620A_LSide.png")));
    dnp_showAlert(dnp_printerBusyAlert(std::nullopt));
  }).join();
  EXPECT_TRUE(r->shown.empty());  // handed over, never run on the caller's thread
  // The main queue is run here, on the test's own thread, until both alerts have arrived. The size
  // is asserted next because the lines after it index into the list.
  dispatch::runMainQueueUntil([&] { return r->shown.size() == 2; });
  ASSERT_EQ(r->shown.size(), 2u);
  EXPECT_EQ(r->shown[0].messageText, "Please power-cycle the selected printer now to complete the process!");
  EXPECT_EQ(r->shown[0].iconPath, "/res/D620A_LSide.png");
  EXPECT_EQ(r->shown[1].messageText, "The Selected Printer is Unavailable. (Busy)");
  for (const auto& a : r->shown) {
    EXPECT_EQ(a.informativeText, "");
    EXPECT_TRUE(a.buttonTitles.empty());  // the platform's one default button
  }
  EXPECT_EQ(r->onMainQueue, (std::vector<bool>{true, true}));
  WENDRO_setDNPAlertPresenter(nullptr);
}

TEST(DnpAlerts, LoggedWithoutAPresenter) {
  WENDRO_setDNPAlertPresenter(nullptr);
  // Flushing before the capture keeps earlier lines out of it, and the second flush brings the
  // alert's line in before the text is read.
  Logger::flush();
  testing::internal::CaptureStderr();
  dnp_showAlert(dnp_printerBusyAlert(std::nullopt));
  dispatch::pumpMainQueue();
  Logger::flush();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("The Selected Printer is Unavailable. (Busy)"), std::string::npos) << log;
}
