// Device states: what the camera is doing as a whole. The Supervisor keeps
// exactly one current state and switches between them (stop the old one,
// start the new one). BaseDeviceState is the common frame: a name, a
// "Mutex" that serialises Start and Stop, a started marker, and an owner
// token held weakly; the concrete state T supplies its start and stop
// actions.
#pragma once

#include "EventQueue.hpp"
#include "IDeviceState.hpp"
#include "IOperativeMode.hpp"
#include "OwnableBase.hpp"
#include "OwnerToken.hpp"
#include "ZIDUD.Delegate.hpp"
#include "ZIDUD.String.hpp"
#include "ZIDUD.Threading.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::Delegate3;
using VivedOzuzoveDezezazudNs::SafeObjectLock;

// A state that runs an operative mode.
class IRunningDeviceState : public virtual IDeviceState {
public:
    ~IRunningDeviceState() override = default;
    // The current mode, empty when none.
    virtual SharedPtr<IOperativeMode> GetOperativeMode() = 0;

    // (state, old mode, new mode) before and after the mode is exchanged.
    Delegate3<IRunningDeviceState&, const SharedPtr<IOperativeMode>&, const SharedPtr<IOperativeMode>&>
        operativeModeChanging;
    Delegate3<IRunningDeviceState&, const SharedPtr<IOperativeMode>&, const SharedPtr<IOperativeMode>&>
        operativeModeChanged;
};

// A state whose containers can be profiled into an event queue.
class IProfilableDeviceState : public virtual IDeviceState {
public:
    ~IProfilableDeviceState() override = default;
    // False for a foreign owner or when a queue exists already.
    virtual bool RegisterToProfile(const SharedPtr<OwnerToken>& token) = 0;
    // False for a foreign owner or when there is no queue.
    virtual bool UnRegisterToProfile(const SharedPtr<OwnerToken>& token) = 0;
    // Empty when profiling is off.
    virtual SharedPtr<EventQueue> GetProfilingQueue() = 0;
};

// T provides, called with the mutex and the object lock held (an action may
// release the object lock around slow work, and holds it again when it
// returns):
//   bool StartAction(bool& markStarted) ZIDUD_REQUIRES(this);  -> result
//   void StopAction() ZIDUD_REQUIRES(this);
// The derived destructor stops a started state: the base part cannot run T's
// action once T is gone.
template <class Info, class T>
class BaseDeviceState : public SafeObject, public OwnableBase<T>, public virtual IDeviceState {
public:
    static constexpr uint32_t OwnershipRank = 1;

    explicit BaseDeviceState(const char* stateName) : name(stateName), mutex("Mutex") {}
    ~BaseDeviceState() override = default;
    BaseDeviceState(const BaseDeviceState&) = delete;
    BaseDeviceState& operator=(const BaseDeviceState&) = delete;

    using SafeObject::Lock;
    using SafeObject::Unlock;
    // The ownership mutex is the state's "Mutex".
    VivedOzuzoveDezezazudNs::Threading::Mutex& OwnershipMutex() noexcept { return mutex; }

    bool Start() override {
        VivedOzuzoveDezezazudNs::Threading::MutexHold hold(mutex);
        SafeObjectLock lock(*this);
        if (started) {
            return false;
        }
        bool markStarted = false;
        const bool result = static_cast<T*>(this)->StartAction(markStarted);
        started = markStarted;
        return result;
    }

    bool Stop() override {
        VivedOzuzoveDezezazudNs::Threading::MutexHold hold(mutex);
        SafeObjectLock lock(*this);
        if (!started) {
            return false;
        }
        // Cleared first: handlers that run while the action waits see the
        // state stopped.
        started = false;
        static_cast<T*>(this)->StopAction();
        return true;
    }

    bool IsStarted() override {
        SafeObjectLock lock(*this);
        return started;
    }

    VivedOzuzoveDezezazudNs::String GetName() override { return name; }

protected:
    bool IsStartedLocked() const ZIDUD_REQUIRES(this) { return started; }

    const VivedOzuzoveDezezazudNs::String name;
    // Serialises Start, Stop and the owner-checked operations.
    VivedOzuzoveDezezazudNs::Threading::Mutex mutex;

private:
    bool started ZIDUD_GUARDED_BY(this) = false;
};

struct HMIDeviceStateInfo {};

// The front panel's state: the front panel does the work; the state only
// marks itself started.
class HMIDeviceState final : public BaseDeviceState<HMIDeviceStateInfo, HMIDeviceState> {
public:
    HMIDeviceState() : BaseDeviceState("Vorpad Configurator") {}
    ~HMIDeviceState() override { (void)Stop(); }

    bool StartAction(bool& markStarted) ZIDUD_REQUIRES(this) {
        markStarted = true;
        return true;
    }
    void StopAction() ZIDUD_REQUIRES(this) {}
};

}  // namespace ORK710_NS
