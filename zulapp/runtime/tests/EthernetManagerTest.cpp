// Ethernet manager: which requested configurations are valid, how a change
// is accepted, deferred until its reply is written, applied or given up,
// and which address events reach the subscribers.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EthernetManager.hpp"
#include "FakeNetIFace.h"
#include "RuntimeFakeDevices.h"
#include "Supervisor.hpp"
#include "ThreadPoolTestSupport.h"

namespace ethernet_manager_test {

using namespace runtimetest;
using VivedOzuzoveDezezazudNs::PromiseBase;

namespace {

using ItemState = NetworkCfgWorkingItemState;

// Drives an EthernetManager against a fake interface that records each write and raises address
// events on demand. A submitted item is checked, then waits for the promise of its reply, and
// settling that promise writes the configuration; the item's state tells how it ended. In the
// other direction, an event makes the manager read the interface again and tell its subscribers
// about a new address. Both paths need a started manager, and Stop ends them.
NetworkConfiguration Node(IpNodeStruct::AddressingModeEnum mode, const char* address, const char* netmask,
                          const char* gateway) {
    NetworkConfiguration cfg;
    cfg.ipNode.AddressingMode = mode;
    cfg.ipNode.address = IPAddress(address);
    cfg.ipNode.netmask = IPAddress(netmask);
    cfg.ipNode.gateway = IPAddress(gateway);
    return cfg;
}

NetworkConfiguration Static(const char* address, const char* netmask, const char* gateway) {
    return Node(IpNodeStruct::StaticMode, address, netmask, gateway);
}

TEST(EthernetManagerValidity, StaticNodesAndDhcp) {
    struct Case {
        const char* address;
        const char* netmask;
        const char* gateway;
        bool valid;
    };
    const Case cases[] = {
        {"192.168.1.10", "255.255.255.0", "192.168.1.1", true},
        {"192.168.1.10", "255.255.255.0", "0.0.0.0", true},  // no gateway
        {"10.1.2.3", "255.0.0.0", "10.0.0.1", true},
        {"172.16.5.4", "255.255.240.0", "172.16.0.1", true},
        {"192.168.1.10", "0.255.255.255", "0.0.0.0", false},     // top bit clear
        {"192.168.1.10", "255.0.255.0", "0.0.0.0", false},       // not contiguous
        {"192.168.1.10", "255.255.255.255", "0.0.0.0", false},   // no host part left
        {"192.168.1.0", "255.255.255.0", "0.0.0.0", false},      // network address
        {"192.168.1.255", "255.255.255.0", "0.0.0.0", false},    // broadcast address
        {"192.168.1.10", "255.255.255.0", "192.168.2.1", false}, // gateway outside
        {"192.168.1.10", "255.255.255.0", "192.168.1.10", false},// gateway is the address
        {"192.168.1.10", "255.255.255.0", "192.168.1.0", false}, // gateway is the network
        {"192.168.1.10", "255.255.255.0", "192.168.1.255", false},
        {"192.168.1.300", "255.255.255.0", "192.168.1.1", false},  // unparsable texts
        {"192.168.1.10", "255.255.255.x", "192.168.1.1", false},
        {"192.168.1.10", "255.255.255.0", "gateway", false},
        {"", "255.255.255.0", "0.0.0.0", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EthernetManager::IsValidConfiguration(Static(c.address, c.netmask, c.gateway)), c.valid)
            << c.address << " / " << c.netmask << " gw " << c.gateway;
    }
    // DHCP needs no addresses at all.
    EXPECT_TRUE(EthernetManager::IsValidConfiguration(Node(IpNodeStruct::DHCPMode, "x", "y", "z")));
}

class EthernetManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(EnsureRuntime());
        // Kept by the fixture because the manager's tests also look at its finalization queue.
        supervisor = MakeShared<Supervisor>(context, CommandLineSettings{});
        ASSERT_TRUE(supervisor);
        // The manager receives the plain address of the fixture's interface, so the interface has
        // to outlive it.
        manager = MakeShared<EthernetManager>(&iface);
        ASSERT_TRUE(manager);
        manager->Build(supervisor);
    }
    void TearDown() override {
        // Released in the reverse order of SetUp, while the interface and the context, which are
        // plain members, still exist.
        manager.Reset();
        supervisor.Reset();
    }

    // The dependee is the promise that the change waits for; an empty pointer means there is
    // nothing to wait for.
    SharedPtr<NetworkCfgWorkItem> Item(const NetworkConfiguration& cfg, const SharedPtr<PromiseBase>& dependee) {
        return MakeShared<NetworkCfgWorkItem>(cfg, dependee);
    }

    FakeContext context;
    FakeNetIFace iface;
    SharedPtr<Supervisor> supervisor;
    SharedPtr<EthernetManager> manager;
};

TEST_F(EthernetManagerTest, StartReadsTheInterfaceOnceAndSubscribes) {
    // A new manager: static, three addresses 0.0.0.0 with a value.
    const NetworkConfiguration initial = manager->GetCurrentConfiguration();
    EXPECT_EQ(initial.ipNode.AddressingMode, IpNodeStruct::StaticMode);
    EXPECT_TRUE(initial.ipNode.address == IPAddress("0.0.0.0"));
    EXPECT_FALSE(manager->IsStarted());

    // The last argument is the DHCP flag: 1 is read back below as DHCPMode.
    iface.SetLive("10.0.0.7", "255.255.0.0", "10.0.0.1", 1);
    EXPECT_TRUE(manager->Start());
    EXPECT_TRUE(manager->IsStarted());
    // A second Start, like a second Stop further down, is refused and reports false.
    EXPECT_FALSE(manager->Start());
    EXPECT_TRUE(iface.Subscribed());
    const NetworkConfiguration read = manager->GetCurrentConfiguration();
    EXPECT_EQ(read.ipNode.AddressingMode, IpNodeStruct::DHCPMode);
    EXPECT_EQ(read.ipNode.address.ToString(), "10.0.0.7");
    EXPECT_EQ(read.ipNode.netmask.ToString(), "255.255.0.0");
    EXPECT_EQ(read.ipNode.gateway.ToString(), "10.0.0.1");

    EXPECT_TRUE(manager->Stop());
    EXPECT_FALSE(manager->Stop());
    EXPECT_FALSE(iface.Subscribed());
    // Stopped again: a new start reads and subscribes again.
    EXPECT_TRUE(manager->Start());
    EXPECT_TRUE(iface.Subscribed());
}

TEST_F(EthernetManagerTest, NothingToChangeEndsAppliedAtOnceWithoutTouchingTheInterface) {
    ASSERT_TRUE(manager->Start());
    SharedPtr<PromiseSource<int>> reply = MakeShared<PromiseSource<int>>();
    // Equal to what the fake interface holds at first, so there is nothing to write and no reason
    // to wait for the reply.
    SharedPtr<NetworkCfgWorkItem> same = Item(Static("192.168.1.10", "255.255.255.0", "192.168.1.1"), reply);
    EXPECT_TRUE(manager->SubmitConfiguration(same));
    EXPECT_EQ(same->GetCurrentState(), ItemState::Applied);
    // A settled item is not submitted again.
    EXPECT_FALSE(manager->SubmitConfiguration(same));

    // DHCP requested while on DHCP, whatever addresses the request carries.
    ASSERT_TRUE(manager->Stop());
    // The live values are changed while the manager is stopped, so the next Start takes them as
    // its current configuration and no event is involved.
    iface.SetLive("10.0.0.7", "255.255.0.0", "10.0.0.1", 1);
    ASSERT_TRUE(manager->Start());
    // The texts differ from the live addresses and "x" is not even a netmask, but between two DHCP
    // configurations the addresses are not compared.
    SharedPtr<NetworkCfgWorkItem> dhcp = Item(Node(IpNodeStruct::DHCPMode, "1.2.3.4", "x", "0.0.0.0"), reply);
    EXPECT_TRUE(manager->SubmitConfiguration(dhcp));
    EXPECT_EQ(dhcp->GetCurrentState(), ItemState::Applied);
    EXPECT_EQ(iface.AppliedCount(), 0u);
    // The promise is still open, so a manager that had chosen to wait would be found in its
    // delegate here.
    EXPECT_FALSE(reply->finalStateDelegate.Contains(manager->dependeeInFinalStateDelegate));

    // Only the gateway differs: that is a change, which waits for its reply
    // and then reaches the interface.
    ASSERT_TRUE(manager->Stop());
    iface.SetLive("192.168.1.10", "255.255.255.0", "192.168.1.1", 0);
    ASSERT_TRUE(manager->Start());
    SharedPtr<PromiseSource<int>> gatewayReply = MakeShared<PromiseSource<int>>();
    SharedPtr<NetworkCfgWorkItem> gateway = Item(Static("192.168.1.10", "255.255.255.0", "192.168.1.254"), gatewayReply);
    EXPECT_TRUE(manager->SubmitConfiguration(gateway));
    EXPECT_EQ(gateway->GetCurrentState(), ItemState::Created);
    EXPECT_TRUE(gatewayReply->finalStateDelegate.Contains(manager->dependeeInFinalStateDelegate));
    (void)gatewayReply->MarkResolved(1);
    // The handler runs inside MarkResolved, so the result can be checked right after it without
    // waiting.
    EXPECT_EQ(gateway->GetCurrentState(), ItemState::Applied);
    ASSERT_EQ(iface.AppliedCount(), 1u);
    // The written record carries the requested gateway, not the one read at Start.
    EXPECT_EQ(iface.applied[0].gateway.ToString(), "192.168.1.254");
}

TEST_F(EthernetManagerTest, AChangeWaitsForItsReplyAndIsAppliedOnTheThreadThatSettlesIt) {
    ASSERT_TRUE(manager->Start());
    SharedPtr<PromiseSource<int>> reply = MakeShared<PromiseSource<int>>();
    SharedPtr<NetworkCfgWorkItem> change = Item(Static("10.20.30.40", "255.255.255.0", "0.0.0.0"), reply);
    ASSERT_TRUE(manager->SubmitConfiguration(change));
    EXPECT_EQ(change->GetCurrentState(), ItemState::Created);
    // An accepted change must not touch the interface before its reply has been sent, since the
    // new address could cut the connection that carries it.
    EXPECT_EQ(iface.AppliedCount(), 0u);
    EXPECT_TRUE(reply->finalStateDelegate.Contains(manager->dependeeInFinalStateDelegate));

    // One change at a time; invalid and stopped-manager requests are refused.
    SharedPtr<PromiseSource<int>> otherReply = MakeShared<PromiseSource<int>>();
    // Valid in itself, but refused while the first change is waiting. It stays Created, so the
    // same item can be submitted again once the slot is free.
    SharedPtr<NetworkCfgWorkItem> second = Item(Static("10.20.30.41", "255.255.255.0", "0.0.0.0"), otherReply);
    EXPECT_FALSE(manager->SubmitConfiguration(second));
    EXPECT_EQ(second->GetCurrentState(), ItemState::Created);

    pthread_t settler{};
    std::thread writer([&] {
        // Stored before the promise is settled; the join below makes it visible to the test's
        // thread.
        settler = pthread_self();
        (void)reply->MarkResolved(1);
    });
    writer.join();
    EXPECT_EQ(change->GetCurrentState(), ItemState::Applied);
    ASSERT_EQ(iface.AppliedCount(), 1u);
    // The write happens on the thread that settled the promise, not on the one that submitted the
    // change. pthread_t is an opaque type, hence pthread_equal.
    EXPECT_TRUE(pthread_equal(iface.appliedOn[0], settler));
    const NetIFaceConfiguration& written = iface.applied[0];
    EXPECT_EQ(written.address.ToString(), "10.20.30.40");
    EXPECT_EQ(written.netmask.ToString(), "255.255.255.0");
    EXPECT_EQ(written.gateway.ToString(), "0.0.0.0");
    // The static request reaches the interface with its DHCP flag at 0.
    EXPECT_EQ(written.dhcp, 0u);
    EXPECT_TRUE(written.isUp);  // kept as read: an interface that is up is cycled
    EXPECT_EQ(written.name, "eth0");
    // The reply's promise goes to the finalization queue (not started here).
    EXPECT_EQ(supervisor->FinalizationQueueLength(), 1);

    // The slot is free again.
    EXPECT_TRUE(manager->SubmitConfiguration(second));
}

TEST_F(EthernetManagerTest, AnEngineFailureEndsFailedAndNoDependeeAppliesAtOnce) {
    ASSERT_TRUE(manager->Start());
    // Makes the write itself fail. The request is still valid and accepted, so the failure appears
    // only in the item's state.
    iface.setSucceeds = false;
    SharedPtr<PromiseSource<int>> reply = MakeShared<PromiseSource<int>>();
    SharedPtr<NetworkCfgWorkItem> change = Item(Static("10.20.30.40", "255.255.255.0", "0.0.0.0"), reply);
    ASSERT_TRUE(manager->SubmitConfiguration(change));
    (void)reply->MarkResolved(1);
    EXPECT_EQ(change->GetCurrentState(), ItemState::Failed);

    iface.setSucceeds = true;
    // DHCP needs no addresses, so empty texts pass the check. Without a dependee the change is
    // applied inside SubmitConfiguration.
    SharedPtr<NetworkCfgWorkItem> direct = Item(Node(IpNodeStruct::DHCPMode, "", "", ""), SharedPtr<PromiseBase>());
    EXPECT_TRUE(manager->SubmitConfiguration(direct));
    EXPECT_EQ(direct->GetCurrentState(), ItemState::Applied);
    // The fake also records the write that failed, so this is the second entry and has index 1.
    ASSERT_EQ(iface.AppliedCount(), 2u);
    EXPECT_EQ(iface.applied[1].dhcp, 1u);

    // A reply written already: applied at once as well.
    SharedPtr<PromiseSource<int>> written = MakeShared<PromiseSource<int>>();
    (void)written->MarkResolved(1);
    SharedPtr<NetworkCfgWorkItem> late = Item(Static("10.20.30.50", "255.255.255.0", "0.0.0.0"), written);
    EXPECT_TRUE(manager->SubmitConfiguration(late));
    EXPECT_EQ(late->GetCurrentState(), ItemState::Applied);
    EXPECT_EQ(iface.AppliedCount(), 3u);

    // An interface that cannot be read is not rewritten from an empty record.
    iface.readSucceeds = false;
    SharedPtr<NetworkCfgWorkItem> unread = Item(Static("10.20.30.60", "255.255.255.0", "0.0.0.0"), SharedPtr<PromiseBase>());
    // True means that the item was accepted, not that it was applied; the outcome has to be read
    // from its state.
    EXPECT_TRUE(manager->SubmitConfiguration(unread));
    EXPECT_EQ(unread->GetCurrentState(), ItemState::Failed);
    // Still 3: the current record is read before a write, and when that fails no write is tried.
    EXPECT_EQ(iface.AppliedCount(), 3u);
}

TEST_F(EthernetManagerTest, StoppedManagerRefusesAndStopGivesUpTheWaitingChange) {
    SharedPtr<PromiseSource<int>> reply = MakeShared<PromiseSource<int>>();
    SharedPtr<NetworkCfgWorkItem> early = Item(Static("10.20.30.40", "255.255.255.0", "0.0.0.0"), reply);
    // Refused only because the manager has not been started; the same configuration is accepted
    // further down.
    EXPECT_FALSE(manager->SubmitConfiguration(early));
    EXPECT_EQ(early->GetCurrentState(), ItemState::Created);

    ASSERT_TRUE(manager->Start());
    SharedPtr<NetworkCfgWorkItem> invalid = Item(Static("10.20.30.0", "255.255.255.0", "0.0.0.0"), reply);
    EXPECT_FALSE(manager->SubmitConfiguration(invalid));

    SharedPtr<NetworkCfgWorkItem> change = Item(Static("10.20.30.40", "255.255.255.0", "0.0.0.0"), reply);
    ASSERT_TRUE(manager->SubmitConfiguration(change));
    // Stop fails the waiting item and leaves its reply's delegate, so settling the reply
    // afterwards neither writes anything nor changes the state.
    ASSERT_TRUE(manager->Stop());
    EXPECT_EQ(change->GetCurrentState(), ItemState::Failed);
    EXPECT_FALSE(reply->finalStateDelegate.Contains(manager->dependeeInFinalStateDelegate));
    (void)reply->MarkResolved(1);
    EXPECT_EQ(iface.AppliedCount(), 0u);
    EXPECT_EQ(change->GetCurrentState(), ItemState::Failed);
}

// Counts the change events and keeps the last configuration.
class ChangeListener {
public:
    // The count and the copy change under one lock, so they belong to the same event.
    void On(const NetworkConfiguration& cfg) {
        std::lock_guard<std::mutex> lock(mutex);
        ++calls;
        last = cfg;
    }
    int Calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    std::mutex mutex;
    int calls = 0;
    NetworkConfiguration last;
    // The same handler object is used to subscribe and to unsubscribe, so the listener must live
    // until it has been unsubscribed.
    ZIDUD_INSTANCE_DELEGATE(ChangeListener, 1, handler, On, const NetworkConfiguration&);
};

TEST_F(EthernetManagerTest, AddressEventsTellSubscribersOfEachNewAddressOnly) {
    ChangeListener listener;
    // Subscribed before Start, so the count of 0 below also shows that the first read is not
    // reported as a change.
    manager->configurationChanged.Subscribe(listener.handler);
    ASSERT_TRUE(manager->Start());

    // Nothing changed.
    ASSERT_TRUE(iface.Fire());
    EXPECT_EQ(listener.Calls(), 0);

    iface.SetLive("192.168.1.77", "255.255.255.0", "192.168.1.1", 1);
    ASSERT_TRUE(iface.Fire());
    // Exactly one call, although the addressing mode changed along with the address.
    ASSERT_EQ(listener.Calls(), 1);
    EXPECT_EQ(listener.last.ipNode.address.ToString(), "192.168.1.77");
    EXPECT_EQ(listener.last.ipNode.AddressingMode, IpNodeStruct::DHCPMode);
    EXPECT_EQ(manager->GetCurrentConfiguration().ipNode.address.ToString(), "192.168.1.77");
    // The second event finds the address already stored and stays silent.
    ASSERT_TRUE(iface.Fire());
    EXPECT_EQ(listener.Calls(), 1);

    // The address lost: stored, nobody told; the next address is reported.
    iface.SetLive("0.0.0.0", "0.0.0.0", "0.0.0.0", 1);
    ASSERT_TRUE(iface.Fire());
    EXPECT_EQ(listener.Calls(), 1);
    EXPECT_EQ(manager->GetCurrentConfiguration().ipNode.address.ToString(), "0.0.0.0");
    iface.SetLive("192.168.1.77", "255.255.255.0", "192.168.1.1", 1);
    ASSERT_TRUE(iface.Fire());
    EXPECT_EQ(listener.Calls(), 2);

    // A failed read changes nothing.
    iface.SetLive("192.168.1.78", "255.255.255.0", "192.168.1.1", 1);
    // The event still arrives, but the new address ending in 78 cannot be read, so nobody is told.
    iface.readSucceeds = false;
    ASSERT_TRUE(iface.Fire());
    EXPECT_EQ(listener.Calls(), 2);
    iface.readSucceeds = true;

    ASSERT_TRUE(manager->Stop());
    // Fire returns false when nobody is subscribed, which shows that Stop ended the subscription.
    EXPECT_FALSE(iface.Fire());
    EXPECT_EQ(listener.Calls(), 2);
    // The listener is a local object and is destroyed before TearDown releases the manager, so it
    // must be taken out first.
    manager->configurationChanged.Unsubscribe(listener.handler);
}

// The expected text is a regular expression, so its parentheses are escaped. It contains the
// checked condition as written in the source, so rewording that condition changes the message too.
TEST(EthernetManagerDeathTest, AFailedFirstReadIsABrokenExpectation) {
    // This style starts the test program afresh for the child. A plain fork would copy only the
    // calling thread of a process that may have several.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(EnsureRuntime());
    FakeNetIFace iface;
    // Only the first read, in Start, must succeed. A read that fails on a later event is ignored,
    // and one during a submission fails the item.
    iface.readSucceeds = false;
    SharedPtr<EthernetManager> manager = MakeShared<EthernetManager>(&iface);
    ASSERT_TRUE(manager);
    // The contract check logs on standard output: sent to the checked stream.
    EXPECT_DEATH(
        {
            (void)::dup2(2, 1);
            (void)manager->Start();
        },
        "Condition <readConfiguration\\(currentConfiguration\\)> violed");
}

}  // namespace

}  // namespace ethernet_manager_test
