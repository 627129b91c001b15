// The kernel's IPv4 address notifications as the monitor reads them: one
// datagram of route messages walked for the interface whose address changed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace NetworkAbstractionLayerNs {

// Netlink message types and the attribute the walk looks at.
constexpr uint16_t NetlinkDone = 3;
constexpr uint16_t NewAddressMessage = 20;
constexpr uint16_t DeletedAddressMessage = 21;
constexpr uint16_t LocalAddressAttribute = 2;

// The kernel index of the interface named by the last new- or
// deleted-address message that carries a local address, or 0 when the
// datagram holds no such message. The walk stops at a message or attribute
// whose length is too small or runs past what is left, and at the end of a
// multipart answer; other message types are skipped.
uint32_t LastAddressEventIndex(const uint8_t* datagram, size_t length);

// True for a name the kernel accepts for an interface: 1 to 15 characters,
// not "." or "..", without "/", ":" or blanks. Only such names are put into
// interface requests and file paths.
bool IsValidInterfaceName(const char* name);

}  // namespace NetworkAbstractionLayerNs
