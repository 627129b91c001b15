// EthernetManager: owns the device's Ethernet interface (slot 0 of the
// network layer). It keeps the interface's current IPv4 configuration,
// checks requested configurations, applies a requested change once the
// reply to its request has been written, and tells its subscribers when the
// interface's addressing has changed, whoever changed it.
#pragma once

#include <cstdint>

#include "IActiveComponent.hpp"
#include "IBuildableComponent.hpp"
#include "INetIFace.hpp"
#include "NetworkConfiguration.hpp"
#include "ZIDUD.Delegate.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.ThreadSafety.hpp"

namespace ORK710_NS {

class Supervisor;

class EthernetManager : public VivedOzuzoveDezezazudNs::SafeObject,
                        public IActiveComponent,
                        public IBuildableComponent<Supervisor> {
public:
    // The interface must outlive the manager; null is a broken expectation.
    explicit EthernetManager(NetworkAbstractionLayerNs::INetIFace* iface);
    ~EthernetManager() override;
    EthernetManager(const EthernetManager&) = delete;
    EthernetManager& operator=(const EthernetManager&) = delete;

    // Reads the interface (a failed read is a broken expectation) and
    // subscribes to its address changes; false when started already.
    bool Start() override;
    // Unsubscribes; a change still waiting for its reply ends Failed and is
    // never applied. False when not started.
    bool Stop() override;
    bool IsStarted() override;
    // Keeps the reference (the same object again changes nothing).
    void Build(const VivedOzuzoveDezezazudNs::SharedPtr<Supervisor>& root) override;
    // Whether Build has given the manager its Supervisor.
    bool IsBuilt();

    // The interface's live configuration into cfg; the read's result.
    bool readConfiguration(NetworkConfiguration& cfg);
    // DHCP is valid; a static node needs a contiguous netmask with its top
    // bit set, an address that is neither its network's nor its broadcast
    // address, and a gateway that is 0.0.0.0 (none) or another host of the
    // same network.
    static bool IsValidConfiguration(const NetworkConfiguration& cfg);
    // Takes the item's lock, then the manager's. True when the change was
    // accepted: applied at once (nothing to change, no dependee, or the
    // dependee final already) or left to wait for its dependee. Refused when
    // the item is not Created, the manager is stopped, another change waits,
    // or the configuration is invalid.
    bool SubmitConfiguration(const VivedOzuzoveDezezazudNs::SharedPtr<NetworkCfgWorkItem>& item);
    // Rewrites the interface with the node's mode and addresses; whether it
    // was reconfigured. Runs with the manager's lock held.
    bool ApplyConfiguration(const IpNodeStruct& node) ZIDUD_REQUIRES(this);

    // The configuration last read from the interface, copied under the lock.
    NetworkConfiguration GetCurrentConfiguration();

    // Raised (outside the manager's lock) with every new configuration
    // whose address and netmask are set.
    VivedOzuzoveDezezazudNs::Delegate1<const NetworkConfiguration&> configurationChanged;

private:
    static void OnAddressChanged(int32_t index, int32_t event, void* context);
    void AddressChanged();
    // A change's dependee reached its final state: the change is applied on
    // this (the notifying) thread.
    void dependeeInFinalState(VivedOzuzoveDezezazudNs::PromiseBase& dependee);

    bool started = false;
    VivedOzuzoveDezezazudNs::SharedPtr<NetworkCfgWorkItem> pendingChange;
    VivedOzuzoveDezezazudNs::SharedPtr<Supervisor> supervisor;
    NetworkConfiguration currentConfiguration;
    NetworkAbstractionLayerNs::INetIFace* const nalIFace;

public:
    ZIDUD_INSTANCE_DELEGATE(EthernetManager, 1, dependeeInFinalStateDelegate, dependeeInFinalState,
                            VivedOzuzoveDezezazudNs::PromiseBase&);
};

}  // namespace ORK710_NS
