#include "CapsuleCopy.hpp"

#include "CapsulePaths.hpp"
#include "ZIDUD.FileUtilities.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::FileUtilities;

namespace capsule_copy {
namespace {

// Copies one file given relative to both folders: the source must be a file
// that is not a folder, the target must not exist, and no link may lie on
// either way.
bool CopyOne(const std::string& source, const std::string& target, const std::string& relative,
             FileUtilities::Durability durability) {
    if (!NoLinkBelow(source, relative) || !NoLinkBelow(target, relative)) {
        return false;
    }
    const std::string from = source + "/" + relative;
    const std::string to = target + "/" + relative;
    return FileUtilities::Exists(from.c_str()) == FileUtilities::File &&
           FileUtilities::Exists(to.c_str()) == FileUtilities::NotFound &&
           FileUtilities::CopyFile(from.c_str(), to.c_str(), durability);
}

}  // namespace
}  // namespace capsule_copy

int CopyInstalledCapsules(CapsuleMap::const_iterator first, CapsuleMap::const_iterator last,
                          const std::string& source, const std::string& target,
                          FileUtilities::Durability durability) {
    const std::string from = FolderOf(source.c_str());
    const std::string to = FolderOf(target.c_str());
    if (from.empty() || to.empty()) {
        return 1;
    }
    for (; first != last; ++first) {
        const CapsuleDescription& description = first->second;
        // A capsule naming a path outside the folders copies nothing.
        if (!IsPlainFileName(description.type)) {
            return 1;
        }
        for (const CapsuleItem& item : description.items) {
            if (!IsSafeDestination(item.destination)) {
                return 1;
            }
        }
        if (!capsule_copy::CopyOne(from, to, "Info/" + description.type + ".manifest", durability)) {
            return 1;
        }
        for (const CapsuleItem& item : description.items) {
            if (!capsule_copy::CopyOne(from, to, item.destination, durability)) {
                return 1;
            }
        }
    }
    return 0;
}

}  // namespace ORK710_NS
