// Message pump: construction limits, states and result codes, delivery order,
// control requests overtaking data, blocking and failing posts, overwrite,
// flush and disposal with callers waiting for their messages.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "TimingTestSupport.h"
#include "ZIDUD.MessagePump.hpp"

namespace message_pump_test {

namespace {

using namespace VivedOzuzoveDezezazudNs;
using Threading::MessagePump;
using Threading::Semaphore;
using Threading::Thread;

// Drives a message pump with a real thread and checks what happens to posted items and to the
// buffers that carry them. Tests that need a known queue first park the pump thread: an item with
// a negative id blocks inside the handler on gate_. Behind it they queue messages and requests,
// wait on the pump's counters until these are in place, release the gate and compare what was
// handled, discarded and freed. Control requests are counted at waiting level 0 and posted
// messages at level 1. The fixture's two handlers release an item's done semaphore whether it was
// handled or discarded.
constexpr int WaitMs = 10000;  // generous bound for every wait on an event

uint32_t NormalPriority() {
    return GOS_task_get_priority_class() | GOS_task_get_max_priority();
}

// A posted object; its caller may wait on done like a channel caller does.
class Item : public Object {
public:
    Item(int id, std::atomic<int>* released) : id(id), done("Semaphore"), released_(released) {}
    // Counting in the destructor shows when the last reference goes, so an item still held by a
    // pump buffer is noticed. The counter must outlive the items.
    ~Item() override { released_->fetch_add(1); }
    const int id;
    Semaphore done;
    // The done semaphore is released for handled and discarded items alike; this flag is how the
    // waiter tells the two apart.
    std::atomic<bool> handled{false};

private:
    std::atomic<int>* released_;
};

// Handler of a pump event, calling a test function.
class Handler : public BaseDelegate2<const RawPtr&, const WeakPtr<Thread>&> {
public:
    explicit Handler(std::function<void(Item&, const WeakPtr<Thread>&)> fn) : fn_(std::move(fn)) {}
    void Invoke(const RawPtr& payload, const WeakPtr<Thread>& sender) override {
        Item* item = payload.CastTo<Item>();
        ASSERT_NE(item, nullptr);
        fn_(*item, sender);
    }
    int Count() const override { return 1; }
    bool Equals(const BaseDelegate2& other) const override { return &other == this; }

private:
    std::function<void(Item&, const WeakPtr<Thread>&)> fn_;
};

// Polls a condition that another thread makes true.
bool Eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class MessagePumpTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(zidudtest::EnsureTiming()); }

    // A started pump whose handler records ids, blocks on the gate for ids
    // below zero, and releases each item's waiter; discards are recorded too.
    SharedPtr<MessagePump> MakePump(int depth) {
        auto pump = MakeShared<MessagePump>("TestPump", depth, static_cast<int32_t>(NormalPriority()), 131072, true);
        if (pump) {
            pump->MessageReceived.Subscribe(received_);
            pump->MessageDiscarded.Subscribe(discarded_);
        }
        // Handed back idle, with both handlers subscribed, so a test calls Start itself and no
        // message can arrive before there is a handler; an empty pointer means construction
        // failed.
        return pump;
    }

    SharedPtr<Item> NewItem(int id) { return MakeShared<Item>(id, &released_); }

    // Posts a gated item and waits until the pump thread is inside its handler.
    void BlockPumpThread(MessagePump& pump) {
        ASSERT_EQ(pump.Post(RawPtr(NewItem(-1)), false), 0);
        // Until the handler is entered, the item may still sit in the queue and count towards the
        // waiting messages and used buffers. inGate_ is not reset, so this works once per test. A
        // failed ASSERT leaves just this helper, not the test.
        ASSERT_TRUE(Eventually([this] { return inGate_.load(); }));
    }

    std::vector<int> Handled() {
        std::lock_guard<std::mutex> lock(mutex_);
        return handled_;
    }

    std::atomic<int> released_{0};
    std::atomic<int> discardCount_{0};
    std::atomic<bool> inGate_{false};
    Semaphore gate_{"gate"};
    std::mutex mutex_;
    std::vector<int> handled_;
    std::function<void(Item&)> onHandled_;
    Handler received_{[this](Item& item, const WeakPtr<Thread>&) {
        if (item.id < 0) {
            inGate_ = true;
            EXPECT_EQ(gate_.WaitOne(WaitMs), 0);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            handled_.push_back(item.id);
        }
        // Runs on the pump thread outside mutex_, so the hook may call Handled. It is read without
        // a lock and must be set before the items that need it are posted.
        if (onHandled_) {
            onHandled_(item);
        }
        // Set before the release, so a woken waiter already sees it.
        item.handled = true;
        (void)item.done.Release();
    }};
    Handler discarded_{[this](Item& item, const WeakPtr<Thread>&) {
        discardCount_.fetch_add(1);
        (void)item.done.Release();  // the waiter returns with handled still false
    }};
};

TEST_F(MessagePumpTest, ConstructionLimits) {
    testing::internal::CaptureStdout();
    auto zero = MakeShared<MessagePump>("P", 0, static_cast<int32_t>(NormalPriority()), 131072, true);
    EXPECT_FALSE(zero);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Input params error!"), std::string::npos);

    // 10001 is one above the largest accepted depth. Unlike 0, both values fail without printing.
    for (int depth : {10001, -1}) {
        testing::internal::CaptureStdout();
        EXPECT_FALSE(MakeShared<MessagePump>("P", depth, static_cast<int32_t>(NormalPriority()), 131072, true));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << depth;
    }
    EXPECT_FALSE(MakeShared<MessagePump>("P", 5, static_cast<int32_t>(NormalPriority()), 0, true));

    auto largest = MakeShared<MessagePump>("Largest", 10000, static_cast<int32_t>(NormalPriority()), 131072, true);
    ASSERT_TRUE(largest);
    // A pump at rest shows 2 * depth + 4 free buffers in these tests: 10000 gives 20004 here, 5
    // gives 14 and 2 gives 8 further down.
    EXPECT_EQ(largest->GetFreeMessageCount(), 20004);
    EXPECT_EQ(largest->GetName(), "Largest");
    EXPECT_EQ(largest->ToString(), "Largest");
    EXPECT_EQ(largest->GetState(), MessagePump::Idle);
    EXPECT_TRUE(largest->GetThreadOption());
}

TEST_F(MessagePumpTest, StatesAndResultCodes) {
    auto pump = MakePump(5);
    ASSERT_TRUE(pump);
    auto item = NewItem(1);
    EXPECT_EQ(pump->Post(RawPtr(item), false), ResultError_PumpNotRunning);
    EXPECT_EQ(pump->Stop(), 0);
    // Stopping a pump that was not started succeeds but leaves it Idle; Stopped is reached from
    // Running.
    EXPECT_EQ(pump->GetState(), MessagePump::Idle);
    pump->Flush();
    EXPECT_EQ(pump->GetFreeMessageCount(), 14);

    EXPECT_EQ(pump->Start(), 0);
    EXPECT_EQ(pump->GetState(), MessagePump::Running);
    EXPECT_EQ(pump->Start(), 0);
    // Messages are posted at level 0 although GetWaitingCount reports them at 1; here 1 and -1 are
    // refused as bad arguments.
    EXPECT_EQ(pump->Post(RawPtr(item), 1, false), ResultBadArgument);
    EXPECT_EQ(pump->TryPost(RawPtr(item), -1, false), ResultBadArgument);
    EXPECT_TRUE(pump->SetPriority(static_cast<int32_t>(NormalPriority())));

    // The sender travels as a weak reference.
    auto senderThread = MakeShared<Thread>(NormalPriority(), 65536, "Sender", UINT64_MAX);
    std::atomic<bool> senderSeen{false};
    Handler senderCheck([&](Item&, const WeakPtr<Thread>& sender) {
        senderSeen = sender.Lock() == senderThread;
    });
    pump->MessageReceived.Subscribe(senderCheck);
    ASSERT_EQ(pump->Post(RawPtr(item), WeakPtr<Thread>(senderThread), 0, false), 0);
    EXPECT_TRUE(Eventually([&] { return senderSeen.load(); }));
    // Removed here because the lambda refers to locals declared after pump, which are destroyed
    // before it, and because later items come without this sender.
    pump->MessageReceived.Unsubscribe(senderCheck);

    EXPECT_EQ(pump->Stop(), 0);
    EXPECT_EQ(pump->GetState(), MessagePump::Stopped);
    EXPECT_EQ(pump->Post(RawPtr(item), false), ResultError_PumpNotRunning);
    EXPECT_EQ(pump->Start(), 0);  // restartable
    EXPECT_EQ(pump->TryPost(RawPtr(item), false), 0);
    ASSERT_EQ(item->done.WaitOne(WaitMs), 0);

    pump->Dispose();
    EXPECT_FALSE(pump->IsInstanced());
    EXPECT_EQ(pump->GetState(), MessagePump::Disposed);
    // Disposal changes the answer from the not-running code to the not-instanced one, so a caller
    // can tell a stopped pump from a finished one.
    EXPECT_EQ(pump->Post(RawPtr(item), false), ResultNotInstanced);
    EXPECT_EQ(pump->Start(), ResultNotInstanced);
    EXPECT_EQ(pump->GetName(), "");
    EXPECT_FALSE(pump->SetPriority(0));
    pump->Dispose();  // twice is harmless
}

TEST_F(MessagePumpTest, DeliversInPostingOrderFromSeveralPosters) {
    auto pump = MakePump(8);
    ASSERT_TRUE(pump);
    ASSERT_EQ(pump->Start(), 0);
    constexpr int PerPoster = 300;
    std::vector<std::thread> posters;
    for (int p = 0; p < 3; ++p) {
        posters.emplace_back([&, p] {
            // The id holds poster and sequence: 2005 is message 5 of poster 2. With 900 posts into
            // a depth of 8, Post may have to wait for room instead of failing.
            for (int i = 0; i < PerPoster; ++i) {
                EXPECT_EQ(pump->Post(RawPtr(NewItem(p * 1000 + i)), false), 0);
            }
        });
    }
    for (auto& t : posters) {
        t.join();
    }
    ASSERT_TRUE(Eventually([&] { return Handled().size() == 3 * PerPoster; }));
    // Each poster's messages arrive in its own order.
    int last[3] = {-1, -1, -1};
    for (int id : Handled()) {
        // Strictly rising numbers also rule out duplicates, so together with the size of 900 no
        // message was lost.
        EXPECT_GT(id % 1000, last[id / 1000]);
        last[id / 1000] = id % 1000;
    }
    // The pump goes first so that it cannot still hold an item when the destructors are counted.
    pump.Reset();
    EXPECT_EQ(released_.load(), 3 * PerPoster);
    EXPECT_EQ(discardCount_.load(), 0);
}

TEST_F(MessagePumpTest, StopOvertakesWaitingMessagesWhichAreDropped) {
    auto pump = MakePump(50);
    ASSERT_TRUE(pump);
    ASSERT_EQ(pump->Start(), 0);
    BlockPumpThread(*pump);
    // 49 stays below the depth of 50: with the pump thread parked, a post into a full level would
    // block this thread.
    for (int i = 0; i < 49; ++i) {
        ASSERT_EQ(pump->Post(RawPtr(NewItem(i)), false), 0);
    }
    // Stop waits for the pump thread, which is parked, so it needs a thread of its own.
    std::thread stopper([&] { EXPECT_EQ(pump->Stop(), 0); });
    // The gate must stay shut until the request is queued; otherwise the pump thread could handle
    // waiting items before it sees the stop.
    ASSERT_TRUE(Eventually([&] { return pump->GetWaitingCount(0) == 1; }));  // stop request queued
    (void)gate_.Release();
    stopper.join();
    EXPECT_EQ(pump->GetState(), MessagePump::Stopped);
    ASSERT_TRUE(Eventually([&] { return discardCount_.load() == 49; }));
    EXPECT_EQ(Handled(), std::vector<int>{-1});
    EXPECT_TRUE(Eventually([&] { return released_.load() == 50; }));
    EXPECT_EQ(pump->GetFreeMessageCount(), 104);
    EXPECT_EQ(pump->GetWaitingCount(1), 0);
}

TEST_F(MessagePumpTest, FullLevelFailsTryPostAndBlocksPostWithoutTheLock) {
    auto pump = MakePump(4);
    ASSERT_TRUE(pump);
    ASSERT_EQ(pump->Start(), 0);
    BlockPumpThread(*pump);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(pump->TryPost(RawPtr(NewItem(i)), false), 0);
    }
    EXPECT_EQ(pump->TryPost(RawPtr(NewItem(99)), false), ResultError_PumpPostFailed);

    std::atomic<int> blockedResult{1};
    std::thread blocked([&] { blockedResult = pump->Post(RawPtr(NewItem(4)), false); });
    // Depth 4 gives 12 buffers; four queued messages and the blocked poster hold one each, which
    // leaves 7. The item in the handler has already given its buffer back.
    ASSERT_TRUE(Eventually([&] { return pump->GetFreeMessageCount() == 12 - 5; }));  // it holds a buffer
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(blockedResult.load(), 1) << "a post into a full level waits";
    // The waiting poster holds no lock of the pump.
    EXPECT_EQ(pump->GetName(), "TestPump");
    EXPECT_TRUE(pump->SetPriority(static_cast<int32_t>(NormalPriority())));

    (void)gate_.Release();
    blocked.join();
    EXPECT_EQ(blockedResult.load(), 0);
    ASSERT_TRUE(Eventually([&] { return Handled().size() == 6; }));
    EXPECT_EQ(Handled(), (std::vector<int>{-1, 0, 1, 2, 3, 4}));
}

TEST_F(MessagePumpTest, ExhaustedPoolFailsPostsAndRequestsAtOnce) {
    auto pump = MakePump(2);  // 8 buffers
    ASSERT_TRUE(pump);
    ASSERT_EQ(pump->Start(), 0);
    BlockPumpThread(*pump);
    std::vector<std::thread> posters;
    for (int i = 0; i < 8; ++i) {  // 2 fill the level, 6 wait holding a buffer each
        posters.emplace_back([&, i] { EXPECT_EQ(pump->Post(RawPtr(NewItem(i)), false), 0); });
    }
    ASSERT_TRUE(Eventually([&] { return pump->GetFreeMessageCount() == 0; }));
    EXPECT_EQ(pump->TryPost(RawPtr(NewItem(100)), false), ResultError_PumpPostFailed);
    // A stop request needs a buffer too, so it fails instead of waiting. The pump stays running
    // and handles the nine items.
    EXPECT_EQ(pump->Stop(), ResultError_PumpPostFailed);
    (void)gate_.Release();
    for (auto& t : posters) {
        t.join();
    }
    ASSERT_TRUE(Eventually([&] { return Handled().size() == 9; }));
    EXPECT_EQ(pump->GetFreeMessageCount(), 8);
}

TEST_F(MessagePumpTest, FlushReleasesWaitersAndEveryBuffer) {
    auto pump = MakePump(20);
    ASSERT_TRUE(pump);
    ASSERT_EQ(pump->Start(), 0);
    BlockPumpThread(*pump);
    std::atomic<int> returnedUnhandled{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 10; ++i) {
        callers.emplace_back([&, i] {
            auto item = NewItem(i);
            ASSERT_EQ(pump->Post(RawPtr(item), false), 0);
            ASSERT_EQ(item->done.WaitOne(WaitMs), 0) << "a flushed message's caller is released";
            if (!item->handled) {
                returnedUnhandled.fetch_add(1);
            }
        });
    }
    ASSERT_TRUE(Eventually([&] { return pump->GetWaitingCount(1) == 10; }));
    std::thread flusher([&] { pump->Flush(); });
    ASSERT_TRUE(Eventually([&] { return pump->GetWaitingCount(0) == 1; }));  // flush request queued
    (void)gate_.Release();
    flusher.join();
    for (auto& t : callers) {
        t.join();
    }
    EXPECT_EQ(returnedUnhandled.load(), 10);
    EXPECT_EQ(Handled(), std::vector<int>{-1});
    // 2 * 20 + 4: the flushed messages and the flush request have returned their buffers.
    EXPECT_EQ(pump->GetFreeMessageCount(), 44);
    EXPECT_TRUE(Eventually([&] { return released_.load() == 11; }));
    EXPECT_EQ(pump->GetState(), MessagePump::Running);  // a flush changes no state
}

TEST_F(MessagePumpTest, OverwriteReleasesWaitersKeepsBuffersAndControlRequests) {
    auto pump = MakePump(10);
    ASSERT_TRUE(pump);
    ASSERT_EQ(pump->Start(), 0);
    BlockPumpThread(*pump);
    std::vector<SharedPtr<Item>> waiting;
    for (int i = 0; i < 5; ++i) {
        waiting.push_back(NewItem(i));
        ASSERT_EQ(pump->Post(RawPtr(waiting.back()), false), 0);
    }
    // A stop request is waiting too; an overwrite must not lose it.
    std::thread stopper([&] { EXPECT_EQ(pump->Stop(), 0); });
    ASSERT_TRUE(Eventually([&] { return pump->GetWaitingCount(0) == 1; }));
    EXPECT_EQ(pump->GetFreeMessageCount(), 24 - 6);

    auto forced = NewItem(50);
    ASSERT_EQ(pump->TryPost(RawPtr(forced), true), 0);
    for (auto& item : waiting) {
        // These waits end while the pump thread is still parked, so the discards of an overwrite
        // do not depend on it. MessageDiscarded handlers must therefore cope with another thread.
        EXPECT_EQ(item->done.WaitOne(WaitMs), 0);
        EXPECT_FALSE(item->handled);
    }
    EXPECT_EQ(discardCount_.load(), 5);
    EXPECT_EQ(pump->GetFreeMessageCount(), 24 - 2);  // the stop request and the forced message

    (void)gate_.Release();
    stopper.join();  // returns: the stop request survived
    // The stop was carried out first, so the forced message is dropped, not handled.
    EXPECT_EQ(forced->done.WaitOne(WaitMs), 0);
    EXPECT_FALSE(forced->handled);
    EXPECT_EQ(pump->GetFreeMessageCount(), 24);
    // The test's own references have to go before the count can reach 7: five overwritten items,
    // the forced one and the gated one.
    waiting.clear();
    forced.Reset();
    EXPECT_TRUE(Eventually([&] { return released_.load() == 7; }));
}

TEST_F(MessagePumpTest, DisposeReleasesWaitersAndBlockedPosters) {
    auto pump = MakePump(3);
    ASSERT_TRUE(pump);
    ASSERT_EQ(pump->Start(), 0);
    BlockPumpThread(*pump);
    std::atomic<int> released{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 5; ++i) {  // 3 queue, 2 wait for room
        callers.emplace_back([&, i] {
            auto item = NewItem(i);
            const int32_t result = pump->Post(RawPtr(item), false);
            // A poster waiting for room may still get in or be turned away by the disposal, so
            // both codes are accepted. Success means the item was queued, and its caller must then
            // be released by a discard.
            EXPECT_TRUE(result == 0 || result == ResultError_PumpPostFailed) << result;
            if (result == 0) {
                ASSERT_EQ(item->done.WaitOne(WaitMs), 0);
                EXPECT_FALSE(item->handled);
            }
            released.fetch_add(1);
        });
    }
    // Depth 3 gives 10 buffers: three queued messages and two waiting posters hold five.
    ASSERT_TRUE(Eventually([&] { return pump->GetWaitingCount(1) == 3 && pump->GetFreeMessageCount() == 10 - 5; }));
    std::thread disposer([&] { pump->Dispose(); });
    ASSERT_TRUE(Eventually([&] { return pump->GetWaitingCount(0) == 1; }));  // exit request queued
    (void)gate_.Release();
    disposer.join();
    for (auto& t : callers) {
        t.join();
    }
    EXPECT_EQ(released.load(), 5);
    EXPECT_EQ(Handled(), std::vector<int>{-1});
    EXPECT_FALSE(pump->IsInstanced());
    EXPECT_EQ(pump->GetFreeMessageCount(), -1);
    EXPECT_TRUE(Eventually([&] { return released_.load() == 6; }));
}

TEST_F(MessagePumpTest, HandlerMayPostWhileAnotherThreadStops) {
    auto pump = MakePump(4);
    ASSERT_TRUE(pump);
    ASSERT_EQ(pump->Start(), 0);
    std::atomic<int32_t> innerResult{1};
    // Set before the pump thread gets its first item. The post comes from the pump thread itself
    // while Stop waits for that thread, so a lock held by Stop and needed by Post would deadlock
    // them. The id check keeps item 7 from posting again.
    onHandled_ = [&](Item& item) {
        if (item.id == -1) {
            innerResult = pump->Post(RawPtr(NewItem(7)), false);
        }
    };
    BlockPumpThread(*pump);
    std::thread stopper([&] { EXPECT_EQ(pump->Stop(), 0); });
    ASSERT_TRUE(Eventually([&] { return pump->GetWaitingCount(0) == 1; }));
    (void)gate_.Release();
    stopper.join();
    EXPECT_EQ(innerResult.load(), 0);
    EXPECT_TRUE(Eventually([&] { return discardCount_.load() == 1; }));  // posted before the stop took effect
    // The fixture outlives this function, so the hook must not keep references to its locals.
    onHandled_ = nullptr;
}

}  // namespace

}  // namespace message_pump_test
