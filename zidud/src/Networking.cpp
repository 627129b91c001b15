// IPAddress and IPEndPoint.
#include "ZIDUD.Networking.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

namespace VivedOzuzoveDezezazudNs {
namespace Networking {

// ---- IPAddress ----

IPAddress::IPAddress(const char* text) noexcept {
    // Cleared first, so a null text or one that does not parse leaves the constructor with no
    // value.
    hasValue_ = false;
    if (text == nullptr) {
        return;
    }
    // Both literals must be matched before the parse, because the test after it drops their
    // results. Another spelling of zero such as "0" still parses to 0 and gives no value.
    if (std::strcmp(text, "0.0.0.0") == 0) {
        hasValue_ = true;
        return;
    }
    if (std::strcmp(text, "255.255.255.255") == 0) {
        SetHostOrder(0xffffffffu);
        hasValue_ = true;
        return;
    }
    // inet_addr cannot tell its error value from 255.255.255.255, and 0 stands
    // for no address; both give no value here.
    const in_addr_t parsed = inet_addr(text);
    if (parsed != 0 && parsed != INADDR_NONE) {
        SetHostOrder(ntohl(parsed));
        hasValue_ = true;
    }
}

// Takes the number as it is: 0 and 0xffffffff count as values here, unlike parse results in the
// text constructor.
IPAddress::IPAddress(uint32_t networkOrder) noexcept {
    SetHostOrder(ntohl(networkOrder));
    hasValue_ = true;
}

IPAddress IPAddress::FromHostOrder(uint32_t hostOrder) noexcept {
    IPAddress address;
    address.SetHostOrder(hostOrder);
    return address;
}

IPAddress& IPAddress::operator=(const IPAddress& other) noexcept {
    // Without this test a self-assignment would clear the octets below before copying them.
    if (&other == this) {
        return *this;
    }
    // A source without a value leaves zeros behind, not the octets of the earlier address.
    std::memset(octets_, 0, sizeof(octets_));
    if (other.hasValue_) {
        std::memcpy(octets_, other.octets_, sizeof(octets_));
    }
    hasValue_ = other.hasValue_;
    return *this;
}

void IPAddress::SetHostOrder(uint32_t hostOrder) noexcept {
    octets_[0] = static_cast<uint8_t>(hostOrder);
    octets_[1] = static_cast<uint8_t>(hostOrder >> 8);
    octets_[2] = static_cast<uint8_t>(hostOrder >> 16);
    octets_[3] = static_cast<uint8_t>(hostOrder >> 24);
}

uint32_t IPAddress::GetHostOrder() const noexcept {
    // Each octet is widened before its shift; as a plain int, 192 << 24 would not fit.
    return static_cast<uint32_t>(octets_[0]) | static_cast<uint32_t>(octets_[1]) << 8 |
           static_cast<uint32_t>(octets_[2]) << 16 | static_cast<uint32_t>(octets_[3]) << 24;
}

uint32_t IPAddress::GetNetworkOrder() const noexcept {
    return htonl(GetHostOrder());
}

// An address without a value equals nothing, not even another one without a value.
bool IPAddress::operator==(const IPAddress& other) const noexcept {
    return hasValue_ && other.hasValue_ && std::memcmp(octets_, other.octets_, sizeof(octets_)) == 0;
}

bool IPAddress::operator<(const IPAddress& other) const noexcept {
    if (!hasValue_ || !other.hasValue_) {
        return true;
    }
    return GetHostOrder() < other.GetHostOrder();
}

bool IPAddress::operator>=(const IPAddress& other) const noexcept {
    if (!hasValue_) {
        return false;
    }
    return GetHostOrder() >= other.GetHostOrder();
}

std::string IPAddress::ToString() const {
    char text[16];
    std::snprintf(text, sizeof(text), "%d.%d.%d.%d", octets_[3], octets_[2], octets_[1], octets_[0]);
    return std::string(text);
}

// ---- IPEndPoint ----

IPEndPoint::IPEndPoint(const IPAddress& address, uint32_t port) noexcept {
    // The port comes in as 32 bits so that 65536 can be refused here; narrowed first, it would
    // pass as port 0.
    if (!address.HasValue() || port > 0xffffu) {
        instanced_ = 0;
        return;
    }
    address_ = address;
    port_ = static_cast<uint16_t>(port);
}

// The base is built fresh, not copied, so the instanced marker has to be carried over by hand: a
// copy of a disposed endpoint is not instanced either.
IPEndPoint::IPEndPoint(const IPEndPoint& other) noexcept : Object() {
    if (!other.IsInstanced()) {
        instanced_ = 0;
        return;
    }
    address_ = other.address_;
    port_ = other.port_;
}

bool IPEndPoint::Equals(const Object* other) const {
    if (other == nullptr) {
        return false;
    }
    if (other == this) {
        return true;
    }
    const auto* endPoint = dynamic_cast<const IPEndPoint*>(other);
    if (endPoint == nullptr || !IsInstanced()) {
        return false;
    }
    return address_ == endPoint->address_ && port_ == endPoint->port_;
}

bool IPEndPoint::Equals(const IEndPoint* other) const {
    if (other == nullptr) {
        return false;
    }
    // A cross-cast from the interface to the Object side; an endpoint that is no Object compares
    // unequal.
    const auto* object = dynamic_cast<const Object*>(other);
    if (object == nullptr) {
        return false;
    }
    // Through the virtual form, so a derived class's own equality applies.
    return this->Equals(object);
}

std::string IPEndPoint::ToString() const {
    if (!IsInstanced()) {
        return std::string();
    }
    char port[8];
    std::snprintf(port, sizeof(port), "%d", static_cast<int>(port_));
    return address_.ToString() + ":" + port;
}

void IPEndPoint::Dispose() {
    instanced_ = 0;
}

SharedPtr<BytesBuffer> IPEndPoint::Serialize() const {
    SharedPtr<BytesBuffer> buffer = MakeShared<BytesBuffer>();
    // An endpoint that is not instanced gives an empty buffer instead of six bytes.
    if (!buffer || !IsInstanced()) {
        return buffer;
    }
    const uint32_t value = address_.GetHostOrder();
    const uint8_t bytes[6] = {
        static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
        static_cast<uint8_t>(value),       static_cast<uint8_t>(port_ >> 8),  static_cast<uint8_t>(port_),
    };
    for (int i = 0; i < 6; ++i) {
        (void)buffer->Insert(buffer->GetLength(), bytes[i]);
    }
    return buffer;
}

AddressFamily IPEndPoint::GetAddressFamily() const {
    return IsInstanced() ? AddressFamily::InterNetwork : AddressFamily::None;
}

IPAddress IPEndPoint::GetAddress() const noexcept {
    return IsInstanced() ? address_ : IPAddress();
}

uint16_t IPEndPoint::GetPort() const noexcept {
    // 0xffff is also a valid port number, so the result alone does not show that the endpoint is
    // disposed.
    return IsInstanced() ? port_ : static_cast<uint16_t>(0xffffu);
}

void IPEndPoint::SetPort(uint16_t port) noexcept {
    if (IsInstanced()) {
        port_ = port;
    }
}

uint32_t IPEndPoint::GetAddressInNetworkOrder() const noexcept {
    return IsInstanced() ? address_.GetNetworkOrder() : 0u;
}

bool IPEndPoint::operator<(const IPEndPoint& other) const noexcept {
    const bool mine = IsInstanced();
    const bool theirs = other.IsInstanced();
    if (mine && !theirs) {
        return false;
    }
    if (!mine && theirs) {
        return true;
    }
    if (mine && theirs && port_ != other.port_) {
        return port_ < other.port_;
    }
    return GetAddress() < other.GetAddress();
}

}  // namespace Networking
}  // namespace VivedOzuzoveDezezazudNs
