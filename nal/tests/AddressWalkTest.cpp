// The monitor's walk over crafted datagrams of route messages, laid out as
// the kernel's headers lay them out.
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "AddressNotifications.hpp"

namespace NetworkAbstractionLayerNs {
namespace address_walk_test {
namespace {

// Builds netlink datagrams byte by byte and checks which interface index LastAddressEventIndex
// takes from them, then checks the interface name rule. Message lays out one message from a list
// of attributes, and Concat joins several into a datagram. Malformed input comes from overriding a
// length field while the bytes stay in place. A table covers chosen layouts, and a second test
// cuts a valid datagram at every length.
struct Attribute {
    uint16_t type;
    uint16_t length;  // header included; the payload is zeros
};

// One message: header, address header with the kernel index, attributes.
// lengthOverride replaces the header's length when not 0.
std::vector<uint8_t> Message(uint16_t type, uint32_t kernelIndex, const std::vector<Attribute>& attributes,
                             uint32_t lengthOverride = 0) {
    // Starts with 24 bytes: 16 for the message header and 8 for the address header. The message
    // header is filled in last, when the total size is known.
    std::vector<uint8_t> bytes(NLMSG_LENGTH(sizeof(ifaddrmsg)));
    ifaddrmsg address{};
    address.ifa_family = 2;
    address.ifa_index = kernelIndex;
    std::memcpy(bytes.data() + NLMSG_HDRLEN, &address, sizeof address);
    for (const Attribute& attribute : attributes) {
        rtattr header{};
        header.rta_len = attribute.length;
        header.rta_type = attribute.type;
        const size_t at = bytes.size();
        // Even an attribute that claims 2 bytes gets the 4 bytes of its header, so the copy below
        // stays inside the buffer while the false length is kept.
        bytes.resize(at + RTA_ALIGN(attribute.length < sizeof header ? sizeof header : attribute.length));
        std::memcpy(bytes.data() + at, &header, sizeof header);
    }
    nlmsghdr header{};
    // With Label and Local the size is 24 + 12 + 8 = 44.
    header.nlmsg_len = lengthOverride != 0 ? lengthOverride : static_cast<uint32_t>(bytes.size());
    header.nlmsg_type = type;
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
}

// The message with its first attribute's length field replaced.
std::vector<uint8_t> WithFirstAttributeLength(std::vector<uint8_t> message, uint16_t length) {
    // The length is the first field of an attribute header, so overwriting two bytes at offset 24
    // leaves the type alone. The message must have at least one attribute.
    std::memcpy(message.data() + NLMSG_LENGTH(sizeof(ifaddrmsg)), &length, sizeof length);
    return message;
}

// No padding is needed between parts, because Message pads its attributes and so returns sizes
// that are multiples of 4.
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// 4 bytes of header and 4 of address.
const Attribute Local{IFA_LOCAL, 8};
const Attribute Label{IFA_LABEL, 9};  // padded to 12
const Attribute Broadcast{IFA_BROADCAST, 8};

struct WalkCase {
    const char* what;
    std::vector<uint8_t> datagram;
    uint32_t expected;
};

TEST(AddressWalk, FindsTheInterfaceOfTheLastAddressMessage) {
    // In the case of the attribute past its message, the claimed 40 bytes run from offset 24 to
    // 64, beyond the 32-byte message but inside the 68-byte datagram. The expected 0 thus requires
    // the walk to check against the message's end, not just the datagram's. Where a later message
    // is malformed, the index found before it must be kept.
    const std::vector<WalkCase> cases = {
        {"new address", Message(RTM_NEWADDR, 4, {Label, Local}), 4},
        {"deleted address", Message(RTM_DELADDR, 5, {Local}), 5},
        {"two new addresses: the second wins",
         Concat({Message(RTM_NEWADDR, 3, {Local}), Message(RTM_NEWADDR, 7, {Broadcast, Local})}), 7},
        {"no local address attribute", Message(RTM_NEWADDR, 3, {Broadcast, Label}), 0},
        {"unknown type skipped", Concat({Message(RTM_NEWLINK, 9, {Local}), Message(RTM_NEWADDR, 2, {Local})}), 2},
        {"end of multipart answer stops",
         Concat({Message(RTM_NEWADDR, 3, {Local}), Message(NLMSG_DONE, 0, {}), Message(RTM_NEWADDR, 8, {Local})}),
         3},
        {"message shorter than its header stops",
         Concat({Message(RTM_NEWADDR, 3, {Local}), Message(RTM_NEWADDR, 8, {Local}, 12)}), 3},
        {"message longer than the datagram stops",
         Concat({Message(RTM_NEWADDR, 3, {Local}), Message(RTM_NEWADDR, 8, {Local}, 400)}), 3},
        {"attribute shorter than its header stops the message",
         Message(RTM_NEWADDR, 6, {Attribute{IFA_LABEL, 2}, Local}), 0},
        {"attribute past its message stops the message",
         Concat({WithFirstAttributeLength(Message(RTM_NEWADDR, 6, {Local}), 40), Message(RTM_NEWADDR, 0, {Label})}),
         0},
        {"address message without room for its address header",
         Concat({Message(RTM_NEWADDR, 3, {Local}), Message(RTM_NEWADDR, 9, {}, NLMSG_HDRLEN + 4)}), 3},
        {"datagram shorter than one header", std::vector<uint8_t>(15, 0), 0},
        {"empty datagram", {}, 0},
    };
    for (const WalkCase& c : cases) {
        // The empty case may pass a null pointer with size 0.
        EXPECT_EQ(LastAddressEventIndex(c.datagram.data(), c.datagram.size()), c.expected) << c.what;
    }
}

TEST(AddressWalk, ToleratesEveryTruncationOfAValidDatagram) {
    // A datagram cut anywhere (a short receive) is read only within its bytes.
    const std::vector<uint8_t> full =
        Concat({Message(RTM_NEWADDR, 3, {Local, Label}), Message(RTM_DELADDR, 7, {Broadcast, Local})});
    // The lengths run from 0 to the full 84 bytes, 44 for the first message and 40 for the second.
    for (size_t length = 0; length <= full.size(); ++length) {
        // A fresh vector holds only the cut bytes, so a read past the cut leaves the vector
        // instead of hitting the rest of the full datagram.
        std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
        const uint32_t found = LastAddressEventIndex(cut.data(), cut.size());
        // The check admits any of the three results at each length; only the uncut datagram has to
        // give exactly 7.
        EXPECT_TRUE(found == 0 || found == 3 || found == 7) << length;
        if (length == full.size()) {
            EXPECT_EQ(found, 7u);
        }
    }
}

TEST(InterfaceName, AcceptsOnlyNamesTheKernelAccepts) {
    EXPECT_TRUE(IsValidInterfaceName("eth0"));
    EXPECT_TRUE(IsValidInterfaceName("usb-net.1"));
    // The longest name that fits the kernel's 16-byte field with its terminator; the 16-character
    // name below must fail. LinuxNetIFace copies name and terminator into such fields after this
    // check alone.
    EXPECT_TRUE(IsValidInterfaceName("abcdefghijklmno"));  // 15 characters
    // Slashes and dot names matter because a name also becomes part of the DHCP pid file's path.
    for (const char* bad : {"", ".", "..", "abcdefghijklmnop", "a/b", "../../etc", "eth0:1", "eth 0", "eth\t0"}) {
        EXPECT_FALSE(IsValidInterfaceName(bad)) << '"' << bad << '"';
    }
    EXPECT_FALSE(IsValidInterfaceName(nullptr));
}

}  // namespace
}  // namespace address_walk_test
}  // namespace NetworkAbstractionLayerNs
