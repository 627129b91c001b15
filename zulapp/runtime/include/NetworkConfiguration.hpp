// The IPv4 settings of the device's Ethernet interface as the configuration
// service, the Ethernet manager and the Supervisor exchange them, and the
// work item of one requested change.
#pragma once

#include <cstdint>

#include "ZIDUD.Networking.hpp"
#include "ZIDUD.Promise.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::Networking::IPAddress;

struct IpNodeStruct {
    enum AddressingModeEnum : int32_t {
        StaticMode = 0,
        DHCPMode = 1,
    };

    AddressingModeEnum AddressingMode = StaticMode;
    IPAddress address;
    IPAddress netmask;
    // 0.0.0.0 means no default gateway.
    IPAddress gateway;
};

struct NetworkConfiguration {
    IpNodeStruct ipNode;
};

struct NetworkCfgWorkingItemState {
    enum scope : int32_t {
        Created = 0,
        Applied = 2,
        Failed = 3,
    };
};

// One requested change: Created until the manager applies it (Applied),
// finds nothing to change (Applied) or gives it up (Failed). The dependee is
// the promise whose final state releases the change (the reply to the
// request has been written); empty applies at once.
class NetworkCfgWorkItem : public VivedOzuzoveDezezazudNs::PromiseSource<NetworkCfgWorkingItemState::scope> {
public:
    using State = NetworkCfgWorkingItemState::scope;

    NetworkCfgWorkItem(const NetworkConfiguration& requested,
                       const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::PromiseBase>& dependee_) noexcept
        : configuration(requested), dependee(dependee_) {}
    ~NetworkCfgWorkItem() override {
        if (this->IsInstanced()) {
            this->DisposeForDestruction();
        }
    }

    State GetCurrentState() {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
        return value;
    }

    // Item lock held through lock: stores the final state and hands it off,
    // which releases the lock. False (lock released) when it was final already.
    bool SettleLocked(VivedOzuzoveDezezazudNs::SafeObjectLock& lock, State finalState) ZIDUD_RELEASE(this) {
        LockState();
        lock.PassOn();
        if (resolved) {
            UnlockState();
            Unlock();
            return false;
        }
        value = finalState;
        resolved = true;
        Notify();
        return true;
    }

    const NetworkConfiguration configuration;
    const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::PromiseBase> dependee;
};

}  // namespace ORK710_NS
