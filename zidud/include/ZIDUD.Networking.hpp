// IPv4 addresses and end points: the IPAddress value with its has-value flag,
// the end-point interfaces of sockets and channels, and IPEndPoint, an
// address and a port.
#pragma once

#include <cstdint>
#include <string>

#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.Collections.List.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.hpp"

namespace VivedOzuzoveDezezazudNs {
namespace Networking {

// Address family of the sockets layer; other values map to the family code 255.
enum class AddressFamily : uint8_t {
    None = 0,
    InterNetwork = 3,     // IPv4 (AF_INET)
    InterNetworkV6 = 25,  // IPv6 (AF_INET6); never produced by IPEndPoint
};

// An IPv4 address value. Octet 0 is the last dotted number, octet 3 the first,
// so on a little-endian machine the octets read as the host-order number.
// Invariant: an address without a value has all octets zero.
class IPAddress {
public:
    // 0.0.0.0 with a value.
    IPAddress() noexcept = default;
    // Dotted text in any form inet_addr accepts; a text that gives neither a
    // parse nor exactly "0.0.0.0"/"255.255.255.255" leaves no value.
    explicit IPAddress(const char* text) noexcept;
    // From a socket address's network-order value, with a value.
    explicit IPAddress(uint32_t networkOrder) noexcept;

    IPAddress(const IPAddress& other) noexcept = default;
    IPAddress& operator=(const IPAddress& other) noexcept;

    // From the host-order number a.b.c.d = a*2^24 + ..., with a value.
    static IPAddress FromHostOrder(uint32_t hostOrder) noexcept;

    // Equal only when both have a value and the octets match.
    bool operator==(const IPAddress& other) const noexcept;
    bool operator!=(const IPAddress& other) const noexcept { return !(*this == other); }
    // True when either has no value; otherwise numeric order.
    bool operator<(const IPAddress& other) const noexcept;
    // False when this has no value; otherwise numeric order (other's flag not consulted).
    bool operator>=(const IPAddress& other) const noexcept;

    // "a.b.c.d"; an address without a value prints "0.0.0.0".
    std::string ToString() const;

    bool HasValue() const noexcept { return hasValue_; }
    // a.b.c.d as the number a*2^24 + b*2^16 + c*2^8 + d.
    uint32_t GetHostOrder() const noexcept;
    // The value as it goes into sin_addr.
    uint32_t GetNetworkOrder() const noexcept;
    const uint8_t* GetOctets() const noexcept { return octets_; }

private:
    void SetHostOrder(uint32_t hostOrder) noexcept;

    uint8_t octets_[4] = {0, 0, 0, 0};
    bool hasValue_ = true;
};

// Any end point of a channel or socket.
class IEndPoint : public Collections::IEquitable<IEndPoint> {
public:
    ~IEndPoint() override = default;
    // The end point's wire form in a new buffer.
    virtual SharedPtr<BytesBuffer> Serialize() const = 0;
    virtual std::string ToString() const = 0;
};

class INetworkEndPoint : public virtual IEndPoint {
public:
    ~INetworkEndPoint() override = default;
    virtual AddressFamily GetAddressFamily() const = 0;
};

// An IPv4 address and a port. Not instanced when made from an address without
// a value or a port above 65535; then it answers neutral values.
class IPEndPoint : public Object, public virtual INetworkEndPoint {
public:
    IPEndPoint(const IPAddress& address, uint32_t port) noexcept;
    IPEndPoint(const IPEndPoint& other) noexcept;
    IPEndPoint& operator=(const IPEndPoint&) = delete;
    ~IPEndPoint() override = default;

    // Same concrete type, both addresses with a value and equal, same port.
    bool Equals(const Object* other) const override;
    bool Equals(const IEndPoint* other) const override;
    // "a.b.c.d:port"; empty when not instanced.
    std::string ToString() const override;
    void Dispose() override;
    // Four address bytes in network order, then the port high and low byte.
    SharedPtr<BytesBuffer> Serialize() const override;
    AddressFamily GetAddressFamily() const override;

    // 0.0.0.0 (with a value) when not instanced.
    IPAddress GetAddress() const noexcept;
    // 65535 when not instanced.
    uint16_t GetPort() const noexcept;
    // Writes the port actually bound; no effect when not instanced.
    void SetPort(uint16_t port) noexcept;
    // 0 when not instanced.
    uint32_t GetAddressInNetworkOrder() const noexcept;

    // Strict order for ordered maps: not instanced first, then port, then address.
    bool operator<(const IPEndPoint& other) const noexcept;

private:
    IPAddress address_;
    uint16_t port_ = 0;
};

}  // namespace Networking

namespace Collections {

// A removed list slot of addresses goes back to the default address.
template <>
struct ListElement<Networking::IPAddress> {
    static void Clear(Networking::IPAddress& element) noexcept { element = Networking::IPAddress(); }
};

}  // namespace Collections
}  // namespace VivedOzuzoveDezezazudNs
