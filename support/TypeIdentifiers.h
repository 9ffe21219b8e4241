#pragma once
// Uniform type identifiers by file-name extension, with their conformance, in place of the platform's
// type database.
#include <optional>
#include <string>

namespace WENDRO_UTType {

// The identifier the extension stands for (compared without case), if the table knows it.
std::optional<std::string> identifierForExtension(const std::string& extension);
// The preferred identifier for the extension that conforms to the given type, as
// UTTypeCreatePreferredIdentifierForTag with a conforming type; nothing when there is none.
std::optional<std::string> preferredIdentifierForExtension(const std::string& extension, const std::string& conformingTo);
// The type's preferred file-name extension (lower case, without the dot); nothing when it has none.
std::optional<std::string> preferredExtensionForIdentifier(const std::string& identifier);
// True when type is conformsTo or inherits from it.
bool typeConformsTo(const std::string& type, const std::string& conformsTo);

}  // namespace WENDRO_UTType
