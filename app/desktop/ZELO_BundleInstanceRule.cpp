/*
 * Probes the edition's lock without ever taking it, and turns a foreign holder into a request over
 * that holder's socket, followed by the end of this process.
 */
#include "app/desktop/ZELO_BundleInstanceRule.h"

#include <unistd.h>

#include <QApplication>
#include <cstdlib>

#include "app/desktop/ZELO_SingleInstance.h"
#include "platform/base/Format.h"
#include "support/Logger.h"

namespace WENDRO_NSBundle {

void checkForDuplicateRunningInstances(const std::string& bundleIdentifier, const std::function<void(int)>& endProcess) {
  Logger::setError(zelo::Format("%@-%@...", "NSBundle", "checkForDuplicateRunningInstances"));
  ZELO_InstanceLock lock(bundleIdentifier);
  auto other = lock.runningHolder();
  // flock treats each open of the file as a separate owner, so a lock this same process holds also
  // shows up as held; comparing process identifiers keeps it from ending itself.
  if (!other || *other == static_cast<int64_t>(::getpid())) return;
  Logger::setError("already running an instance of our app bundleIdentifier...");
  QApplication::beep();
  Logger::setError(zelo::Format("Inside %@ => %@...Another Instance of this app is already running...", "NSBundle",
                                "checkForDuplicateRunningInstances"));
  // The running copy comes to the front (it answers every request so).
  ZELO_InstanceLock::send(lock.socketPath(),
                          zelo::Value(zelo::Value::Dict{{"request", zelo::Value("activate")},
                                                        {"pid", zelo::Value(static_cast<int64_t>(::getpid()))}}),
                          1000);
  // A supplied endProcess may return, and then the caller goes on running.
  if (endProcess) return endProcess(0);
  std::exit(0);
}

}  // namespace WENDRO_NSBundle
