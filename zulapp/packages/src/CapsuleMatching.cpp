#include "CapsuleMatching.hpp"

#include "EnvironmentRecords.hpp"
#include "JobStorage.hpp"
#include "LogPrint.h"
#include "ReservedArea.hpp"
#include "Supervisor.hpp"

namespace ORK710_NS {

namespace {

constexpr const char* Module = "zulapp/packages/CapsuleMatching";

}  // namespace

DeviceIdentity DeviceIdentity::Of(Supervisor& supervisor) {
    if (!supervisor.jobStorage) {
        RaiseConditionViolation("supervisor.jobStorage", Module, __LINE__);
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

bool ModelNameMatches(const std::string& candidate, const std::string& familyName, const std::string& separator,
                      const std::string& modelName) {
    if (separator.empty() || candidate.size() > familyName.size() + separator.size() + modelName.size()) {
        return false;
    }
    if (candidate.compare(0, familyName.size(), familyName) != 0) {
        return false;
    }
    // The separator directly follows the family name.
    if (candidate.find(separator, familyName.size()) != familyName.size()) {
        return false;
    }
    const size_t start = familyName.size() + separator.size();
    const size_t length = candidate.size() - start;
    // A model part shorter than the model name is not a model of this device.
    if (length != modelName.size()) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        const char c = candidate[start + i];
        const char m = modelName[i];
        if (c != m && c != 'x' && m != 'x') {
            return false;
        }
    }
    return true;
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
