// Channel configuration base: equality, copy, clone and property rules, on two
// small concrete configurations built the way the channels build theirs.
#include <gtest/gtest.h>

#include <unistd.h>

#include "ZIDUD.ChannelConfiguration.hpp"

namespace channel_configuration_test {

namespace {

using namespace VivedOzuzoveDezezazudNs;
using CommunicationModel::ChannelConfigurationObject;
using Networking::IPAddress;
using Networking::IPEndPoint;

// Two end points and a number, like a client configuration.
class ClientLikeConfiguration : public ChannelConfigurationObject {
public:
    ClientLikeConfiguration()
        : local_(MakeShared<IPEndPoint>(IPAddress("0.0.0.0"), 0u)),
          remote_(MakeShared<IPEndPoint>(IPAddress("0.0.0.0"), 0u)) {}

    // The head check settles null, another type, the same object and a disposed one. Only the
    // CompareFields case goes on to the fields, and only there may theirs be dereferenced. The
    // base flags take no part.
    bool Equals(const Object* other) const override {
        const ClientLikeConfiguration* theirs = nullptr;
        switch (CheckEqualsHead(other, theirs)) {
            case EqualsHead::Different: return false;
            case EqualsHead::Same: return true;
            case EqualsHead::CompareFields: break;
        }
        return EndPointsEqual(local_, theirs->local_) && EndPointsEqual(remote_, theirs->remote_) &&
               timeout == theirs->timeout;
    }
    // The base call runs first and takes the flags whatever the source type is. The concrete
    // fields follow only when SameType finds this very type, so an empty or foreign source leaves
    // them alone.
    void CopyFrom(const SharedPtr<ChannelConfigurationObject>& source) override {
        ChannelConfigurationObject::CopyFrom(source);
        if (const auto* same = SameType<ClientLikeConfiguration>(source)) {
            // This assigns the pointer, not the end point behind it, so a later port change
            // through either configuration shows in both.
            local_ = same->local_;
            remote_ = same->remote_;
            timeout = same->timeout;
        }
    }
    // A copy carries the current values only if this object is held by a shared pointer; an object
    // on the stack yields a clone with defaults.
    RawPtr Clone() const override { return CloneAs<ClientLikeConfiguration>(); }

    // An empty argument reads, any other replaces the end point and returns the new one. After
    // Dispose both uses return an empty pointer.
    SharedPtr<IPEndPoint> LocalEndPoint(const SharedPtr<IPEndPoint>& value = {}) {
        return AccessProperty(local_, value);
    }
    SharedPtr<IPEndPoint> RemoteEndPoint(const SharedPtr<IPEndPoint>& value = {}) {
        return AccessProperty(remote_, value);
    }

    // Public and written directly, so unlike the properties it has no disposed check. The default
    // of 1000 also shows the tests when a copy did not reach the concrete fields.
    int timeout = 1000;

private:
    SharedPtr<IPEndPoint> local_;
    SharedPtr<IPEndPoint> remote_;
};

// One end point, like a server configuration.
class ServerLikeConfiguration : public ChannelConfigurationObject {
public:
    // Port 80 differs from the client's 0, so an end point wrongly taken over from a server would
    // be noticed.
    ServerLikeConfiguration() : endPoint_(MakeShared<IPEndPoint>(IPAddress("0.0.0.0"), 80u)) {}
    bool Equals(const Object* other) const override {
        const ServerLikeConfiguration* theirs = nullptr;
        switch (CheckEqualsHead(other, theirs)) {
            case EqualsHead::Different: return false;
            case EqualsHead::Same: return true;
            case EqualsHead::CompareFields: break;
        }
        return EndPointsEqual(endPoint_, theirs->endPoint_);
    }
    // Same order as in the client type: flags from any source first, then the end point from a
    // matching type only.
    void CopyFrom(const SharedPtr<ChannelConfigurationObject>& source) override {
        ChannelConfigurationObject::CopyFrom(source);
        if (const auto* same = SameType<ServerLikeConfiguration>(source)) {
            endPoint_ = same->endPoint_;
        }
    }
    RawPtr Clone() const override { return CloneAs<ServerLikeConfiguration>(); }

private:
    SharedPtr<IPEndPoint> endPoint_;
};

SharedPtr<IPEndPoint> EndPoint(const char* address, uint32_t port) {
    return MakeShared<IPEndPoint>(IPAddress(address), port);
}

TEST(ChannelConfiguration, DefaultsAndEqualityIgnoreTheFlags) {
    auto a = MakeShared<ClientLikeConfiguration>();
    auto b = MakeShared<ClientLikeConfiguration>();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->WaitWhenFull);
    EXPECT_FALSE(a->QueueReceivedData);
    EXPECT_TRUE(a->Equals(b.Get()));
    b->SetWaitWhenFull(true);
    b->SetQueueReceivedData(true);
    EXPECT_TRUE(a->Equals(b.Get()));
    // One difference at a time: timeout is put back before the remote end point changes, so the
    // second inequality can come only from the end point.
    b->timeout = 5;
    EXPECT_FALSE(a->Equals(b.Get()));
    b->timeout = a->timeout;
    b->RemoteEndPoint(EndPoint("10.0.0.1", 80));
    EXPECT_FALSE(a->Equals(b.Get()));

    auto server = MakeShared<ServerLikeConfiguration>();
    EXPECT_FALSE(a->Equals(server.Get()));
    EXPECT_FALSE(a->Equals(nullptr));
    EXPECT_TRUE(a->Equals(a.Get()));
    // The same call was true one line earlier. Being disposed therefore outranks being the same
    // object.
    a->Dispose();
    EXPECT_FALSE(a->Equals(a.Get()));
}

TEST(ChannelConfiguration, CopyFromSharesEndPointsAndSkipsOtherTypes) {
    auto source = MakeShared<ClientLikeConfiguration>();
    source->LocalEndPoint(EndPoint("10.0.0.2", 5000));
    source->WaitWhenFull = true;
    source->timeout = 7;
    auto target = MakeShared<ClientLikeConfiguration>();
    // The source port goes from 5000 to 6000 below although only the target is touched, which
    // proves the sharing.
    target->CopyFrom(source);
    EXPECT_TRUE(target->WaitWhenFull);
    EXPECT_EQ(target->timeout, 7);
    // The end point object is shared, not copied.
    target->LocalEndPoint()->SetPort(6000);
    EXPECT_EQ(source->LocalEndPoint()->GetPort(), 6000);

    // WaitWhenFull is true by now, so a copy that reset the flags from an empty source would show.
    target->CopyFrom(SharedPtr<ChannelConfigurationObject>());  // nothing happens
    EXPECT_TRUE(target->WaitWhenFull);

    auto server = MakeShared<ServerLikeConfiguration>();
    server->QueueReceivedData = true;
    auto client = MakeShared<ClientLikeConfiguration>();
    // The flag crosses between the types, while the port stays 0 instead of becoming 80 and
    // timeout stays 1000.
    client->CopyFrom(server);
    EXPECT_TRUE(client->QueueReceivedData);
    EXPECT_EQ(client->LocalEndPoint()->GetPort(), 0);  // concrete fields unchanged
    EXPECT_EQ(client->timeout, 1000);
}

TEST(ChannelConfiguration, CloneOfSharedEqualsUnsharedGivesDefaults) {
    auto original = MakeShared<ClientLikeConfiguration>();
    original->RemoteEndPoint(EndPoint("192.168.0.10", 8080));
    original->timeout = 3;
    original->WaitWhenFull = true;
    RawPtr cloned = original->Clone();
    auto* clone = cloned.CastTo<ClientLikeConfiguration>();
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(clone, original.Get());
    // Equals ignores the flags, so WaitWhenFull needs a check of its own.
    EXPECT_TRUE(clone->Equals(original.Get()));
    EXPECT_TRUE(clone->WaitWhenFull);

    // Never owned by a shared pointer, so its 3 is lost and the clone reports 1000.
    ClientLikeConfiguration onStack;
    onStack.timeout = 3;
    RawPtr fromStack = onStack.Clone();
    auto* defaults = fromStack.CastTo<ClientLikeConfiguration>();
    ASSERT_NE(defaults, nullptr);
    EXPECT_EQ(defaults->timeout, 1000);
}

TEST(ChannelConfiguration, PropertiesReadReplaceAndGoEmptyWhenDisposed) {
    auto config = MakeShared<ClientLikeConfiguration>();
    SharedPtr<IPEndPoint> first = config->LocalEndPoint();
    ASSERT_TRUE(first);
    SharedPtr<IPEndPoint> replacement = EndPoint("10.0.0.3", 1);
    EXPECT_EQ(config->LocalEndPoint(replacement), replacement);
    EXPECT_EQ(config->LocalEndPoint(), replacement);
    config->Dispose();
    EXPECT_FALSE(config->LocalEndPoint());
    EXPECT_FALSE(config->LocalEndPoint(EndPoint("10.0.0.4", 2)));
    // The setter does nothing once disposed, yet the field can still be read and keeps its old
    // value.
    config->SetWaitWhenFull(true);
    EXPECT_FALSE(config->WaitWhenFull);
}

TEST(ChannelConfigurationDeath, MissingEndPointBreaksTheContract) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style runs the statement in a freshly started process. The pattern is matched
    // against that child's standard error only, hence the redirection, and the escaped brackets
    // match literally.
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);  // the contract line goes to standard output
            struct Probe : ChannelConfigurationObject {
                bool Equals(const Object*) const override { return false; }
                RawPtr Clone() const override { return RawPtr(); }
                // Two empty pointers are not treated as equal: the comparison ends the process, so
                // a configuration must hold end points before it is compared.
                static bool Compare() { return EndPointsEqual(SharedPtr<IPEndPoint>(), SharedPtr<IPEndPoint>()); }
            };
            (void)Probe::Compare();
        },
        "objInstanced\\(\\) == true");
}

}  // namespace

}  // namespace channel_configuration_test
