// TCP client, UDP and TCP server configurations: defaults, the fields each
// equality compares, copies across types, clones that share end points, and
// the property and setter rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ZIDUD.ChannelConfigurations.hpp"

namespace channel_configurations_test {

namespace {

using namespace VivedOzuzoveDezezazudNs;
using CommunicationModel::ChannelConfigurationObject;
using CommunicationModel::Channels::EndPointPtr;
using CommunicationModel::Channels::TcpClientConfiguration;
using CommunicationModel::Channels::TcpServerConfiguration;
using CommunicationModel::Channels::UdpConfiguration;
using Networking::IPAddress;
using Networking::IPEndPoint;

// Makes a new object on each call, so two results are never the same pointer even when address and
// port agree.
EndPointPtr EndPoint(const char* address, uint32_t port) {
    return EndPointPtr(MakeShared<IPEndPoint>(IPAddress(address), port));
}

// Changes the object in place, so every configuration holding it sees the new port. The pointer
// must hold an IPEndPoint, since the result of the cast is used directly.
void SetPort(const EndPointPtr& endPoint, uint16_t port) {
    dynamic_cast<IPEndPoint*>(endPoint.Get())->SetPort(port);
}

template <class Configuration>
SharedPtr<Configuration> CloneOf(const SharedPtr<Configuration>& configuration) {
    // Clone returns an untyped pointer, which is turned into a shared pointer of the same type
    // here. The word template is required because the type of configuration depends on the
    // parameter.
    return configuration->Clone().template ToSharedPtr<Configuration>();
}

TEST(ChannelConfigurations, Defaults) {
    auto client = MakeShared<TcpClientConfiguration>();
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->WaitWhenFull);
    EXPECT_FALSE(client->QueueReceivedData);
    EXPECT_FALSE(client->AutoConnect);
    EXPECT_EQ(client->ReconnectDelay, 3000);
    EXPECT_FALSE(client->KeepAlive);
    EXPECT_FALSE(client->NoDelay);
    EXPECT_EQ(client->LocalEndPoint()->ToString(), "0.0.0.0:0");
    EXPECT_EQ(client->RemoteEndPoint()->ToString(), "127.0.0.1:1024");

    auto udp = MakeShared<UdpConfiguration>();
    ASSERT_TRUE(udp);
    EXPECT_FALSE(udp->KeepAlive);
    EXPECT_EQ(udp->LocalEndPoint()->ToString(), "0.0.0.0:0");
    // Until a list is set the property is an empty pointer, not an empty list, so a reader has to
    // test it first.
    EXPECT_FALSE(udp->MulticastGroups());
    EXPECT_EQ(udp->MulticastTimeToLive, 1);

    auto server = MakeShared<TcpServerConfiguration>();
    ASSERT_TRUE(server);
    EXPECT_FALSE(server->KeepAlive);
    EXPECT_EQ(server->LocalEndPoint()->ToString(), "0.0.0.0:0");
    EXPECT_EQ(server->Backlog, 32);
    EXPECT_FALSE(server->NoDelay);

    // Each configuration has end points of its own.
    auto another = MakeShared<TcpServerConfiguration>();
    EXPECT_FALSE(another->LocalEndPoint() == server->LocalEndPoint());
}

// For each change: whether it makes a changed copy differ from a default one.
template <class Configuration>
void CheckEqualityFields(const std::vector<std::pair<std::string, std::function<void(Configuration&)>>>& changes,
                         const std::vector<std::string>& ignored) {
    // Each change gets a fresh pair, so changes never add up and a failure points to one field.
    // The pair must be equal before the change, otherwise the result after it would prove nothing.
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        auto a = MakeShared<Configuration>();
        auto b = MakeShared<Configuration>();
        EXPECT_TRUE(a->Equals(b.Get()));
        change(*b);
        // True when the name is absent from the ignored list. For WaitWhenFull the name is found,
        // counts is false and the pair must still be equal. A misspelt entry in that list would
        // turn the expectation round for its field.
        const bool counts = std::find(ignored.begin(), ignored.end(), name) == ignored.end();
        // Asked from both sides, because a comparison that missed a field on one side only would
        // pass a single check.
        EXPECT_EQ(a->Equals(b.Get()), !counts);
        EXPECT_EQ(b->Equals(a.Get()), !counts);
    }
}

TEST(ChannelConfigurations, EachEqualityComparesItsOwnFields) {
    // The two end points are changed in different ways: the local one is replaced by a new object,
    // the remote one keeps its object and moves from port 1024 to 1025. Both must be noticed. The
    // two flags from the base are the ones left out.
    CheckEqualityFields<TcpClientConfiguration>(
        {
            {"AutoConnect", [](TcpClientConfiguration& c) { c.SetAutoConnect(true); }},
            {"ReconnectDelay", [](TcpClientConfiguration& c) { c.SetReconnectDelay(10); }},
            {"KeepAlive", [](TcpClientConfiguration& c) { c.SetKeepAlive(true); }},
            {"LocalEndPoint", [](TcpClientConfiguration& c) { c.LocalEndPoint(EndPoint("0.0.0.0", 7)); }},
            {"NoDelay", [](TcpClientConfiguration& c) { c.SetNoDelay(true); }},
            {"RemoteEndPoint", [](TcpClientConfiguration& c) { SetPort(c.RemoteEndPoint(), 1025); }},
            {"WaitWhenFull", [](TcpClientConfiguration& c) { c.SetWaitWhenFull(true); }},
            {"QueueReceivedData", [](TcpClientConfiguration& c) { c.SetQueueReceivedData(true); }},
        },
        {"WaitWhenFull", "QueueReceivedData"});
    // The groups are not compared: one side holds a list with an address, the other an empty
    // pointer, and the two still count as equal. Code that needs to notice a change of groups
    // cannot rely on Equals.
    CheckEqualityFields<UdpConfiguration>(
        {
            {"KeepAlive", [](UdpConfiguration& c) { c.SetKeepAlive(true); }},
            {"LocalEndPoint", [](UdpConfiguration& c) { SetPort(c.LocalEndPoint(), 5353); }},
            {"MulticastTimeToLive", [](UdpConfiguration& c) { c.SetMulticastTimeToLive(255); }},
            {"MulticastGroups",
             [](UdpConfiguration& c) {
                 auto groups = MakeShared<Collections::List<IPAddress>>();
                 groups->Add(IPAddress("224.0.0.251"));
                 c.MulticastGroups(groups);
             }},
            {"WaitWhenFull", [](UdpConfiguration& c) { c.SetWaitWhenFull(true); }},
        },
        {"MulticastGroups", "WaitWhenFull"});
    // The local end point differs in its address only, the port stays 0, so the address must count
    // by itself.
    CheckEqualityFields<TcpServerConfiguration>(
        {
            {"Backlog", [](TcpServerConfiguration& c) { c.SetBacklog(1); }},
            {"KeepAlive", [](TcpServerConfiguration& c) { c.SetKeepAlive(true); }},
            {"LocalEndPoint", [](TcpServerConfiguration& c) { c.LocalEndPoint(EndPoint("127.0.0.1", 0)); }},
            {"NoDelay", [](TcpServerConfiguration& c) { c.SetNoDelay(true); }},
            {"QueueReceivedData", [](TcpServerConfiguration& c) { c.SetQueueReceivedData(true); }},
        },
        {"QueueReceivedData"});

    auto client = MakeShared<TcpClientConfiguration>();
    auto server = MakeShared<TcpServerConfiguration>();
    EXPECT_FALSE(client->Equals(server.Get()));
    EXPECT_FALSE(client->Equals(nullptr));
    EXPECT_TRUE(client->Equals(client.Get()));
}

TEST(ChannelConfigurations, CopyAcrossTypesTakesOnlyTheFlags) {
    auto server = MakeShared<TcpServerConfiguration>();
    server->WaitWhenFull = true;
    server->QueueReceivedData = true;
    // NoDelay exists in both types under the same name, which makes it the field to watch: it must
    // not cross over, because only the base flags do.
    server->NoDelay = true;
    auto client = MakeShared<TcpClientConfiguration>();
    client->CopyFrom(SharedPtr<ChannelConfigurationObject>(server));
    EXPECT_TRUE(client->WaitWhenFull);
    EXPECT_TRUE(client->QueueReceivedData);
    EXPECT_FALSE(client->NoDelay);
    // Equality with a fresh client shows in one step that the compared fields kept their defaults.
    // It says nothing about the flags, which Equals skips, so those are checked separately above.
    EXPECT_TRUE(client->Equals(MakeShared<TcpClientConfiguration>().Get()));
    client->CopyFrom(SharedPtr<ChannelConfigurationObject>());  // nothing for an empty source
    EXPECT_TRUE(client->WaitWhenFull);
}

TEST(ChannelConfigurations, ClonesAreEqualAndShareTheirEndPointsAndGroups) {
    auto client = MakeShared<TcpClientConfiguration>();
    client->SetAutoConnect(true);
    client->SetReconnectDelay(250);
    SetPort(client->RemoteEndPoint(), 5355);
    auto clientClone = CloneOf(client);
    ASSERT_TRUE(clientClone);
    // A different object, though the next line finds it equal.
    EXPECT_FALSE(clientClone == client);
    EXPECT_TRUE(clientClone->Equals(client.Get()));
    SetPort(clientClone->LocalEndPoint(), 99);  // the end point object is shared
    EXPECT_EQ(client->LocalEndPoint()->ToString(), "0.0.0.0:99");

    auto udp = MakeShared<UdpConfiguration>();
    auto groups = MakeShared<Collections::List<IPAddress>>();
    groups->Add(IPAddress("224.0.0.252"));
    udp->MulticastGroups(groups);
    udp->SetMulticastTimeToLive(3);
    auto udpClone = CloneOf(udp);
    ASSERT_TRUE(udpClone);
    EXPECT_TRUE(udpClone->Equals(udp.Get()));
    // Equals would pass even if the groups had been lost, so the pointer itself is compared. It is
    // the same list, so an address added later appears in both.
    EXPECT_TRUE(udpClone->MulticastGroups() == groups);

    auto server = MakeShared<TcpServerConfiguration>();
    server->SetBacklog(5);
    auto serverClone = CloneOf(server);
    ASSERT_TRUE(serverClone);
    EXPECT_EQ(serverClone->Backlog, 5);
    EXPECT_TRUE(serverClone->LocalEndPoint() == server->LocalEndPoint());

    // Not held by a shared pointer: the clone keeps its defaults.
    TcpServerConfiguration plain;
    // The value 7 does not reach the clone, which reports the default of 32.
    plain.SetBacklog(7);
    auto plainClone = plain.Clone().ToSharedPtr<TcpServerConfiguration>();
    ASSERT_TRUE(plainClone);
    EXPECT_EQ(plainClone->Backlog, 32);
}

TEST(ChannelConfigurations, PropertiesAndSettersOfADisposedConfiguration) {
    auto client = MakeShared<TcpClientConfiguration>();
    // Keeps the first end point so that the next line can tell a read from a replacement.
    const EndPointPtr before = client->RemoteEndPoint();
    EXPECT_TRUE(client->RemoteEndPoint(EndPointPtr()) == before);  // empty only reads
    const EndPointPtr replacement = EndPoint("10.0.0.1", 80);
    EXPECT_TRUE(client->RemoteEndPoint(replacement) == replacement);
    EXPECT_TRUE(client->RemoteEndPoint() == replacement);

    // From here on the properties return empty pointers even when given a value, and the setters
    // are ignored. The plain fields can still be read and hold what they had before.
    client->Dispose();
    EXPECT_FALSE(client->RemoteEndPoint());
    EXPECT_FALSE(client->LocalEndPoint(EndPoint("1.2.3.4", 1)));
    client->SetAutoConnect(true);
    client->SetReconnectDelay(1);
    EXPECT_FALSE(client->AutoConnect);
    EXPECT_EQ(client->ReconnectDelay, 3000);
    // The fresh client is a valid one, so the inequality comes from the disposed side and not from
    // a type or a null.
    EXPECT_FALSE(client->Equals(MakeShared<TcpClientConfiguration>().Get()));

    auto udp = MakeShared<UdpConfiguration>();
    udp->Dispose();
    // The list offered is neither kept nor handed back.
    EXPECT_FALSE(udp->MulticastGroups(MakeShared<Collections::List<IPAddress>>()));
    udp->SetMulticastTimeToLive(9);
    EXPECT_EQ(udp->MulticastTimeToLive, 1);

    auto server = MakeShared<TcpServerConfiguration>();
    server->Dispose();
    server->SetBacklog(3);
    EXPECT_EQ(server->Backlog, 32);
    EXPECT_FALSE(server->LocalEndPoint());
}

}  // namespace

}  // namespace channel_configurations_test
