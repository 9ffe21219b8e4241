#pragma once
// The platform's own log call, for the few places that write past the Logger: one line
// "yyyy-MM-dd HH:mm:ss.SSS process[pid:tid] text" on the standard error stream, written at once.
#include <string>

namespace zelo {

void platformLog(const std::string& text);
// A line for the program's log: through the route the program's logger set (in its format, into its
// file), else as platformLog writes it.
void logLine(const std::string& text);
void setLogRoute(void (*route)(const std::string& text));
// The name of the running program (its executable's file name).
std::string processName();

}  // namespace zelo
