/*
 * Runs a client's configuration session on the device: it exposes a device state to the
 * Supervisor, takes two shared thread pools in Build, answers keep-alive polls and holds a bounded
 * queue of live images. Containers come from the ConfigurationInterfaceState through
 * LiveQueueIntake, which wraps them in work items; a poll takes the oldest one out, while retired
 * or cleared items go to the Supervisor's finalization. The queue, the pools and the sensor area
 * are shared under the object lock. Build has to run first, since it supplies the Supervisor that
 * the other paths rely on.
 */
#include "ConfigurationInterface.hpp"

#include "ConfigurationModule.hpp"
#include "Gos.h"
#include "JobStorage.hpp"
#include "LogPrint.h"
#include "ReservedArea.hpp"
#include "SensorWindow.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::GetMostDerivedObject;
using VivedOzuzoveDezezazudNs::IFinalizer;
using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::WaitToken;

namespace configuration_interface {
namespace {

// The middle of the Gos task priorities, which the pools run at.
uint32_t MiddlePriority() { return (GOS_task_get_min_priority() + GOS_task_get_max_priority()) / 2; }

// Gives either a fully instanced state or an empty pointer. A state that was allocated but did not
// become instanced is dropped here, so the null checks on configurationState elsewhere cover both
// failures.
SharedPtr<ConfigurationInterfaceState> MakeState(ConfigurationInterface& owner) {
    SharedPtr<ConfigurationInterfaceState> state = MakeShared<ConfigurationInterfaceState>(owner);
    if (state && !state->IsInstanced()) {
        state.Reset();
    }
    return state;
}

}  // namespace
}  // namespace configuration_interface

// ---- the object ----

ConfigurationInterface::ConfigurationInterface(const Options& options, const SharedPtr<WaitToken>& waitToken)
    : HierarchicalConfigurator("Generic Owner", options.clientId),
      liveImageQueueBound(options.liveImageQueueBound > 0 ? options.liveImageQueueBound : 1),
      configurationState(configuration_interface::MakeState(*this)),
      sessionWaitToken(waitToken) {}

ConfigurationInterface::~ConfigurationInterface() {
    Lock();
    (void)Terminate();
    // A state the Supervisor still holds (a reset pending after the
    // session's end) no longer hands containers to this interface.
    if (configurationState) {
        configurationState->DetachInterface();
    }
    // The pools may be the last references (their workers are joined): let
    // go of them without the object lock.
    SharedPtr<ThreadPool> general;
    SharedPtr<ThreadPool> processing;
    {
        SafeObjectLock lock(*this);
        general = std::move(generalPool);
        processing = std::move(processingPool);
    }
}

// Empty when MakeState could not produce a state, so callers have to test the result.
SharedPtr<IDeviceState> ConfigurationInterface::GetDeviceState() {
    return configurationState ? SharedPtr<IDeviceState>(configurationState) : SharedPtr<IDeviceState>();
}

void ConfigurationInterface::Build(const SharedPtr<Supervisor>& root) {
    HierarchicalConfigurator::Build(root);
    // The state gets the Supervisor here because its StartAction asks it for the web server;
    // without one it would start with no image socket.
    if (configurationState) {
        configurationState->SetSupervisor(root);
    }
    SafeObjectLock lock(*this);
    // Integer division rounds down: limits of 1 and 98 would give 49. Both pools get this same
    // priority and differ in the priority class combined with it and in the CPU mask.
    const uint32_t middle = configuration_interface::MiddlePriority();
    generalPool = root->GetSharedThreadPool(middle | GOS_PRIORITY_CLASS_NORMAL, GOS_get_configuration()->defaultCpuMask);
    processingPool = root->GetSharedThreadPool(middle | GOS_task_get_priority_class(), root->data.processingMask);
    if (!root->acquisition) {
        RaiseConditionViolation("supervisor->acquisition != NULL", ConfigurationModule, __LINE__);
    }
    RowColumn usable;
    RowColumn margin;
    (void)ComputeUsableSensorArea(root->acquisition, ReservedArea::TrainParams(),
                                  RowColumn{ReservedArea::FovRow(), ReservedArea::FovCol()}, usable, margin);
    usableSensorArea = usable;
    borderMargin = margin;
}

// With an open session the result is a level: 1 for the bare session, 2 with a job modification, 3
// with an environment modification, 4 with both. Without a session the level keeps its default and
// the answer is whether the device could be owned now, found by a trial run of taking ownership.
ConfigurationInterface::KeepAliveResult ConfigurationInterface::KeepAlive() {
    KeepAliveResult result;
    SharedPtr<Supervisor> root;
    bool keyValueOpen;
    {
        SafeObjectLock lock(*this);
        if (IsSessionOpen()) {
            const bool job = HasJobModification();
            const bool environment = HasEnvironmentModification();
            result.level = job && environment ? 4 : environment ? 3 : job ? 2 : 1;
            return result;
        }
        // Copied under the lock and used after it, so that the Supervisor stays alive and the
        // ownership probe runs without holding this object's lock.
        root = supervisor;
        keyValueOpen = (SessionFlags() & KeyValueOpen) != 0;
    }
    if (!root || !root->jobStorage) {
        return result;
    }
    // Free means that an empty token could take each object: the prepares
    // lock the free ones, which are given back at once.
    std::vector<SharedPtr<IOwnable>> objects{SharedPtr<IOwnable>(root)};
    // An open key-value session leaves the job storage out of the probe, so its ownership does not
    // influence the answer.
    if (!keyValueOpen) {
        objects.push_back(SharedPtr<IOwnable>(root->jobStorage));
    }
    OwnableCollector collected;
    bool free = true;
    for (const SharedPtr<IOwnable>& object : objects) {
        if (!object->PrepareRelease(SharedPtr<OwnerToken>(), collected)) {
            free = false;
            break;
        }
    }
    // Runs after a refusal too: if the Supervisor was prepared and the job storage then refused,
    // the Supervisor's lock still has to be given back.
    for (int i = 0; i < collected.Count(); ++i) {
        collected.Get(i)->UnlockOwnership();
    }
    result.isDeviceOwnable = free;
    return result;
}

// ---- live image queue ----

void ConfigurationInterface::LiveQueueIntake(const SharedPtr<IContainer>& container) {
    SafeObjectLock lock(*this);
    // Containers are queued just while a live registration is pending; with another kind of work
    // item, or none, they are dropped.
    auto* registration = dynamic_cast<OperativeModeWorkItem*>(PendingWorkItem().Get());
    if (registration == nullptr || registration->GetKind() != OperativeModeWorkItem::LiveRegistration) {
        return;
    }
    // A client that stops polling holds at most the bound of containers
    // (and so of buffers); the others go on without it.
    if (liveImageQueue.size() >= liveImageQueueBound) {
        return;
    }
    SharedPtr<ConfigurationInterfaceWorkItem> item = MakeShared<ConfigurationInterfaceWorkItem>(*this);
    if (!item) {
        RaiseConditionViolation("workItem != NULL", ConfigurationModule, __LINE__);
    }
    item->Attach(container);
    liveImageQueue.push_back(SharedPtr<LiveImageWorkItem>(item));
}

// Takes no lock itself, so the caller has to hold the object lock that guards the queue.
void ConfigurationInterface::ClearLiveImageQueue() {
    std::deque<SharedPtr<LiveImageWorkItem>> items;
    // The member queue is emptied before the items are detached, so a RetireWorkItem for one of
    // them no longer finds it listed and does not push it to finalization again.
    items.swap(liveImageQueue);
    for (SharedPtr<LiveImageWorkItem>& item : items) {
        // Final at once: the container gets its buffer back, and the
        // finalization thread finds nothing to wait for.
        item->Detach();
        if (supervisor) {
            (void)supervisor->PushFinalization(SharedPtr<IFinalizer>(item));
        }
    }
}

// An item that a poll or a clear has already taken out is ignored, which keeps one item from being
// finalized twice through the queue. The reference held in taken keeps the item alive between
// leaving the queue and being pushed.
void ConfigurationInterface::RetireWorkItem(const LiveImageWorkItem& item) {
    SafeObjectLock lock(*this);
    const SharedPtr<LiveImageWorkItem> taken = TakeListedItem(liveImageQueue, item);
    if (!taken) {
        return;
    }
    if (!supervisor) {
        RaiseConditionViolation("objInstanced() == true", ConfigurationModule, __LINE__);
    }
    (void)supervisor->PushFinalization(SharedPtr<IFinalizer>(taken));
}

// Hands out the oldest item, or an empty pointer when none waits. The caller takes over its
// finalization, because RetireWorkItem will not find it in the queue any more. As with
// ClearLiveImageQueue, the object lock is the caller's duty.
SharedPtr<ConfigurationInterface::ConfigurationInterfaceWorkItem> ConfigurationInterface::TakeLiveImageWorkItem() {
    if (liveImageQueue.empty()) {
        return SharedPtr<ConfigurationInterfaceWorkItem>();
    }
    SharedPtr<LiveImageWorkItem> item = liveImageQueue.front();
    liveImageQueue.pop_front();
    // The cast succeeds because LiveQueueIntake puts nothing but ConfigurationInterfaceWorkItem
    // objects into the queue.
    return item.DynamicCast<ConfigurationInterfaceWorkItem>();
}

// ---- work items ----

ConfigurationInterface::OperativeModeWorkItem::OperativeModeWorkItem(ConfigurationInterface& owner,
                                                                     const SharedPtr<IOperativeMode>& installed,
                                                                     int32_t modeKind) noexcept
    : manager(owner), mode(installed), kind(modeKind) {}

ConfigurationInterface::OperativeModeWorkItem::~OperativeModeWorkItem() {
    if (IsInstanced()) {
        DisposeForDestruction();
    }
}

// Cancelling means switching the state to no mode, which stops a running one. Such a switch skips
// the start of a new mode and so returns true; the item is marked Cancelled once the switch is
// through.
bool ConfigurationInterface::OperativeModeWorkItem::TryCancel() {
    const SharedPtr<ConfigurationInterfaceState> configurationState = manager.GetConfigurationState();
    if (!configurationState || !configurationState->switchCurrentOperativeMode(SharedPtr<IOperativeMode>())) {
        RaiseConditionViolation("configurationState->switchCurrentOperativeMode(NULL)", ConfigurationModule, __LINE__);
    }
    state = OperativeModeWorkItemState::Cancelled;
    return true;
}

ConfigurationInterface::OperativeModeWorkItemState ConfigurationInterface::OperativeModeWorkItem::ReadState() {
    SafeObjectLock lock(*this);
    return state;
}

ConfigurationInterface::ConfigurationInterfaceWorkItem::ConfigurationInterfaceWorkItem(
    ConfigurationInterface& owner) noexcept
    : LiveImageWorkItem(owner, false) {}

ConfigurationInterface::ConfigurationInterfaceWorkItem::~ConfigurationInterfaceWorkItem() = default;

// Empty until OnImageAcquired has published an image.
SharedPtr<ConfigurationInterface::LiveImage> ConfigurationInterface::ConfigurationInterfaceWorkItem::GetLiveImage() {
    SafeObjectLock lock(*this);
    return liveImage;
}

void ConfigurationInterface::ConfigurationInterfaceWorkItem::OnImageAcquired(
    IContainer& container, const AcquisitionImagePtr& image, const Point2D& imageAnchor, const Point2D& sensorAnchor,
    const Index2D&, IContainer::AgentIterator& agents) {
    // Filled completely before it is published under the lock, so a concurrent GetLiveImage sees
    // either nothing or a finished image.
    SharedPtr<LiveImage> arrived = MakeShared<LiveImage>();
    if (!arrived) {
        RaiseConditionViolation("objInstanced() == true", ConfigurationModule, __LINE__);
    }
    // The buffer's own image: GetLiveImage copies it and gives the buffer
    // back at once.
    arrived->image = SharedPtr<ImageHandler>(image);
    arrived->anchor = imageAnchor;
    arrived->sensorAnchor = sensorAnchor;
    arrived->status = container.GetStatus();
    {
        SafeObjectLock lock(*this);
        liveImage = arrived;
    }
    // The container keeps its buffer until this item is final.
    agents.Put(IContainer::SharingAgentPtr::FromObject(this));
}

}  // namespace ORK710_NS
