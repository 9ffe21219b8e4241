// The settings file as it may be found on disk: a file that reads keeps every value through a save; a
// file that does not read is kept aside byte for byte, never overwritten.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/FuzzSupport.h"
#include "platform/settings/Settings.h"

using namespace zelo;
namespace fs = std::filesystem;

namespace {
// The input may hold this key itself, with another value, so the comparison after the save skips
// it.
constexpr const char* kTouched = "zelo.fuzz.touched";

// A file that can't be opened reads as empty Data, the same as an empty file.
Data readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Data(std::istreambuf_iterator<char>(f), {});
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string folder = fuzz::scratchFolder() + "/settings";
  const std::string path = folder + "/settings.plist";
  // Clears what the previous input left, so that an old ".unreadable" copy can't satisfy the check
  // below.
  fs::remove_all(folder);
  fs::create_directories(folder);
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // Settings opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  const Data input = fuzz::bytes(data, size);
  auto parsed = readPlist(input);
  Settings settings(path);
  // A plist that parses but has another root than a dictionary, such as an array, counts as
  // unreadable too.
  if (!parsed || !parsed->isDict()) {
    FUZZ_CHECK(readFile(path + ".unreadable") == input, "an unreadable settings file was not kept aside as it was");
    return 0;
  }
  const auto& values = *parsed->asDict();
  for (const auto& [key, value] : values) {
    FUZZ_CHECK(fuzz::sameValue(settings.valueForKey(key), value), "a setting reads otherwise than its file: " + key);
    (void)settings.boolForKey(key);
    (void)settings.integerForKey(key);
    (void)settings.doubleForKey(key);
    (void)settings.stringForKey(key);
    (void)settings.dictionaryForKey(key);
    (void)settings.arrayForKey(key);
    (void)settings.dateForKey(key);
  }
  // settings is still alive when again opens the path, so the save can't be left to its
  // destructor.
  settings.setValue(Value(true), kTouched);
  if (!fuzz::hasExactForm(*parsed, true)) return 0;
  Settings again(path);
  for (const auto& [key, value] : values)
    if (key != kTouched)
      FUZZ_CHECK(fuzz::sameValue(again.valueForKey(key), value, true), "a setting was lost in a save: " + key);
  FUZZ_CHECK(again.boolForKey(kTouched), "the changed setting was not saved");
  return 0;
}
