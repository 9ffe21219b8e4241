#include "support/Logger.h"
#include "platform/base/Format.h"

int main(int argc, char** argv) {
  Logger::setError(zelo::Format("%s started", "zelo-halden"));
  Logger::flush();
  return 0;
}
