// Owner tokens over real ownable components (LEDs and outputs on fake
// devices, and the Supervisor): own, substitute, release, expiry, the owner
// check of device operations, and tokens of several threads taking
// overlapping sets in opposite orders (run under TSan by the tsan preset).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "Output.hpp"
#include "OwnerToken.hpp"
#include "RuntimeFakeDevices.h"
#include "Supervisor.hpp"
#include "ThreadPoolTestSupport.h"

namespace owner_token_test {

using namespace runtimetest;
using VivedOzuzoveDezezazudNs::MakeShared;

namespace {

// Every owner-changed event of the objects it watches, in order.
class OwnerLog {
public:
    void On(IOwnable& object, const SharedPtr<OwnerToken>& owner) {
        std::lock_guard<std::mutex> lock(mutex);
        events.emplace_back(&object, owner.Get());
    }
    void Watch(IOwnable& object) { object.ownerChanged.Subscribe(handler); }
    std::vector<std::pair<IOwnable*, OwnerToken*>> Take() {
        std::lock_guard<std::mutex> lock(mutex);
        auto taken = events;
        events.clear();
        return taken;
    }

    std::mutex mutex;
    std::vector<std::pair<IOwnable*, OwnerToken*>> events;
    ZIDUD_INSTANCE_DELEGATE(OwnerLog, 2, handler, On, IOwnable&, const SharedPtr<OwnerToken>&);
};

using Events = std::vector<std::pair<IOwnable*, OwnerToken*>>;

// Events of one step in the lock order, which follows the objects'
// addresses: compared without that order.
Events Sorted(Events events) {
    std::sort(events.begin(), events.end());
    return events;
}

class OwnerTokenTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(EnsureRuntime());
        for (int i = 0; i < 4; ++i) {
            devices[i] = context.Add<FakeLed>(static_cast<HalNs::FunctionEnum>(HalNs::LED_HMI_STATUS + i));
            leds[i] = MakeShared<Led>(*devices[i]);
            ASSERT_TRUE(leds[i]);
            log.Watch(*leds[i]);
        }
    }
    IOwnable* at(int i) { return leds[i].Get(); }
    bool owned(int i, const SharedPtr<OwnerToken>& token) { return leds[i]->GetOwner().Get() == token.Get(); }

    FakeContext context;
    FakeLed* devices[4] = {};
    SharedPtr<Led> leds[4];
    OwnerLog log;
};

TEST_F(OwnerTokenTest, TryOwnIsAllOrNothing) {
    const SharedPtr<OwnerToken> token = MakeShared<OwnerToken>();
    const SharedPtr<OwnerToken> other = MakeShared<OwnerToken>();

    std::vector<SharedPtr<Led>> none;
    EXPECT_TRUE(token->TryOwn(none.begin(), none.end()));
    EXPECT_TRUE(log.Take().empty());

    // One object: a free one is taken with one event...
    EXPECT_TRUE(token->TryOwn(SharedPtr<IOwningInitiziator>(leds[0])));
    EXPECT_EQ(log.Take(), (Events{{at(0), token.Get()}}));
    EXPECT_TRUE(token->Owns(*leds[0]));
    // ...one this token owns already is refused by the one-object form...
    EXPECT_FALSE(token->TryOwn(SharedPtr<IOwningInitiziator>(leds[0])));
    // ...and accepted, without an event, by the range form.
    std::vector<SharedPtr<Led>> first{leds[0]};
    EXPECT_TRUE(token->TryOwn(first.begin(), first.end()));
    EXPECT_TRUE(log.Take().empty());

    // A range whose third object belongs to another token changes nothing.
    ASSERT_TRUE(other->TryOwn(SharedPtr<IOwningInitiziator>(leds[3])));
    (void)log.Take();
    std::vector<SharedPtr<Led>> range{leds[1], leds[2], leds[3]};
    EXPECT_FALSE(token->TryOwn(range.begin(), range.end()));
    EXPECT_TRUE(log.Take().empty());
    EXPECT_FALSE(leds[1]->GetOwner());
    EXPECT_FALSE(leds[2]->GetOwner());
    EXPECT_EQ(token->OwnedCount(), 1);
    // The objects refused were unlocked again: another token takes them.
    std::vector<SharedPtr<Led>> two{leds[1], leds[2]};
    EXPECT_TRUE(other->TryOwn(two.begin(), two.end()));
    // A duplicate in a range is one object (its mutex is not taken twice).
    std::vector<SharedPtr<Led>> twice{leds[0], leds[0]};
    EXPECT_TRUE(token->TryOwn(twice.begin(), twice.end()));
}

TEST_F(OwnerTokenTest, SubstituteGivesUpBeforeItTakes) {
    const SharedPtr<OwnerToken> token = MakeShared<OwnerToken>();
    std::vector<SharedPtr<Led>> ab{leds[0], leds[1]};
    ASSERT_TRUE(token->TryOwn(ab.begin(), ab.end()));
    (void)log.Take();

    std::vector<SharedPtr<Led>> bc{leds[1], leds[2]};
    ASSERT_TRUE(token->TrySubstitute(bc.begin(), bc.end()));
    EXPECT_EQ(log.Take(), (Events{{at(0), nullptr}, {at(2), token.Get()}}));
    EXPECT_FALSE(token->Owns(*leds[0]));
    EXPECT_TRUE(token->Owns(*leds[1]));
    EXPECT_TRUE(token->Owns(*leds[2]));

    // Refused: nothing given up either.
    const SharedPtr<OwnerToken> other = MakeShared<OwnerToken>();
    ASSERT_TRUE(other->TryOwn(SharedPtr<IOwningInitiziator>(leds[3])));
    (void)log.Take();
    std::vector<SharedPtr<Led>> cd{leds[2], leds[3]};
    EXPECT_FALSE(token->TrySubstitute(cd.begin(), cd.end()));
    EXPECT_TRUE(log.Take().empty());
    EXPECT_EQ(token->OwnedCount(), 2);

    // An empty range gives up everything.
    std::vector<SharedPtr<Led>> none;
    ASSERT_TRUE(token->TrySubstitute(none.begin(), none.end()));
    EXPECT_EQ(token->OwnedCount(), 0);
    EXPECT_EQ(log.Take().size(), 2u);
    EXPECT_FALSE(leds[1]->GetOwner());
}

TEST_F(OwnerTokenTest, ReleaseAndExpiry) {
    const SharedPtr<OwnerToken> token = MakeShared<OwnerToken>();
    const SharedPtr<OwnerToken> other = MakeShared<OwnerToken>();
    ASSERT_TRUE(other->TryOwn(SharedPtr<IOwningInitiziator>(leds[0])));
    (void)log.Take();

    // Another token's object: nothing released.
    std::vector<SharedPtr<Led>> mixed{leds[0], leds[1]};
    token->Release(mixed.begin(), mixed.end());
    EXPECT_TRUE(log.Take().empty());
    EXPECT_TRUE(owned(0, other));
    // A free object is released again, with an event.
    token->Release(SharedPtr<IOwningInitiziator>(leds[1]));
    EXPECT_EQ(log.Take(), (Events{{at(1), nullptr}}));

    std::vector<SharedPtr<Led>> rest{leds[1], leds[2]};
    ASSERT_TRUE(token->TryOwn(rest.begin(), rest.end()));
    EXPECT_EQ(Sorted(log.Take()), Sorted(Events{{at(1), token.Get()}, {at(2), token.Get()}}));
    token->ReleaseAll();
    EXPECT_EQ(Sorted(log.Take()), Sorted(Events{{at(1), nullptr}, {at(2), nullptr}}));

    // Dropping the last reference frees every object, one event each.
    {
        SharedPtr<OwnerToken> gone = MakeShared<OwnerToken>();
        std::vector<SharedPtr<Led>> all{leds[1], leds[2], leds[3]};
        ASSERT_TRUE(gone->TryOwn(all.begin(), all.end()));
        (void)log.Take();
    }
    EXPECT_EQ(Sorted(log.Take()), Sorted(Events{{at(1), nullptr}, {at(2), nullptr}, {at(3), nullptr}}));
    EXPECT_TRUE(token->TryOwn(SharedPtr<IOwningInitiziator>(leds[3])));
}

TEST_F(OwnerTokenTest, OwnerCheckOfDeviceOperations) {
    const SharedPtr<OwnerToken> token = MakeShared<OwnerToken>();
    const SharedPtr<OwnerToken> other = MakeShared<OwnerToken>();
    const SharedPtr<OwnerToken> empty;
    ASSERT_TRUE(leds[0]->Start());
    leds[0]->SetValue(true, empty);
    EXPECT_TRUE(devices[0]->GetValue()) << "a free LED obeys anyone";

    ASSERT_TRUE(token->TryOwn(SharedPtr<IOwningInitiziator>(leds[0])));
    leds[0]->SetValue(false, empty);
    leds[0]->SetValue(false, other);
    EXPECT_TRUE(devices[0]->GetValue()) << "refused for the empty and another token";
    leds[0]->SetValue(false, token);
    EXPECT_FALSE(devices[0]->GetValue());

    // A refused output switch is answered false, not ended in a contract check.
    auto* outDevice = context.Add<FakeOutput>(HalNs::OUTPUT_1);
    SharedPtr<Output> output = MakeShared<Output>(*outDevice);
    ASSERT_TRUE(output->Start());
    ASSERT_TRUE(token->TryOwn(SharedPtr<IOwningInitiziator>(output)));
    EXPECT_FALSE(output->SetValue(true, other));
    EXPECT_FALSE(output->Configure(OutputInfo::Values{0, 2}, other));
    EXPECT_EQ(outDevice->GetValue(), 0);
    EXPECT_TRUE(output->SetValue(true, token));
    EXPECT_EQ(outDevice->GetValue(), 1);
    token->ReleaseAll();
    EXPECT_TRUE(output->SetValue(false, other)) << "after the release any caller passes";
    EXPECT_EQ(outDevice->GetValue(), 0);
}

// Tokens of several threads take, substitute and release overlapping sets
// (LEDs and the Supervisor) given in opposite orders; the one lock order
// keeps them free of deadlock, and an object never has two owners.
TEST_F(OwnerTokenTest, ConcurrentTokensKeepOneLockOrder) {
    SharedPtr<Supervisor> supervisor = MakeShared<Supervisor>(context, CommandLineSettings{});
    ASSERT_TRUE(supervisor);
    std::vector<SharedPtr<IOwningInitiziator>> objects{leds[0], leds[1], leds[2], leds[3], supervisor};
    constexpr int Threads = 4;
    constexpr int Rounds = 300;
    std::atomic<int> owning[5] = {};
    std::atomic<bool> twoOwners{false};
    std::atomic<int> taken{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t + 1));
            SharedPtr<OwnerToken> token = MakeShared<OwnerToken>();
            for (int round = 0; round < Rounds; ++round) {
                std::vector<SharedPtr<IOwningInitiziator>> range;
                std::vector<int> indices;
                for (int i = 0; i < 5; ++i) {
                    if (random() % 2 == 0) {
                        indices.push_back(i);
                    }
                }
                if (t % 2 == 1) {
                    std::reverse(indices.begin(), indices.end());
                }
                for (int i : indices) {
                    range.push_back(objects[i]);
                }
                const bool substitute = random() % 3 == 0;
                const bool ok = substitute ? token->TrySubstitute(range.begin(), range.end())
                                           : token->TryOwn(range.begin(), range.end());
                if (ok) {
                    taken.fetch_add(1);
                    for (int i : indices) {
                        if (owning[i].fetch_add(1) != 0) {
                            twoOwners = true;
                        }
                    }
                    for (int i : indices) {
                        owning[i].fetch_sub(1);
                    }
                }
                switch (random() % 3) {
                    case 0:
                        token->ReleaseAll();
                        break;
                    case 1:
                        token->Release(range.begin(), range.end());
                        break;
                    default:
                        token = MakeShared<OwnerToken>();   // the old one expires
                        break;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(twoOwners.load());
    EXPECT_GT(taken.load(), 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(leds[i]->GetOwner()) << i;
    }
    EXPECT_FALSE(supervisor->GetOwner());
}

}  // namespace

}  // namespace owner_token_test
