// Qt's font set-up keeps a fontconfig allocation for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }
