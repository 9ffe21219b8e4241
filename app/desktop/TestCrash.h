#pragma once
// A crash on request, for the tests that look at what the log holds when the program dies. The
// variable ZELO_TEST_CRASH, read once at the launch, names the end: "segv", "abort", "throw" (an
// uncaught exception), "qfatal" (Qt's fatal message), "overflow" (of a queue thread's stack) or "asan"
// (a sanitizer's report, in such a build); the program ends so one second after its launch. With
// "filing-step=N" it kills itself (SIGKILL) at the N-th step since its launch that a crash may
// interrupt: a record of the journal written or removed, a folder synced, a job's file moved. Unset,
// nothing happens.
namespace ZELO_TestCrash {
void scheduleIfAsked();
}
