// The configuration interface's profiling methods: the running state's event
// queue registered, dropped and read, without a session. Another current
// state (a session, the PLC, the front panel) has nothing to profile: 2.
#include "ConfigurationInterface.hpp"

namespace ORK710_NS {

namespace configuration_profiling_methods {
namespace {

// Object lock held: the current state when it can be profiled. The
// reference keeps it while the caller uses it.
SharedPtr<IDeviceState> ProfilableState(const SharedPtr<Supervisor>& root, IProfilableDeviceState*& profilable) {
    SharedPtr<IDeviceState> current = root ? root->GetCurrentState() : SharedPtr<IDeviceState>();
    profilable = dynamic_cast<IProfilableDeviceState*>(current.Get());
    return current;
}

}  // namespace
}  // namespace configuration_profiling_methods

int32_t ConfigurationInterface::RegisterToProfile() {
    SafeObjectLock lock(*this);
    IProfilableDeviceState* profilable = nullptr;
    const SharedPtr<IDeviceState> state = configuration_profiling_methods::ProfilableState(supervisor, profilable);
    // The empty token: refused while anybody owns the state.
    return profilable != nullptr && profilable->RegisterToProfile(SharedPtr<OwnerToken>()) ? Done : Refused;
}

int32_t ConfigurationInterface::UnRegisterToProfile() {
    SafeObjectLock lock(*this);
    IProfilableDeviceState* profilable = nullptr;
    const SharedPtr<IDeviceState> state = configuration_profiling_methods::ProfilableState(supervisor, profilable);
    return profilable != nullptr && profilable->UnRegisterToProfile(SharedPtr<OwnerToken>()) ? Done : Refused;
}

ConfigurationInterface::ProfileDataResult ConfigurationInterface::DumpProfileData(ProfileDumpContext& context) {
    ProfileDataResult result;
    SafeObjectLock lock(*this);
    IProfilableDeviceState* profilable = nullptr;
    const SharedPtr<IDeviceState> state = configuration_profiling_methods::ProfilableState(supervisor, profilable);
    const SharedPtr<EventQueue> queue = profilable != nullptr ? profilable->GetProfilingQueue() : SharedPtr<EventQueue>();
    if (!queue) {
        return result;
    }
    result.returnType = Done;
    // The completed records from the oldest on, up to one still being
    // written; each is a view of the queue's own bytes.
    const std::vector<SharedPtr<EventQueue::ItemAccessor>> records = queue->TakeFinished();
    result.rawDatas.reserve(records.size());
    for (const SharedPtr<EventQueue::ItemAccessor>& record : records) {
        result.rawDatas.push_back(SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>(record));
    }
    context.queue = queue;
    context.first = records.empty() ? SharedPtr<EventQueue::ItemAccessor>() : records.front();
    context.last = records.empty() ? SharedPtr<EventQueue::ItemAccessor>() : records.back();
    return result;
}

}  // namespace ORK710_NS
