#pragma once
// The pages whose outcome is known and whose job is not filed yet. A page the printer has taken must
// never print again: its outcome is written down here before its files are moved, and the note goes
// only once they are filed, so that a job left in the jobs folder by a failed filing or by a killed
// program is filed, not printed, at the next rescan or start.
//
// One small property list per page in the program's state folder ($XDG_STATE_HOME/zelo-halden/
// journal), written whole under a temporary name, flushed to the disk and renamed into place. Entries of
// different printers are different files, so the printers' queues never share one.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ZELO_PageJournal {

struct File {
  std::string path;
  // The file recorded, not another one given its name later (inodes are used again): its device,
  // inode and birth time (the time of its last status change where the file system keeps no birth).
  uint64_t device = 0, inode = 0;
  int64_t born = 0;  // nanoseconds
};

// A start recorded before the printer was told to print: what tells afterwards whether it printed.
struct Start {
  std::string printer;  // serial number
  std::string model;
  std::optional<int64_t> printsLeft;     // the printer's count before the start; none: it gave none
  std::optional<int64_t> printsPending;  // earlier sheets the count may not show yet; none: unknown
  int64_t copies = 1;                    // sheets the start makes
};

enum class Kind {
  Outcome,   // the page printed or failed; the job is to be filed by it
  Starting,  // a start was recorded and no outcome yet: the page may be printing
  Progress,  // some of the page's copies were made; the job is to print the rest only
};

struct Entry {
  std::string id;  // the entry's own file name
  Kind kind = Kind::Outcome;
  bool printed = false;
  std::optional<Start> starting;  // with Kind::Starting
  int64_t copiesMade = 0, copiesAsked = 0;  // of a page printed pass by pass, known made
  std::string reason;  // of an outcome decided without the printer's word
  std::vector<File> files;  // the job's files in the order they are filed
  // Those of the files that are still where they were, as they were recorded.
  std::vector<std::string> presentFiles() const;
};

// Whether a recorded start printed, from the printer's count of prints left read while it was idle
// afterwards: the sheets used since the start are its own copies and up to printsPending earlier ones.
// Unknown where the count cannot tell (none, a new roll, more or fewer sheets than either answer).
enum class Verdict { NotPrinted, Printed, Unknown };
Verdict judge(const Start& start, std::optional<int64_t> printsLeftNow);

// The identity of the file at path itself (a link is not followed), as File keeps it; false when
// there is none.
bool fileIdentity(const std::string& path, uint64_t* device, uint64_t* inode, int64_t* born);

// "$XDG_STATE_HOME/zelo-halden/journal" (~/.local/state/...); none without a home folder.
std::optional<std::string> folder();
// An entry for the job's files with a fresh id, not yet written.
Entry make(const std::vector<std::string>& files, bool printed);
// Writes the entry whole and durably (its file and the folder's new name synced), replacing an entry
// of its id at once; false with the reason as the file system gave it (no space, read-only,
// permission, a folder that cannot be synced).
bool write(const Entry& entry, std::string* error);
// For the tests: every write fails with this errno (0: writes are not touched).
void setWriteFaultForTests(int error);
// Removes the entry; an entry already gone is no error. One that cannot be removed is logged once,
// and once more when a later call removes it.
bool remove(const Entry& entry, std::string* error = nullptr);
// Every readable entry, oldest first; an unreadable one is logged and left where it is.
std::vector<Entry> entries();

}  // namespace ZELO_PageJournal
