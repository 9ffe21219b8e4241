#pragma once
// A locale that writes numbers with a decimal comma (German), made by the tests with localedef in a
// folder of their own (LOCPATH), so that the machine need not have it. As Qt does, a test may make it the
// process's locale; or give a child program LANG and LOCPATH for it.
#include <fcntl.h>
#include <locale.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <string>

extern char** environ;

namespace zelotest {

struct DecimalCommaLocale {
  std::string name = "de_DE.UTF-8";
  std::string folder;  // for LOCPATH
  std::string whyNot;  // empty when it was made

  // Made once per process, removed when it ends.
  static const DecimalCommaLocale& get() {
    static const DecimalCommaLocale made = make();
    return made;
  }
  // LANG and LOCPATH for a child that should run under it. glibc's newlocale keeps an allocation for
  // good when LOCPATH is set, which no station has: LeakSanitizer is told to pass over it.
  std::map<std::string, std::string> environment() const {
    return {{"LANG", name},
            {"LC_ALL", name},
            {"LOCPATH", folder},
            {"LSAN_OPTIONS", std::string("suppressions=") + ZELO_SOURCE_DIR + "/tests/lsan.supp"}};
  }

 private:
  static DecimalCommaLocale make() {
    DecimalCommaLocale l;
    namespace fs = std::filesystem;
    if (!fs::exists("/usr/share/i18n/locales/de_DE") || !fs::exists("/usr/share/i18n/charmaps/UTF-8.gz")) {
      l.whyNot = "no locale sources to make " + l.name + " from (Debian package locales)";
      return l;
    }
    char t[] = "/tmp/zelo-locale-XXXXXX";
    if (!mkdtemp(t)) {
      l.whyNot = "no temporary folder for the locale";
      return l;
    }
    l.folder = t;
    static std::string removeAtExit;
    removeAtExit = l.folder;
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removeAtExit, ec);
    });
    std::string out = l.folder + "/" + l.name;
    const char* argv[] = {"localedef", "-c", "-i", "de_DE", "-f", "UTF-8", out.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "localedef", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      l.whyNot = "localedef is missing (Debian package libc-bin)";
      return l;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // setlocale, not newlocale (see environment()); LOCPATH only while it is used, so that other
    // children do not inherit it.
    setenv("LOCPATH", l.folder.c_str(), 1);
    if (!setlocale(LC_NUMERIC, l.name.c_str())) l.whyNot = "localedef did not make " + l.name;
    setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    return l;
  }
};

// While it lives, the process's locale is the decimal-comma one, as Qt makes it from LANG=de_DE.UTF-8.
struct DecimalCommaScope {
  bool active = false;
  DecimalCommaScope() {
    const auto& l = DecimalCommaLocale::get();
    if (!l.whyNot.empty()) return;
    setenv("LOCPATH", l.folder.c_str(), 1);
    active = setlocale(LC_ALL, l.name.c_str()) != nullptr;
  }
  ~DecimalCommaScope() {
    setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
  }
};

}  // namespace zelotest

// Skips the test, saying why, where the locale cannot be made here.
#define ZELO_REQUIRE_DECIMAL_COMMA_LOCALE()                                                      \
  do {                                                                                           \
    const auto& zeloLocale = zelotest::DecimalCommaLocale::get();                                \
    if (!zeloLocale.whyNot.empty()) GTEST_SKIP() << "no decimal-comma locale: " << zeloLocale.whyNot; \
  } while (0)
