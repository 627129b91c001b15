// The network layer's view of one Linux network interface: its live and
// stored configuration, reconfiguration through the interfaces file, and the
// address-change event its monitor delivers.
#pragma once

#include <cstdint>
#include <string>

#include "ZIDUD.Networking.hpp"

namespace NetworkAbstractionLayerNs {

using VivedOzuzoveDezezazudNs::Networking::IPAddress;

// Six octets in transmission order and a has-value flag.
class MACAddress {
public:
    MACAddress() noexcept = default;
    ~MACAddress() = default;
    MACAddress(const MACAddress&) noexcept = default;
    MACAddress& operator=(const MACAddress&) noexcept = default;

    uint8_t octets[6] = {0, 0, 0, 0, 0, 0};
    bool hasValue = false;
};

// What GetHWConfiguration fills, GetStoredHWConfiguration copies and
// SetHWConfiguration applies. Addresses are 0.0.0.0 with a value when fresh.
struct NetIFaceConfiguration {
    int32_t index = 0;
    bool isUp = false;
    std::string productName;
    std::string name;
    MACAddress macAddress;
    IPAddress address;
    IPAddress netmask;
    IPAddress gateway;
    uint32_t dhcp = 0;  // 0 static addressing, 1 DHCP
};

// The one event the monitor delivers: an IPv4 address of the interface was
// added or deleted; the subscriber reads the configuration again.
constexpr int32_t AddressChanged = 1;

// Called on the monitor task with the interface's slot index, the event
// number and the subscriber's context.
using NetIFaceEventCallback = void (*)(int32_t index, int32_t event, void* context);

class INetIFace {
public:
    virtual ~INetIFace() = default;

    virtual bool IsAvailable() = 0;
    virtual bool CheckHWConfiguration(const NetIFaceConfiguration& configuration) = 0;
    // Reads the live configuration; false (record untouched) only when no
    // socket for interface requests can be opened.
    virtual bool GetHWConfiguration(NetIFaceConfiguration& configuration) = 0;
    virtual bool GetStoredHWConfiguration(NetIFaceConfiguration& configuration) = 0;
    // Applies the configuration through the interfaces file; true when the
    // interface was reconfigured and the file saved.
    virtual bool SetHWConfiguration(const NetIFaceConfiguration& configuration) = 0;
    // At most one handler per event; false when the event has one already or
    // callback or context is null.
    virtual bool Subscribe(int32_t event, NetIFaceEventCallback callback, void* context) = 0;
    // False when the event has no handler.
    virtual bool Unsubscribe(int32_t event) = 0;
    // Removes the kernel's ARP entry of the address on this interface: 0
    // without acting when the interface was not built, else the request's
    // result (negative on failure).
    virtual int DeleteArpEntry(const IPAddress& address) = 0;
    virtual const char* GetName() = 0;
    virtual int32_t GetIndex() = 0;

protected:
    INetIFace() noexcept = default;
    INetIFace(const INetIFace&) noexcept = default;
    INetIFace& operator=(const INetIFace&) noexcept = default;
};

class IStack {
public:
    virtual ~IStack() = default;
    // The interface of the slot (0, 1, 2), or null.
    virtual INetIFace* FindInterfaceByIndex(int32_t index) = 0;
    // The interface whose Linux name equals the text exactly, or null.
    virtual INetIFace* FindInterface(const char* name) = 0;

protected:
    IStack() noexcept = default;
};

}  // namespace NetworkAbstractionLayerNs
