/*
 * Lists the capsules present on the device as descriptions keyed by type, written through the
 * caller's inserter. Applications come from the description files in the folder's Info directory,
 * firmware from the managers in the supervisor's context. Both functions stop at the first
 * failure, and entries inserted before it stay in the caller's container.
 */
#include "InstalledCapsules.hpp"

#include <climits>

#include "CapsuleDocuments.hpp"
#include "HalContext.hpp"
#include "Supervisor.hpp"
#include "ZIDUD.FileUtilities.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::FileUtilities;
using VivedOzuzoveDezezazudNs::SharedPtr;

namespace installed_capsules {
namespace {

// Only the text after the last dot counts, and case matters: "a.b.manifest" passes, "manifest"
// without a dot does not.
bool IsDescriptionFileName(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot != std::string::npos && name.compare(dot + 1, std::string::npos, "manifest") == 0;
}

}  // namespace
}  // namespace installed_capsules

bool loadOnDeviceApplicationCapsule(Supervisor& /*supervisor*/, CapsuleInserter inserter, const char* folder) {
    std::string info = folder != nullptr ? folder : "";
    if (!info.empty() && info.back() != '/') info += '/';
    info += "Info/";
    const SharedPtr<FileUtilities::NameList> names = FileUtilities::ListDirectory(info.c_str(), false);
    // A null list skips the loop, so it reads as no capsules and not as a failure.
    for (int i = 0; names && i < names->Count(); ++i) {
        const std::string& name = names->ItemAt(i);
        if (!installed_capsules::IsDescriptionFileName(name)) continue;
        const SharedPtr<BytesBuffer> text = FileUtilities::ReadFile((info + name).c_str());
        CapsuleDescription description;
        if (!ParseDescriptionFile(text, description)) {
            return false;
        }
        // The key is copied before the description is moved from, so it does not depend on what
        // the move leaves behind.
        const std::string type = description.type;
        *inserter = CapsuleMap::value_type(type, std::move(description));
    }
    return true;
}

bool loadOnDeviceFirmwareCapsule(Supervisor& supervisor, CapsuleInserter inserter) {
    for (HalNs::IFirmwareManager* manager : supervisor.context.GetFirmwareManagers()) {
        const HalNs::HardwareInfo* hardware = manager->GetHardwareInfo();
        CapsuleDescription description;
        description.type = HalNs::FunctionEnumName(hardware != nullptr ? hardware->Function : HalNs::NONE);
        HalNs::FirmwareVersion installed;
        if (!manager->GetVersion(installed)) {
            return false;
        }
        // Only a version with a major above 0 and numbers that fit is taken.
        if (installed.Major > 0 && installed.Major <= INT32_MAX && installed.Minor <= INT32_MAX &&
            installed.Patch <= INT32_MAX) {
            // The range test makes these casts lossless. A version that fails it, such as 0.9.0,
            // leaves the description's version at its default, and the capsule is still listed.
            // The build number is not carried over.
            description.version.Major = static_cast<int32_t>(installed.Major);
            description.version.Minor = static_cast<int32_t>(installed.Minor);
            description.version.Patch = static_cast<int32_t>(installed.Patch);
            description.version.Suffix = VivedOzuzoveDezezazudNs::String(installed.Suffix);
        }
        description.firmware = manager;
        const std::string type = description.type;
        *inserter = CapsuleMap::value_type(type, std::move(description));
    }
    return true;
}

}  // namespace ORK710_NS
