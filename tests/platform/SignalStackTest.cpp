// A crash on any thread is reported only when that thread has a signal stack of its own (a full stack
// cannot run the report): every thread the program's own code starts takes one first. The threads are
// found where they are made, in the program's sources, so that a thread that runs seldom (the colour
// transform of a drawing) is checked as surely as one that runs always.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/Slurp.h"

namespace fs = std::filesystem;

namespace {

// The body of the block whose '{' is at open, or empty when it does not close.
std::string blockAt(const std::string& text, size_t open) {
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    if (text[i] == '}' && --depth == 0) return text.substr(open + 1, i - open - 1);
  }
  return {};
}

// Whether a thread whose body is this block takes a signal stack first: itself, or the one function of
// this file that it calls.
bool takesSignalStack(const std::string& file, const std::string& body) {
  static const std::regex first(R"(^\s*(?:zelo::)?ensureSignalStack\(\);)");
  if (std::regex_search(body, first)) return true;
  std::smatch call;
  static const std::regex onlyCall(R"(^\s*(?:\w+(?:->|\.))?(\w+)\(\);\s*$)");
  if (!std::regex_match(body, call, onlyCall)) return false;
  const std::regex definition("\\b" + call[1].str() + R"(\(\)\s*\{)");
  std::smatch def;
  if (!std::regex_search(file, def, definition)) return false;
  return std::regex_search(blockAt(file, static_cast<size_t>(def.position(0) + def.length(0) - 1)), first);
}

TEST(SignalStack, EveryThreadTheProgramStartsTakesASignalStackFirst) {
  const fs::path top = ZELO_SOURCE_DIR;
  static const std::regex start(R"(std::(?:thread|jthread|async)\s*[({])");
  std::vector<std::string> without;
  int threads = 0;
  for (const char* folder : {"support", "platform", "core", "dnp", "mitsubishi", "app", "Pixavon", "Varnix"}) {
    for (const auto& e : fs::recursive_directory_iterator(top / folder)) {
      if (e.path().extension() != ".cpp" && e.path().extension() != ".h") continue;
      const std::string text = slurp(e.path());
      for (auto m = std::sregex_iterator(text.begin(), text.end(), start); m != std::sregex_iterator(); ++m) {
        // The thread's function: the first block after the start (a lambda's body).
        const size_t open = text.find('{', static_cast<size_t>(m->position(0)) + (m->str().back() == '{' ? 0 : 1));
        const size_t line = static_cast<size_t>(std::count(text.begin(), text.begin() + m->position(0), '\n')) + 1;
        ++threads;
        if (open == std::string::npos || !takesSignalStack(text, blockAt(text, open)))
          without.push_back(fs::relative(e.path(), top).string() + ":" + std::to_string(line));
      }
    }
  }
  EXPECT_GE(threads, 10) << "the threads were not found";
  EXPECT_TRUE(without.empty()) << "threads without a signal stack: " << ::testing::PrintToString(without);
}

}  // namespace
