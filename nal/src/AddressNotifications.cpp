// The walk over one datagram of route messages and the interface-name check.
#include "AddressNotifications.hpp"

#include <net/if.h>

#include <cctype>
#include <cstring>

namespace NetworkAbstractionLayerNs {

namespace address_notifications {
namespace {

// Walks the netlink messages packed into one datagram and yields the interface index of the last
// address notification that carries a local address, or 0 when there is none. A 16-byte message
// header gives length and type; address messages go on with an 8-byte header and a run of
// attributes. Lengths are compared with the bytes left before they are followed. The
// interface-name check is separate and shares no state with the walk.
constexpr size_t MessageHeaderSize = 16;
constexpr size_t AddressHeaderSize = 8;
constexpr size_t AttributeHeaderSize = 4;
// Offset of the interface index within the address header.
constexpr size_t AddressIndexOffset = 4;

// Netlink fields are in the host's byte order.
uint32_t Read32(const uint8_t* p) {
    // Copied bytewise because p need not be aligned for a 32-bit read.
    uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

uint16_t Read16(const uint8_t* p) {
    uint16_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Messages and attributes start on 4-byte boundaries: a length of 13 takes 16 bytes, 16 stays 16.
constexpr size_t Padded(size_t length) { return (length + 3u) & ~size_t{3u}; }

}  // namespace
}  // namespace address_notifications

uint32_t LastAddressEventIndex(const uint8_t* datagram, size_t length) {
    using namespace address_notifications;
    uint32_t found = 0;
    if (datagram == nullptr) {
        return found;
    }
    size_t offset = 0;
    while (length - offset >= MessageHeaderSize) {
        const uint8_t* message = datagram + offset;
        const size_t remaining = length - offset;
        const uint32_t messageLength = Read32(message);
        const uint16_t type = Read16(message + 4);
        // A length of 0 would pad to 0 and the walk would never advance; one beyond the remaining
        // bytes would lead it past the datagram.
        if (messageLength < MessageHeaderSize || messageLength > remaining || type == NetlinkDone) {
            break;
        }
        // A message too short for its address header has no attributes to read.
        if ((type == NewAddressMessage || type == DeletedAddressMessage) &&
            messageLength >= MessageHeaderSize + AddressHeaderSize) {
            const uint32_t interfaceIndex = Read32(message + MessageHeaderSize + AddressIndexOffset);
            size_t at = MessageHeaderSize + AddressHeaderSize;
            while (messageLength - at >= AttributeHeaderSize) {
                const uint16_t attributeLength = Read16(message + at);
                const uint16_t attributeType = Read16(message + at + 2);
                if (attributeLength < AttributeHeaderSize || attributeLength > messageLength - at) {
                    break;
                }
                if (attributeType == LocalAddressAttribute) {
                    // Later matches overwrite earlier ones, across attributes and messages alike.
                    found = interfaceIndex;
                }
                const size_t step = Padded(attributeLength);
                if (step >= messageLength - at) {
                    break;
                }
                at += step;
            }
        }
        const size_t step = Padded(messageLength);
        // Keeps offset below length, so the unsigned subtraction in the loop condition cannot
        // wrap. The last message may lack its padding.
        if (step >= remaining) {
            break;
        }
        offset += step;
    }
    return found;
}

bool IsValidInterfaceName(const char* name) {
    if (name == nullptr) {
        return false;
    }
    const size_t length = std::strlen(name);
    // IFNAMSIZ is 16 and counts the terminating NUL, so the longest accepted name has 15
    // characters.
    if (length == 0 || length >= IFNAMSIZ || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        // The character tests are undefined for negative values, which a plain char above 127 may
        // be.
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '/' || c == ':' || std::isspace(c) != 0 || std::iscntrl(c) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace NetworkAbstractionLayerNs
