#pragma once
// A crash on request, for the tests that look at what the log holds when the program dies. The
// variable ZELO_TEST_CRASH, read once at the launch, names the end: "segv", "abort", "throw" (an
// uncaught exception), "qfatal" (Qt's fatal message) or "asan" (a sanitizer's report, in such a
// build); the program ends so one second after its launch. Unset, nothing happens.
namespace ZELO_TestCrash {
void scheduleIfAsked();
}
