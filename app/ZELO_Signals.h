#pragma once
// SIGTERM, SIGINT and SIGHUP as the application's termination request: the handler only writes a byte
// to a pipe; a thread of its own reads it and queues the request on the main queue, where the work is done.
#include <functional>

namespace ZELO_Signals {
// Once; request runs on the main queue for every signal that arrives.
void installTerminationRequests(std::function<void(int signal)> request);
}  // namespace ZELO_Signals
