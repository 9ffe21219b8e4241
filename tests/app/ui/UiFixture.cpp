// The fixture's Qt object, compiled once.
#include "tests/app/ui/UiFixture.h"

#include "moc_UiFixture.cpp"

// Fontconfig keeps its configuration for the life of the process; Qt's offscreen fonts load it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
