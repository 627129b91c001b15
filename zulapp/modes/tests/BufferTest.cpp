// Pooled image buffers: taking a free buffer, taking one back from its
// consumers by cancelling their sharing agents, the references of holders,
// and the one BufferReleased of every transition into free.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Buffer.hpp"
#include "ModesTestSupport.hpp"

namespace buffer_test {

using namespace modestest;

namespace {

class ReleaseCounter {
public:
    void On(Buffer&) { count.fetch_add(1); }
    std::atomic<int> count{0};
    ZIDUD_INSTANCE_DELEGATE(ReleaseCounter, 1, handler, On, Buffer&);
};

class BufferFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtimetest::EnsureRuntime());
        buffer = MakeShared<Buffer>(SharedPtr<AcquisitionImageBuffer>());
        ASSERT_TRUE(buffer);
        buffer->BufferReleased.Subscribe(released.handler);
    }
    // A taken buffer that consumers share once its holder lets go.
    void TakeAndShare(std::initializer_list<SharedPtr<TestAgent>> agents) {
        ASSERT_TRUE(buffer->TryRecycle(5));
        std::vector<IContainer::SharingAgentPtr> list(agents.begin(), agents.end());
        buffer->Lock();
        --buffer->state.refCount;
        buffer->AddSharingAgents(list.begin(), list.end());
        buffer->UnlockAndNotify();
    }

    SharedPtr<Buffer> buffer;
    ReleaseCounter released;
};

TEST_F(BufferFixture, TakingAFreeOrSharedBuffer) {
    struct Case {
        const char* name;
        std::vector<bool> agentsCancellable;  // agents sharing the buffer
        bool force;
        bool taken;
        int agentsLeft;
    };
    const std::vector<Case> cases = {
        {"free buffer, no force needed", {}, false, true, 0},
        {"shared, without force", {true}, false, false, 1},
        {"shared, forced: the agent is cancelled", {true, true}, true, true, 0},
        {"shared by an agent that only notes the request", {false}, true, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        buffer = MakeShared<Buffer>(SharedPtr<AcquisitionImageBuffer>());
        buffer->BufferReleased.Subscribe(released.handler);
        std::vector<SharedPtr<TestAgent>> agents;
        std::vector<IContainer::SharingAgentPtr> list;
        for (bool cancellable : c.agentsCancellable) {
            agents.push_back(Agent(cancellable));
            list.push_back(agents.back());
        }
        if (!agents.empty()) {
            ASSERT_TRUE(buffer->TryRecycle(5));
            buffer->Lock();
            --buffer->state.refCount;
            buffer->AddSharingAgents(list.begin(), list.end());
            buffer->UnlockAndNotify();
            EXPECT_FALSE(buffer->TryRecycle(7)) << "a shared buffer is not free";
            EXPECT_EQ(buffer->ReadState().acquisitionTimestamp, UINT64_MAX);
        }
        const int before = released.count.load();
        EXPECT_EQ(buffer->TryAcquire(c.force, 9), c.taken);
        EXPECT_EQ(buffer->PendingAgentCount(), c.agentsLeft);
        EXPECT_EQ(buffer->ReadState().refCount, c.taken ? 1u : 0u);
        EXPECT_EQ(buffer->ReadState().acquisitionTimestamp, c.taken ? 9u : UINT64_MAX);
        for (const SharedPtr<TestAgent>& agent : agents) {
            if (c.taken) {
                EXPECT_EQ(agent->Read(), TestAgent::State::Final) << "taken back by cancelling it";
            }
            // A cancelled agent no longer reaches the buffer; one that ends
            // by itself frees it once.
            agent->Finish();
        }
        EXPECT_EQ(released.count.load() - before, c.taken ? 0 : 1);
        EXPECT_EQ(buffer->ReadState().refCount, c.taken ? 1u : 0u);
    }
}

// A forced take that stops at an agent it cannot cancel: the agents it had
// cancelled already leave the buffer, so it is free once the last consumer
// lets go, not shared forever by agents that no longer report.
TEST_F(BufferFixture, APartialForcedTakeLeavesNoBufferStuck) {
    SharedPtr<TestAgent> first = Agent(true);
    SharedPtr<TestAgent> slow = Agent(false);
    TakeAndShare({first, slow});
    EXPECT_FALSE(buffer->TryAcquire(true, 11));
    EXPECT_EQ(first->Read(), TestAgent::State::Final);
    EXPECT_EQ(slow->Read(), TestAgent::State::CancellationRequested);
    EXPECT_EQ(buffer->PendingAgentCount(), 1);
    EXPECT_EQ(released.count.load(), 0);
    slow->Finish();
    EXPECT_EQ(released.count.load(), 1);
    EXPECT_TRUE(buffer->TryRecycle(12));
}

TEST_F(BufferFixture, HoldersAndAgentsFreeTheBufferOnce) {
    ASSERT_TRUE(buffer->TryRecycle(3));
    buffer->Lock();
    ++buffer->state.refCount;  // a second holder
    buffer->Unlock();
    buffer->Release();
    EXPECT_EQ(released.count.load(), 0);
    EXPECT_EQ(buffer->ReadState().acquisitionTimestamp, 3u) << "still taken";
    buffer->Release();
    EXPECT_EQ(released.count.load(), 1);
    EXPECT_EQ(buffer->ReadState().acquisitionTimestamp, UINT64_MAX);

    // The last holder going while an agent shares it: free only with the agent.
    SharedPtr<TestAgent> agent = Agent(false);
    SharedPtr<TestAgent> done = Agent(false);
    done->Finish();
    ASSERT_TRUE(buffer->TryRecycle(4));
    std::vector<IContainer::SharingAgentPtr> list{agent, done};
    buffer->Lock();
    buffer->AddSharingAgents(list.begin(), list.end());
    buffer->Unlock();
    EXPECT_EQ(buffer->PendingAgentCount(), 1) << "an agent that is final already is not queued";
    buffer->Release();
    EXPECT_EQ(released.count.load(), 1);
    EXPECT_FALSE(buffer->TryRecycle(5));
    agent->Finish();
    EXPECT_EQ(released.count.load(), 2);

    // An agent ending while the buffer is taken again frees nothing.
    SharedPtr<TestAgent> late = Agent(false);
    TakeAndShare({late});
    EXPECT_EQ(released.count.load(), 2);
    buffer->Lock();
    ++buffer->state.refCount;
    buffer->Unlock();
    late->Finish();
    EXPECT_EQ(released.count.load(), 2);
}

// Buffers destroyed while their agents publish their final states on other
// threads: the destruction waits for a notification already under way.
TEST(BufferLifetime, DestroyedWhileAnAgentEnds) {
    ASSERT_TRUE(runtimetest::EnsureRuntime());
    for (int round = 0; round < 300; ++round) {
        SharedPtr<Buffer> buffer = MakeShared<Buffer>(SharedPtr<AcquisitionImageBuffer>());
        ReleaseCounter released;
        buffer->BufferReleased.Subscribe(released.handler);
        SharedPtr<TestAgent> agent = Agent(false);
        ASSERT_TRUE(buffer->TryRecycle(1));
        std::vector<IContainer::SharingAgentPtr> list{agent};
        buffer->Lock();
        --buffer->state.refCount;
        buffer->AddSharingAgents(list.begin(), list.end());
        buffer->UnlockAndNotify();
        std::thread ender([&] { agent->Finish(); });
        if (round % 2 == 0) {
            std::this_thread::yield();
        }
        buffer->BufferReleased.Unsubscribe(released.handler);
        buffer.Reset();
        ender.join();
        EXPECT_EQ(agent->Read(), TestAgent::State::Final);
    }
}

}  // namespace

}  // namespace buffer_test
