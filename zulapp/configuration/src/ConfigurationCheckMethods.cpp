// The factory copy, the compatibility checks and the storage checks of the
// configuration interface.
#include "ConfigurationInterface.hpp"

#include "CapsuleMatching.hpp"
#include "DomDocument.hpp"
#include "EnvironmentRecords.hpp"
#include "ExternalInterfaceData.hpp"
#include "JobStorage.hpp"
#include "RunningJob.hpp"
#include "Schema.hpp"

namespace ORK710_NS {

namespace configuration_check_methods {
namespace {

using VivedOzuzoveDezezazudNs::BytesBuffer;

// Whether name is one of the device's compatible model names. An empty
// separator matches only when allowed (model names of documents need one).
bool IsCompatibleModelName(Supervisor& supervisor, const std::string& name, bool emptySeparatorMatches) {
    const DeviceIdentity identity = DeviceIdentity::Of(supervisor);
    if (identity.separator.empty() && !emptySeparatorMatches) {
        return false;
    }
    // The first code that matches ends the search. A device that lists no model names runs through
    // the loop without a hit, so no name is compatible with it.
    for (const std::string& code : identity.modelNames) {
        if (CompatibleModelNameMatches(name, identity.familyName, identity.separator, code)) {
            return true;
        }
    }
    return false;
}

}  // namespace
}  // namespace configuration_check_methods

// Needs an open session. The owner token handed to the Supervisor is the one this configurator
// holds the device's objects with, so the copy is requested in the name of the session's owner.
int32_t ConfigurationInterface::copyCurrentToFactory() {
    SafeObjectLock lock(*this);
    if (!IsSessionOpen()) {
        return NoSession;
    }
    // The copier the packages layer installs copies each capsule's listed
    // files only from inside its folder.
    return supervisor->CopyCurrentToFactory(GetOwnerToken()) ? Done : Refused;
}

int32_t ConfigurationInterface::resetCurrentToFactory() {
    SafeObjectLock lock(*this);
    if (!IsSessionOpen()) {
        return NoSession;
    }
    return supervisor->ResetCurrentToFactory(GetOwnerToken()) ? Done : Refused;
}

// Works without a session. It has two answers, Done and BadSchema, so a caller cannot tell a
// Supervisor without a store from a name that does not match.
int32_t ConfigurationInterface::CheckDeviceCompatibility(const std::string& modelName) {
    SafeObjectLock lock(*this);
    if (!supervisor || !supervisor->jobStorage) {
        return BadSchema;
    }
    return configuration_check_methods::IsCompatibleModelName(*supervisor, modelName, true) ? Done : BadSchema;
}

// Goes from the cheapest test to the most specific one: size, parse, root element, schema version,
// model name. A failure at any stage gives BadSchema, and neither the session nor the store is
// changed.
int32_t ConfigurationInterface::CheckManifestCompatibility(const std::string& document) {
    SafeObjectLock lock(*this);
    // The size is bounded here because the buffer below takes its length as int32_t; a larger
    // document would otherwise be cast to a wrong length.
    if (!supervisor || !supervisor->jobStorage || document.empty() ||
        document.size() > static_cast<size_t>(INT32_MAX)) {
        return BadSchema;
    }
    const SharedPtr<BytesBuffer> text =
        MakeShared<BytesBuffer>(document.data(), static_cast<int32_t>(document.size()));
    // Each step yields an empty pointer when the one before it did, so the single test of rootName
    // covers a failed buffer, a failed parse and a missing root.
    const SharedPtr<IDomDocument> parsed = text ? DomDocument::CreateFromBuffer(text) : SharedPtr<IDomDocument>();
    const SharedPtr<IDomNode> root = parsed ? parsed->GetRoot() : SharedPtr<IDomNode>();
    const SharedPtr<VivedOzuzoveDezezazudNs::String> rootName = root ? root->GetName() : nullptr;
    if (!rootName) {
        return BadSchema;
    }
    const auto& kinds = SchemaRegistry();
    // The root element's name selects the schema the version is checked against, so an
    // unregistered root name is refused before any version is looked at.
    const auto kind = kinds.find(rootName->ToString());
    if (kind == kinds.end() || CheckSchemaVersion(*kind->second, root) != Schema::Accepted) {
        return BadSchema;
    }
    const SharedPtr<IDomNode> model = root->GetChild("modelName");
    if (!model) {
        return BadSchema;
    }
    // With false as the last argument, a device whose separator is empty refuses each document
    // here, although CheckDeviceCompatibility may accept the same model name.
    return configuration_check_methods::IsCompatibleModelName(*supervisor, Records::TextOf(model), false) ? Done
                                                                                                          : BadSchema;
}

// Without a session this reports a recorded state; with one it tries the job and environment of
// the chosen view through LoadRunningJob. The actual flag selects the committed view instead of
// the session's. A result returned untouched keeps its default code, which tells the caller that
// no state could be determined.
ConfigurationInterface::StorageValidityResult ConfigurationInterface::CheckStorage(bool actual) {
    SafeObjectLock lock(*this);
    StorageValidityResult result;
    if (!IsSessionOpen()) {
        // The state recorded when the running job was last loaded. An
        // environment that could not be read was recorded as not configured.
        const int32_t state = Running().GetSnapshot().jobState;
        // A recorded value outside 0 to 4 is not passed on; the result then keeps its default
        // code.
        if (state >= 0 && state <= 4) {
            result.returnType = Done;
            result.storageState = state;
        }
        return result;
    }
    const SharedPtr<EnvironmentAccessorBase> environment =
        actual ? GetActualEnvironmentAccessor() : GetEnvironmentAccessor();
    // A missing environment is a finding and not a failed check, so the code is Done and the state
    // carries the news. The same holds for a missing job below.
    if (!environment) {
        result.returnType = Done;
        result.storageState = NotConfigured;
        return result;
    }
    SharedPtr<BankAccessorBase> job;
    // The accessor has two separate outcomes: false means the view could not be opened, while true
    // with an empty job means that the bank holds none.
    if (!(actual ? GetActualJobAccessor(job) : GetJobAccessor(job))) {
        return result;
    }
    if (!job) {
        result.returnType = Done;
        result.storageState = NoBank;
        return result;
    }
    JobStorage& storage = *supervisor->jobStorage;
    // The cast gives null when the store's running state is of another type; the site then gets an
    // empty output token.
    const auto* running = dynamic_cast<RunningDeviceState*>(storage.runningState.Get());
    const RunningJobSite site{supervisor, &storage.DefaultsUnsafe(),
                              running != nullptr ? running->OutputToken() : SharedPtr<OwnerToken>()};
    bool environmentUnreadable = false;
    const int32_t loaded = LoadRunningJob(site, *job, environment, nullptr, &environmentUnreadable);
    // LoadRunningJob can answer NotConfigured for an environment it could not read, and the flag
    // tells that case apart. It is reported as BankUnreadable, whereas NotConfigured without the
    // flag matches neither branch and leaves the default result.
    if (loaded == NotConfigured && environmentUnreadable) {
        result.returnType = Done;
        result.storageState = BankUnreadable;
    } else if (loaded == Loaded || loaded == BankUnreadable || loaded == LoadedWithWarning) {
        result.returnType = Done;
        result.storageState = loaded;
    }
    return result;
}

ConfigurationInterface::StorageValidityResult ConfigurationInterface::CheckStorageValidity() {
    return CheckStorage(false);
}

ConfigurationInterface::StorageValidityResult ConfigurationInterface::CheckActualStorageValidity() {
    return CheckStorage(true);
}

}  // namespace ORK710_NS
