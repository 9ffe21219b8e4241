#pragma once
// What the logger writes while a block runs, for tests that look for a log line.
#include <gtest/gtest.h>

#include <string>

#include "support/Logger.h"

template <class F>
std::string loggedBy(F f) {
  Logger::flush();
  testing::internal::CaptureStderr();
  f();
  Logger::flush();
  return testing::internal::GetCapturedStderr();
}
