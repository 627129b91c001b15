// The capsules installed on the device: the application capsules, listed
// from the description files of an application folder's "Info" subfolder,
// and the firmware, listed from the firmware devices of the hardware context.
// Both are functions of this library taking the Supervisor, which the
// runtime cannot give them as members (it cannot include the document model).
#pragma once

#include <iterator>
#include <map>
#include <string>

#include "CapsuleDescription.hpp"

namespace ORK710_NS {

class Supervisor;

// Capsule type to description, ordered by type.
using CapsuleMap = std::map<std::string, CapsuleDescription>;
// Inserts into a CapsuleMap; a type already there keeps its description.
using CapsuleInserter = std::insert_iterator<CapsuleMap>;

// Inserts one description per "<name>.manifest" file of folder's "Info"
// subfolder, in listing order; a missing or empty subfolder lists nothing.
// False at the first file that cannot be read or parsed, or whose type or
// destinations would leave their folder (the descriptions inserted before it
// stay); true otherwise.
bool loadOnDeviceApplicationCapsule(Supervisor& supervisor, CapsuleInserter inserter, const char* folder);

// Inserts one description per firmware device of the Supervisor's hardware
// context, in function order: type the function's name, the installed
// version (0.0.0 unless its major is above 0), no models, codes or items,
// and the device. False when a device's version cannot be read.
bool loadOnDeviceFirmwareCapsule(Supervisor& supervisor, CapsuleInserter inserter);

}  // namespace ORK710_NS
