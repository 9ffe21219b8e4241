#pragma once
// The bundle class's own single-instance rule, beside the application's (which asks the operator and
// hands the running copy its job packages): when another process holds this program's edition, it
// beeps, says so, brings that copy to the front and ends this process with exit status 0. Nothing in
// the program calls it; it is there for a tool that shares the program's edition.
#include <functional>
#include <string>

namespace WENDRO_NSBundle {
// Returns when no other process holds the edition; otherwise calls endProcess(0) (exit by default).
void checkForDuplicateRunningInstances(const std::string& bundleIdentifier,
                                       const std::function<void(int status)>& endProcess = nullptr);
}  // namespace WENDRO_NSBundle
