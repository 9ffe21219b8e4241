// Qt's font set-up keeps a fontconfig allocation for the life of the process; Qt 6.8 keeps each thread's
// FreeType data in a thread storage that it destroys before the main thread's.
#include <QtGlobal>

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\n"
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
         "leak:libQt6Gui.so\n"
#endif
      ;
}
