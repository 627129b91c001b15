// Paths that come from a package (an item's destination, a capsule's type)
// become file paths under an application folder: they must never leave it.
#pragma once

#include <string>

namespace ORK710_NS {

// A relative path of plain components: no empty, ".", ".." or NUL-holding
// component, no leading "/" and no "\".
bool IsSafeDestination(const std::string& destination);

// One plain file name: not empty, not "." or "..", no "/", "\" or NUL.
bool IsPlainFileName(const std::string& name);

// True when no existing component of folder/relative below folder is a
// symbolic link (components that do not exist yet are fine); the folder
// itself is trusted. relative must be a safe destination.
bool NoLinkBelow(const std::string& folder, const std::string& relative);

// A folder path without its trailing "/" (a lone "/" stays); "" for null.
std::string FolderOf(const char* path);

}  // namespace ORK710_NS
