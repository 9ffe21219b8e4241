#pragma once
// The freedesktop trash of the user's home: "$XDG_DATA_HOME/Trash" ("~/.local/share/Trash" when the
// variable is unset), made when missing. Jobs go there from whichever file system they lie on (by a
// copy that appears whole when a rename cannot cross), never into a trash made beside the Halden
// folder, and an item in the trash is never replaced.
#include <optional>
#include <string>

namespace ZELO_Trash {

std::string homeTrashFolder();
// The item's place in the trash ("<trash>/files/<name>", with "<trash>/info/<name>.trashinfo"
// beside), on the disk, or nothing with the reason; the item is then where it was.
std::optional<std::string> moveToTrash(const std::string& item, std::string* error = nullptr);
// Puts a trashed item back at its former path, never over an entry that took its place, and removes
// its ".trashinfo".
bool restoreFromTrash(const std::string& trashed, const std::string& original, std::string* error = nullptr);

}  // namespace ZELO_Trash
