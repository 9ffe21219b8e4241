#pragma once
// Moving a finished job's files into "Jobs Printed---NEW" or "Jobs Failed---NEW" without ever losing or
// overwriting one: a rename that refuses to replace, a free name ("name 2.ext") when the name is taken,
// and across file systems a copy that becomes visible only when whole, then the removal of the original.
// The intake's open request takes the same road under the package's own name only.
//
// What a move did is on the disk before anything relies on it: a copy (every file and folder of it)
// and the folder it went into are synced before its original is removed, and the caller syncs the
// folders a filing moved into and out of before it drops its note of the job.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ZELO_Filing {

// name itself for n < 2, else "stem n.ext".
std::string numberedName(const std::string& name, int n);
// The first of name, "stem 2.ext", "stem 3.ext", ... that names nothing in folder.
std::string freeNameInFolder(const std::string& folder, const std::string& name);
enum class Naming {
  FreeName,  // the item's name, else the first free "stem N.ext"
  OwnName,   // the item's name only: a name taken fails the move
};
// The item's new path, or nothing with the reason and its errno (the item is then where it was, and
// nothing in folder has changed).
std::optional<std::string> moveIntoFolder(const std::string& item, const std::string& folder, std::string* error,
                                          Naming naming = Naming::FreeName, int* code = nullptr);
// The same under the given name, which must be free.
std::optional<std::string> moveIntoFolderAs(const std::string& item, const std::string& folder, const std::string& name,
                                            std::string* error, int* code = nullptr);
// The cross-file-system road on its own: copy inside a hidden partial folder of the destination,
// rename into place (never replacing) once whole, remove the original. Used by moveIntoFolder when a
// rename cannot cross.
std::optional<std::string> copyThenDelete(const std::string& item, const std::string& folder, std::string* error,
                                          Naming naming = Naming::FreeName, int* code = nullptr);
// rename(2) that never replaces an entry: 0, or -1 with errno (EEXIST when to is taken). Where the file
// system takes no rename flags, renameWithoutFlags keeps the same promise by other means.
int renameNoReplace(const char* from, const char* to);
int renameWithoutFlags(const char* from, const char* to);
// Syncs a folder's entries to the disk: 0, or the errno. A file system that keeps no folder sync of
// its own (EINVAL) makes no failure: a rename there is as lasting as it gets.
int syncFolder(const std::string& folder);
// Syncs a file, or a folder and everything inside it (links are not followed), to the disk.
int syncTree(const std::string& path);
// For the tests: called before each step of a move or of the journal that a crash or a failing disk
// may interrupt ("copy", "sync", "rename", "remove") with the path it acts on; an answer other than 0
// fails the step with that errno. None: steps run as they are.
using StepHook = std::function<int(const std::string& step, const std::string& path)>;
void setStepHookForTests(StepHook hook);
// The hook's answer for the step (0 without a hook).
int step(const std::string& name, const std::string& path);
// Removes the entries directly inside folder whose filing (their status-change time, which the move
// into the folder sets) is before the cut-off (Unix seconds); returns their paths.
std::vector<std::string> removeEntriesFiledBefore(const std::string& folder, double cutoffUnix);

}  // namespace ZELO_Filing
