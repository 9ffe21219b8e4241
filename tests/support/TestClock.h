#pragma once
#include <gtest/gtest.h>

#include "platform/dispatch/Dispatch.h"

// Installs a manual clock for the test and leaves nothing pending behind it.
struct ManualClockTest : ::testing::Test {
  std::shared_ptr<dispatch::ManualClock> clk = std::make_shared<dispatch::ManualClock>();
  void SetUp() override { dispatch::setClock(clk); }
  void TearDown() override {
    // let every pending delayed block run out before the clock goes away
    dispatch::advanceAndSettle(*clk, 100000.0);
    dispatch::setClock(nullptr);
  }
  void advance(double s) { dispatch::advanceAndSettle(*clk, s); }
};
