// IPv4 addresses and end points: parse, print, order, equality, wire form.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "ZIDUD.Networking.hpp"

namespace ip_address_test {

namespace {

using namespace VivedOzuzoveDezezazudNs;
using Networking::AddressFamily;
using Networking::IEndPoint;
using Networking::IPAddress;
using Networking::IPEndPoint;

TEST(IPAddressParse, TableOfTexts) {
    struct Case {
        const char* text;
        bool hasValue;
        const char* printed;
    };
    const Case cases[] = {
        {"192.168.0.10", true, "192.168.0.10"},
        {"0.0.0.0", true, "0.0.0.0"},
        {"255.255.255.255", true, "255.255.255.255"},
        {"10.1", true, "10.0.0.1"},              // every form inet_addr accepts
        {"0x7f.1", true, "127.0.0.1"},
        {"224.0.0.251", true, "224.0.0.251"},
        {"0", false, "0.0.0.0"},                 // denotes 0.0.0.0 but not in the exact form
        {"", false, "0.0.0.0"},
        {"host", false, "0.0.0.0"},
        {"256.1.1.1", false, "0.0.0.0"},
        {"1.2.3.4.5", false, "0.0.0.0"},
        {"0xffffffff", false, "0.0.0.0"},        // all ones, not in the exact form
        {nullptr, false, "0.0.0.0"},
    };
    for (const Case& c : cases) {
        const IPAddress address(c.text);
        const char* label = c.text != nullptr ? c.text : "(null)";
        EXPECT_EQ(address.HasValue(), c.hasValue) << label;
        EXPECT_EQ(address.ToString(), c.printed) << label;
        // The C library's own parser agrees on every address that has a value.
        in_addr peer{};
        // The hasValue test must come first: the null row has no value, so strcmp never receives a
        // null pointer.
        if (c.hasValue && std::strcmp(c.text, "255.255.255.255") != 0) {
            ASSERT_NE(inet_aton(c.text, &peer), 0) << label;
            EXPECT_EQ(address.GetNetworkOrder(), peer.s_addr) << label;
        }
    }
}

TEST(IPAddressParse, NetworkOrderAndDefaults) {
    const IPAddress address("192.168.0.10");
    const uint32_t network = address.GetNetworkOrder();
    const uint8_t expected[4] = {0xC0, 0xA8, 0x00, 0x0A};
    // Compares the bytes in memory rather than the integer, so the check holds on little-endian
    // and big-endian machines alike.
    EXPECT_EQ(std::memcmp(&network, expected, 4), 0);
    // The same address as a number, first part highest: 192 is C0, 168 is A8, 0 is 00 and 10 is
    // 0A.
    EXPECT_EQ(address.GetHostOrder(), 0xC0A8000Au);
    EXPECT_EQ(IPAddress(network), address);  // from a socket address
    EXPECT_EQ(IPAddress::FromHostOrder(0xC0A8000Au), address);

    const IPAddress byDefault;
    EXPECT_TRUE(byDefault.HasValue());
    EXPECT_EQ(byDefault, IPAddress("0.0.0.0"));
}

TEST(IPAddressCompare, EqualityOrderAndNoValue) {
    const IPAddress none("host");
    // Without a value an address equals nothing, not even itself, much as NaN does. Code that
    // looks for a missing value must ask HasValue instead of comparing.
    EXPECT_FALSE(none == none);
    EXPECT_TRUE(none != none);
    // Less-than holds in both directions when one side has no value, so such addresses must be
    // kept out of sorted ranges and ordered maps.
    EXPECT_TRUE(none < IPAddress("10.0.0.1"));
    EXPECT_TRUE(IPAddress("10.0.0.1") < none);
    EXPECT_FALSE(none >= IPAddress("0.0.0.0"));
    EXPECT_TRUE(IPAddress("0.0.0.0") >= none);  // the other's flag is not consulted

    const IPAddress a("10.0.0.1"), b("192.168.0.1"), c("224.0.0.251");
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b < c);  // top bit set still sorts above
    EXPECT_FALSE(c < b);
    EXPECT_TRUE(c >= b);
    EXPECT_TRUE(b >= b);
    EXPECT_FALSE(a >= b);

    IPAddress target("1.2.3.4");
    target = none;
    EXPECT_FALSE(target.HasValue());
    EXPECT_EQ(target.ToString(), "0.0.0.0");
    const auto& self = target;
    target = self;  // self-assignment changes nothing
    target = c;
    // This also proves that the value flag came back, since an address without a value would not
    // equal c.
    EXPECT_EQ(target, c);
}

TEST(IPAddressList, StoresAndFindsAddresses) {
    Collections::List<IPAddress> groups;
    ASSERT_EQ(groups.Add(IPAddress("224.0.0.251")), 0);
    ASSERT_EQ(groups.Add(IPAddress("224.0.0.252")), 0);
    EXPECT_TRUE(groups.Contains(IPAddress("224.0.0.252")));
    // Remove, like Contains, finds the element by value, as the argument is a fresh object. A
    // result of 0 means success, and the second address then moves down to index 0.
    EXPECT_EQ(groups.Remove(IPAddress("224.0.0.251")), 0);
    EXPECT_EQ(groups.Count(), 1);
    EXPECT_EQ(groups.ItemAt(0).ToString(), "224.0.0.252");
}

TEST(IPEndPointBuild, InstancedOnlyForValidArguments) {
    struct Case {
        const char* address;
        // Wider than a port needs, so that 65536 reaches the constructor and is refused instead of
        // wrapping to 0.
        uint32_t port;
        bool instanced;
        const char* text;
    };
    const Case cases[] = {
        {"10.0.0.1", 65535, true, "10.0.0.1:65535"},
        {"192.168.0.10", 8080, true, "192.168.0.10:8080"},
        {"0.0.0.0", 0, true, "0.0.0.0:0"},
        {"10.0.0.1", 65536, false, ""},
        {"host", 80, false, ""},
    };
    for (const Case& c : cases) {
        SharedPtr<IPEndPoint> endPoint = MakeShared<IPEndPoint>(IPAddress(c.address), c.port);
        EXPECT_EQ(static_cast<bool>(endPoint), c.instanced) << c.address << ":" << c.port;
        // A plain local object exists even when its arguments were refused, which lets the
        // fallback results below be checked; MakeShared gives an empty pointer in that case.
        IPEndPoint local(IPAddress(c.address), c.port);
        EXPECT_EQ(local.IsInstanced(), c.instanced);
        EXPECT_EQ(local.ToString(), c.text);
        EXPECT_EQ(static_cast<const Object&>(local).ToString(), c.text);
        if (!c.instanced) {
            EXPECT_EQ(local.GetAddress(), IPAddress("0.0.0.0"));
            EXPECT_EQ(local.GetAddressFamily(), AddressFamily::None);
            // 65535 is also a valid port, as the first row shows, so callers must use IsInstanced
            // to recognise a refused end point.
            EXPECT_EQ(local.GetPort(), 65535);
            EXPECT_EQ(local.GetAddressInNetworkOrder(), 0u);
            EXPECT_EQ(local.Serialize()->GetLength(), 0);
            IPEndPoint copy(local);
            EXPECT_FALSE(copy.IsInstanced());
        } else {
            EXPECT_EQ(local.GetAddressFamily(), AddressFamily::InterNetwork);
            IPEndPoint copy(local);
            EXPECT_TRUE(copy.Equals(static_cast<const Object*>(&local)));
        }
    }
}

TEST(IPEndPointBuild, SerializeSetPortAndDispose) {
    SharedPtr<IPEndPoint> endPoint = MakeShared<IPEndPoint>(IPAddress("192.168.0.10"), 8080u);
    ASSERT_TRUE(endPoint);
    SharedPtr<BytesBuffer> wire = endPoint->Serialize();
    ASSERT_EQ(wire->GetLength(), 6);
    // Four address bytes, then the port with its high byte first: 8080 is 1F90 in hex, or 31 * 256
    // + 144.
    const uint8_t expected[6] = {0xC0, 0xA8, 0x00, 0x0A, 0x1F, 0x90};
    EXPECT_EQ(std::memcmp(wire->GetBuffer(), expected, 6), 0);

    endPoint->SetPort(1234);
    EXPECT_EQ(endPoint->ToString(), "192.168.0.10:1234");
    EXPECT_EQ(endPoint->GetAddressInNetworkOrder(), inet_addr("192.168.0.10"));

    // Seen through its interfaces.
    SharedPtr<IEndPoint> asInterface = endPoint;
    EXPECT_EQ(asInterface->ToString(), "192.168.0.10:1234");
    EXPECT_EQ(asInterface->Serialize()->GetLength(), 6);

    // The shared pointer still holds the object after Dispose, so its methods can be called and
    // give the fallback results.
    endPoint->Dispose();
    EXPECT_FALSE(endPoint->IsInstanced());
    EXPECT_EQ(endPoint->ToString(), "");
    // Setting a port does not revive a disposed end point: the fallback port is still reported.
    endPoint->SetPort(99);
    EXPECT_EQ(endPoint->GetPort(), 65535);
}

TEST(IPEndPointCompare, EqualityIsByValueHashByIdentity) {
    SharedPtr<IPEndPoint> a = MakeShared<IPEndPoint>(IPAddress("10.0.0.1"), 80u);
    SharedPtr<IPEndPoint> b = MakeShared<IPEndPoint>(IPAddress("10.0.0.1"), 80u);
    SharedPtr<IPEndPoint> c = MakeShared<IPEndPoint>(IPAddress("10.0.0.1"), 81u);
    EXPECT_TRUE(a->Equals(static_cast<const Object*>(b.Get())));
    EXPECT_TRUE(a->Equals(static_cast<const IEndPoint*>(b.Get())));
    // Equal end points may have different hash codes, so a hash container relying on GetHashCode
    // would not find an entry through an equal but separate object.
    EXPECT_NE(a->GetHashCode(), b->GetHashCode());
    EXPECT_FALSE(a->Equals(static_cast<const Object*>(c.Get())));
    EXPECT_FALSE(a->Equals(static_cast<const Object*>(nullptr)));
    EXPECT_FALSE(a->Equals(static_cast<const IEndPoint*>(nullptr)));
    Object unrelated;
    EXPECT_FALSE(a->Equals(&unrelated));
    // The argument's marker is not consulted, this one's is.
    b->Dispose();
    EXPECT_TRUE(a->Equals(static_cast<const Object*>(b.Get())));
    EXPECT_FALSE(b->Equals(static_cast<const Object*>(a.Get())));
    // Identity wins over the marker: even a disposed end point equals itself.
    EXPECT_TRUE(b->Equals(static_cast<const Object*>(b.Get())));
}

TEST(IPEndPointCompare, OrderByPortThenAddress) {
    const IPEndPoint e9_80(IPAddress("10.0.0.9"), 80);
    const IPEndPoint e1_81(IPAddress("10.0.0.1"), 81);
    const IPEndPoint e1_80(IPAddress("10.0.0.1"), 80);
    const IPEndPoint none(IPAddress("host"), 80);
    EXPECT_TRUE(e9_80 < e1_81);
    EXPECT_FALSE(e1_81 < e9_80);
    EXPECT_TRUE(e1_80 < e9_80);
    EXPECT_FALSE(e9_80 < e1_80);
    EXPECT_FALSE(e1_80 < e1_80);
    // A refused end point sorts before a valid one and, unlike an address without a value, not the
    // other way round as well.
    EXPECT_TRUE(none < e1_80);
    EXPECT_FALSE(e1_80 < none);

    // Usable as the key of an ordered map.
    struct Less {
        // Compares the end points, not the pointers, so separate objects with the same address and
        // port are one key. Both pointers must be non-null.
        bool operator()(const SharedPtr<IPEndPoint>& x, const SharedPtr<IPEndPoint>& y) const { return *x < *y; }
    };
    std::map<SharedPtr<IPEndPoint>, int, Less> byEndPoint;
    const char* texts[] = {"10.0.0.9", "10.0.0.1", "10.0.0.1", "192.168.1.1"};
    const uint32_t ports[] = {80, 81, 80, 80};
    for (int i = 0; i < 4; ++i) {
        byEndPoint[MakeShared<IPEndPoint>(IPAddress(texts[i]), ports[i])] = i;
    }
    // Neither key is less than the other, so the map keeps its first key object and only changes
    // the value from 2 to 7; the size stays 4.
    byEndPoint[MakeShared<IPEndPoint>(IPAddress("10.0.0.1"), 80u)] = 7;  // same key, replaced
    std::vector<std::string> order;
    for (const auto& entry : byEndPoint) {
        order.push_back(entry.first->ToString());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.1:80", "10.0.0.9:80", "192.168.1.1:80", "10.0.0.1:81"}));
    EXPECT_EQ(byEndPoint.size(), 4u);
}

}  // namespace

}  // namespace ip_address_test
