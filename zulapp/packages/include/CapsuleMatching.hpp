// What decides whether a package's capsule is for this device: its model
// names and board codes against the device's identity, and whether a new
// version of an installed application capsule counts as an upgrade.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "IDomNode.hpp"
#include "ZIDUD.String.hpp"

namespace ORK710_NS {

class Supervisor;

// The device as packages name it: the device information's public family
// and model names and board name, and the defaults document's family/model
// separator and model names.
struct DeviceIdentity {
    std::string familyName;
    std::string separator;
    std::string modelName;
    std::string boardCode;
    std::vector<std::string> modelNames;

    // Read from the published device information and the Supervisor's job
    // storage, which must be there (contract check).
    static DeviceIdentity Of(Supervisor& supervisor);
};

// A candidate model name matches when it is the family name, the separator
// and a model part as long as the model name whose characters equal the
// model name's, a lower-case 'x' on either side matching any character. An
// empty separator never matches; a shorter model part does not match.
bool ModelNameMatches(const std::string& candidate, const std::string& familyName, const std::string& separator,
                      const std::string& modelName);

// The configuration service's compatible model names: the family name, the
// separator (which may be empty) and a model part matched against the model
// code as above. A part shorter than the code also matches when the
// separator occurs in the name at the position of the part's length.
bool CompatibleModelNameMatches(const std::string& name, const std::string& familyName, const std::string& separator,
                                const std::string& modelCode);

// A candidate board code matches when it equals the device's, byte for byte.
bool BoardCodeMatches(const std::string& candidate, const std::string& boardCode);

// Whether next replaces installed as an upgrade within its major: the same
// major, and a minor above installed's or the same minor with a patch not
// below it. Suffix and build are not compared.
bool IsUpgradeWithinMajor(const VivedOzuzoveDezezazudNs::VersionNumber& next,
                          const VivedOzuzoveDezezazudNs::VersionNumber& installed);

// Whether a document (a package manifest's root) is for this device: 0 when
// its first "modelName" child matches the family name, the separator and one
// of the defaults' model names; 1 when it matches none; 2 when the child is
// missing or has no text.
int32_t CheckModelCompatibility(const SharedPtr<IDomNode>& root, Supervisor& supervisor);

}  // namespace ORK710_NS
