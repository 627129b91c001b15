#include "CapsuleMatching.hpp"

#include "EnvironmentRecords.hpp"
#include "JobStorage.hpp"
#include "LogPrint.h"
#include "ReservedArea.hpp"
#include "Supervisor.hpp"

namespace ORK710_NS {

namespace capsule_matching {
namespace {

constexpr const char* MatchingModule = "zulapp/packages/CapsuleMatching";

}  // namespace
}  // namespace capsule_matching

DeviceIdentity DeviceIdentity::Of(Supervisor& supervisor) {
    if (!supervisor.jobStorage) {
        RaiseConditionViolation("supervisor.jobStorage", capsule_matching::MatchingModule, __LINE__);
    }
    const DefaultOptions& defaults = supervisor.jobStorage->Defaults();
    DeviceIdentity identity;
    identity.familyName = ReservedArea::PublicFamilyName().ToString();
    identity.separator = defaults.publicFamilyModelSeparator;
    identity.modelName = ReservedArea::PublicModelName().ToString();
    identity.boardCode = ReservedArea::BoardName().ToString();
    identity.modelNames = defaults.modelNames;
    return identity;
}

namespace capsule_matching {
namespace {

// The model part of name from start on against code, character by
// character, a lower-case 'x' on either side matching any character; the
// part must not be longer than code.
bool ModelPartMatches(const std::string& name, size_t start, const std::string& code) {
    const size_t length = name.size() - start;
    if (length > code.size()) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        const char c = name[start + i];
        const char m = code[i];
        if (c != m && c != 'x' && m != 'x') {
            return false;
        }
    }
    return true;
}

// The name begins with the family name, directly followed by the separator.
bool HasFamilyAndSeparator(const std::string& name, const std::string& familyName, const std::string& separator) {
    return name.compare(0, familyName.size(), familyName) == 0 &&
           name.find(separator, familyName.size()) == familyName.size();
}

}  // namespace
}  // namespace capsule_matching

bool ModelNameMatches(const std::string& candidate, const std::string& familyName, const std::string& separator,
                      const std::string& modelName) {
    if (separator.empty() || candidate.size() > familyName.size() + separator.size() + modelName.size()) {
        return false;
    }
    if (!capsule_matching::HasFamilyAndSeparator(candidate, familyName, separator)) {
        return false;
    }
    const size_t start = familyName.size() + separator.size();
    // A model part shorter than the model name is not a model of this device.
    return candidate.size() - start == modelName.size() &&
           capsule_matching::ModelPartMatches(candidate, start, modelName);
}

bool CompatibleModelNameMatches(const std::string& name, const std::string& familyName, const std::string& separator,
                                const std::string& modelCode) {
    if (name.empty() || name.size() < familyName.size() ||
        name.size() > familyName.size() + separator.size() + modelCode.size()) {
        return false;
    }
    if (!capsule_matching::HasFamilyAndSeparator(name, familyName, separator)) {
        return false;
    }
    const size_t start = familyName.size() + separator.size();
    if (!capsule_matching::ModelPartMatches(name, start, modelCode)) {
        return false;
    }
    // A shorter part counts when the separator occurs at the part's length
    // in the name (always, for an empty separator).
    const size_t rest = name.size() - start;
    return rest == modelCode.size() || name.find(separator, rest) == rest;
}

bool BoardCodeMatches(const std::string& candidate, const std::string& boardCode) { return candidate == boardCode; }

bool IsUpgradeWithinMajor(const VivedOzuzoveDezezazudNs::VersionNumber& next,
                          const VivedOzuzoveDezezazudNs::VersionNumber& installed) {
    if (next.Major != installed.Major) {
        return false;
    }
    return next.Minor > installed.Minor || (next.Minor == installed.Minor && next.Patch >= installed.Patch);
}

int32_t CheckModelCompatibility(const SharedPtr<IDomNode>& root, Supervisor& supervisor) {
    const SharedPtr<IDomNode> node = root ? root->GetChild("modelName") : SharedPtr<IDomNode>();
    const std::string candidate = Records::TextOf(node);
    if (candidate.empty()) {
        return 2;
    }
    const DeviceIdentity identity = DeviceIdentity::Of(supervisor);
    for (const std::string& model : identity.modelNames) {
        if (ModelNameMatches(candidate, identity.familyName, identity.separator, model)) {
            return 0;
        }
    }
    return 1;
}

}  // namespace ORK710_NS
