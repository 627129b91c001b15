// Copying installed application capsules from one application folder to
// another: the commit completes the update folder with the capsules a package
// does not replace, and the factory copy copies the whole current folder.
#pragma once

#include <string>

#include "InstalledCapsules.hpp"
#include "ZIDUD.FileUtilities.hpp"

namespace ORK710_NS {

// For each description of [first, last), in map order: copies its description
// file ("Info/<type>.manifest") and then each item's file from source to
// target. A type or destination that is not a plain path below the folder, a
// symbolic link on the way, a source file that is missing or a folder, or a
// target file that already exists stops the copy. 0 when every capsule was
// copied, 1 at the first failure; what was copied before it stays. Each file
// and folder is synced as it is made unless the caller syncs the target's
// file system afterwards (LeftToCaller).
int CopyInstalledCapsules(CapsuleMap::const_iterator first, CapsuleMap::const_iterator last,
                          const std::string& source, const std::string& target,
                          VivedOzuzoveDezezazudNs::FileUtilities::Durability durability =
                              VivedOzuzoveDezezazudNs::FileUtilities::Durability::Synced);

}  // namespace ORK710_NS
