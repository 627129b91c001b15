// EthernetManager: start and stop, the interface reads, the validity of a
// requested configuration, the deferred change and the address events.
#include "EthernetManager.hpp"

#include "LogPrint.h"
#include "Supervisor.hpp"
#include "ZIDUD.CombinedPromise.hpp"

namespace ORK710_NS {

using NetworkAbstractionLayerNs::NetIFaceConfiguration;
using VivedOzuzoveDezezazudNs::PromiseBase;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::SharedPtr;

namespace ethernet_manager {
namespace {

constexpr const char* ManagerModule = "EthernetManager";

IPAddress WithValue(const IPAddress& address) {
    // The interface record's addresses become values even when the read
    // left one without its flag.
    return IPAddress::FromHostOrder(address.GetHostOrder());
}

bool SameAddress(const IPAddress& a, const IPAddress& b) { return a == b; }

// Compares the mode and all three addresses, so a change of netmask or gateway alone also counts
// as a difference.
bool SameNode(const IpNodeStruct& a, const IpNodeStruct& b) {
    return a.AddressingMode == b.AddressingMode && SameAddress(a.address, b.address) &&
           SameAddress(a.netmask, b.netmask) && SameAddress(a.gateway, b.gateway);
}

}  // namespace
}  // namespace ethernet_manager

// The interface pointer is checked only here; the other methods use it unchecked.
EthernetManager::EthernetManager(NetworkAbstractionLayerNs::INetIFace* iface) : nalIFace(iface) {
    if (nalIFace == nullptr) {
        RaiseConditionViolation("ethernet != NULL", ethernet_manager::ManagerModule, __LINE__);
    }
}

// Stop comes first: it ends the event subscription and fails a waiting change, so the handlers and
// the supervisor are let go only once nothing should call in.
EthernetManager::~EthernetManager() {
    (void)Stop();
    configurationChanged.Clear();
    SafeObjectLock lock(*this);
    supervisor.Reset();
}

// Returns false if already started. The configuration is read before subscribing, so the first
// address event has something to be compared with.
bool EthernetManager::Start() {
    SafeObjectLock lock(*this);
    if (started) {
        return false;
    }
    if (!readConfiguration(currentConfiguration)) {
        RaiseConditionViolation("readConfiguration(currentConfiguration)", ethernet_manager::ManagerModule, __LINE__);
    }
    (void)nalIFace->Subscribe(NetworkAbstractionLayerNs::AddressChanged, &EthernetManager::OnAddressChanged, this);
    started = true;
    return true;
}

// Taking pendingChange out under the lock decides who settles it: either this method or
// dependeeInFinalState gets the item, never both. The item's own lock is taken only after the
// manager's is released.
bool EthernetManager::Stop() {
    SharedPtr<NetworkCfgWorkItem> pending;
    {
        SafeObjectLock lock(*this);
        if (!started) {
            return false;
        }
        pending = std::move(pendingChange);
        pendingChange.Reset();
        started = false;
    }
    // Outside the lock: an event being delivered may be waiting for it, and
    // it finds the manager stopped.
    (void)nalIFace->Unsubscribe(NetworkAbstractionLayerNs::AddressChanged);
    if (pending) {
        // Returns once a notification already running has left the handler,
        // so the change can no longer be applied after this.
        if (pending->dependee) {
            (void)pending->dependee->UnsubscribeFinalState(dependeeInFinalStateDelegate);
        }
        SafeObjectLock itemLock(*pending);
        (void)pending->SettleLocked(itemLock, NetworkCfgWorkingItemState::Failed);
    }
    return true;
}

bool EthernetManager::IsStarted() {
    SafeObjectLock lock(*this);
    return started;
}

// Has to run before a dependee reaches its final state, because dependeeInFinalState raises a
// violation without a supervisor.
void EthernetManager::Build(const SharedPtr<Supervisor>& root) {
    SafeObjectLock lock(*this);
    supervisor = root;
}

bool EthernetManager::IsBuilt() {
    SafeObjectLock lock(*this);
    return static_cast<bool>(supervisor);
}

NetworkConfiguration EthernetManager::GetCurrentConfiguration() {
    SafeObjectLock lock(*this);
    return currentConfiguration;
}

// Leaves cfg as it was when the interface can't be read. Callers hold the manager's lock.
bool EthernetManager::readConfiguration(NetworkConfiguration& cfg) {
    NetIFaceConfiguration record;
    const bool read = nalIFace->GetHWConfiguration(record);
    if (read) {
        cfg.ipNode.AddressingMode = record.dhcp != 0 ? IpNodeStruct::DHCPMode : IpNodeStruct::StaticMode;
        cfg.ipNode.address = ethernet_manager::WithValue(record.address);
        cfg.ipNode.netmask = ethernet_manager::WithValue(record.netmask);
        cfg.ipNode.gateway = ethernet_manager::WithValue(record.gateway);
    }
    return read;
}

// For DHCP the addresses aren't looked at, as they come from the server. A static node needs a
// contiguous netmask, a usable host address and either no gateway or a different host in the same
// subnet.
bool EthernetManager::IsValidConfiguration(const NetworkConfiguration& cfg) {
    const IpNodeStruct& node = cfg.ipNode;
    if (node.AddressingMode == IpNodeStruct::DHCPMode) {
        return true;
    }
    if (node.AddressingMode != IpNodeStruct::StaticMode) {
        RaiseConditionViolation("cfg.ipNode.AddressingMode == IpNodeStruct::StaticMode",
                                ethernet_manager::ManagerModule, __LINE__);
    }
    if (!node.address.HasValue() || !node.netmask.HasValue() || !node.gateway.HasValue()) {
        return false;
    }
    const uint32_t mask = node.netmask.GetHostOrder();
    const uint32_t address = node.address.GetHostOrder();
    const uint32_t gateway = node.gateway.GetHostOrder();
    // Top bit set, and ones followed only by zeros: the inverted mask plus
    // one is then a power of two (or zero for 255.255.255.255).
    const uint32_t hostBits = ~mask;
    if ((mask & 0x80000000u) == 0 || (hostBits & (hostBits + 1u)) != 0) {
        return false;
    }
    const uint32_t addressHost = address & hostBits;
    if (addressHost == 0 || addressHost == hostBits) {
        return false;
    }
    if (gateway == 0) {
        return true;
    }
    const uint32_t gatewayHost = gateway & hostBits;
    if (gatewayHost == 0 || gatewayHost == hostBits) {
        return false;
    }
    if ((gateway & mask) != (address & mask)) {
        return false;
    }
    // The network parts are equal by now, so equal host parts would mean the gateway is the
    // address itself.
    return gatewayHost != addressHost;
}

// True means the item was taken on, not that the change worked: the outcome is the item's state,
// Applied or Failed, set now or once its dependee is final. False leaves the item unsettled.
bool EthernetManager::SubmitConfiguration(const SharedPtr<NetworkCfgWorkItem>& item) {
    if (!item) {
        return false;
    }
    // Lock order: the item, then the manager.
    SafeObjectLock itemLock(*item);
    if (item->resolved) {
        return false;
    }
    SafeObjectLock lock(*this);
    const IpNodeStruct& requested = item->configuration.ipNode;
    // Only one change can wait at a time; another is refused until that one is settled or stopped.
    if (!started || pendingChange || !IsValidConfiguration(item->configuration)) {
        return false;
    }
    const IpNodeStruct& current = currentConfiguration.ipNode;
    // Nothing to write if the interface is already set this way. DHCP matches DHCP whatever the
    // addresses, since those belong to the lease.
    if (requested.AddressingMode == current.AddressingMode &&
        (requested.AddressingMode == IpNodeStruct::DHCPMode || ethernet_manager::SameNode(requested, current))) {
        // The manager's lock is dropped before settling, so whatever the settled item sets off
        // doesn't run under it.
        lock.Unlock();
        (void)item->SettleLocked(itemLock, NetworkCfgWorkingItemState::Applied);
        return true;
    }
    // Without a dependee, or with one already final, there is nothing to wait for and the change
    // is applied at once.
    const bool waits = item->dependee && VivedOzuzoveDezezazudNs::PromiseDetail::SubscribeUnlessFinal(
                                             *item->dependee, dependeeInFinalStateDelegate);
    if (!waits) {
        const bool applied = ApplyConfiguration(requested);
        lock.Unlock();
        (void)item->SettleLocked(itemLock,
                                 applied ? NetworkCfgWorkingItemState::Applied : NetworkCfgWorkingItemState::Failed);
        return true;
    }
    // Stored after subscribing, yet not too late: a notification on another thread needs the
    // manager's lock, still held here, before it looks at pendingChange.
    pendingChange = item;
    return true;
}

// Applies the waiting change once its dependee is final, whatever that final state is.
void EthernetManager::dependeeInFinalState(PromiseBase& dependee) {
    SharedPtr<NetworkCfgWorkItem> item;
    bool applied = false;
    {
        SafeObjectLock lock(*this);
        if (!supervisor) {
            RaiseConditionViolation("objInstanced() == true", ethernet_manager::ManagerModule, __LINE__);
        }
        // Released on the finalization thread, not inside its own notification.
        (void)supervisor->PushFinalization(
            SharedPtr<VivedOzuzoveDezezazudNs::IFinalizer>::FromObject(static_cast<VivedOzuzoveDezezazudNs::IFinalizer*>(&dependee)));
        // Only the change this dependee releases: after a stop and a new start
        // another change may be waiting for its own reply.
        if (!pendingChange || pendingChange->dependee.Get() != &dependee) {
            return;
        }
        item = std::move(pendingChange);
        pendingChange.Reset();
        if (!started) {
            return;
        }
        applied = ApplyConfiguration(item->configuration.ipNode);
    }
    // Taken only after the manager's lock is gone. SubmitConfiguration locks the item first, so
    // nesting them the other way round here could deadlock.
    SafeObjectLock itemLock(*item);
    (void)item->SettleLocked(itemLock, applied ? NetworkCfgWorkingItemState::Applied : NetworkCfgWorkingItemState::Failed);
}

// Starts from the interface's present record so that its other fields are written back unchanged.
// currentConfiguration isn't touched; it follows when the interface reports the new address.
bool EthernetManager::ApplyConfiguration(const IpNodeStruct& node) {
    NetIFaceConfiguration record;
    if (!nalIFace->GetHWConfiguration(record)) {
        return false;
    }
    record.address = ethernet_manager::WithValue(node.address);
    record.netmask = ethernet_manager::WithValue(node.netmask);
    record.gateway = ethernet_manager::WithValue(node.gateway);
    record.dhcp = node.AddressingMode == IpNodeStruct::DHCPMode ? 1u : 0u;
    return nalIFace->SetHWConfiguration(record);
}

// Static entry point for the interface's callback; context is the manager that Start passed to
// Subscribe.
void EthernetManager::OnAddressChanged(int32_t /*index*/, int32_t event, void* context) {
    if (context == nullptr || event != NetworkAbstractionLayerNs::AddressChanged) {
        return;
    }
    static_cast<EthernetManager*>(context)->AddressChanged();
}

void EthernetManager::AddressChanged() {
    NetworkConfiguration fresh;
    {
        SafeObjectLock lock(*this);
        if (!started || !readConfiguration(fresh)) {
            return;
        }
        // Events that leave the node as it was are dropped, so handlers hear only of real
        // differences.
        if (ethernet_manager::SameNode(fresh.ipNode, currentConfiguration.ipNode)) {
            return;
        }
        currentConfiguration = fresh;
        // An interface that lost its address tells nobody; the next new
        // address is reported.
        const IPAddress none;
        if (fresh.ipNode.address == none || fresh.ipNode.netmask == none) {
            return;
        }
    }
    // Invoked with a local copy and without the lock, so a handler can call back into the manager.
    configurationChanged.Invoke(fresh);
}

}  // namespace ORK710_NS
