// The fixture's Qt object, compiled once.
#include "tests/app/ui/UiFixture.h"

#include "moc_UiFixture.cpp"

