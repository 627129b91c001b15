// What a package installs: the description of one application or firmware
// capsule, and the identifier by which a client names it.
#pragma once

#include <string>
#include <vector>

#include "ZIDUD.String.hpp"

namespace HalNs {
class IFirmwareManager;
}

namespace ORK710_NS {

// One content file of an application capsule: where it goes, relative to an
// application folder ("/" names subfolders), and the archive entry holding it.
struct CapsuleItem {
    std::string destination;
    std::string name;

    bool operator==(const CapsuleItem&) const = default;
};

struct CapsuleDescription {
    // Application capsule: the type text of the package manifest (it names the
    // description file). Firmware capsule: the device function's name.
    std::string type;
    std::vector<std::string> models;  // compatible model names, document order
    std::vector<std::string> gels;    // compatible board codes, document order
    VivedOzuzoveDezezazudNs::VersionNumber version;
    std::vector<CapsuleItem> items;   // application capsules only
    // The firmware device a firmware listing found it on; null otherwise.
    HalNs::IFirmwareManager* firmware = nullptr;
};

// The capsule identifier: lower-case hexadecimal SHA-1 of the type, then every
// model name, then every board code, with nothing in between. Version and
// items are not part of it.
std::string Sha1HexDigest(const CapsuleDescription& description);

}  // namespace ORK710_NS
