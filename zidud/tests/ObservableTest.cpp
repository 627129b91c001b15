// Observables: weakly held observers, raising with observers that die,
// the sender reference and the event arguments.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ZIDUD.Observable.hpp"

namespace observable_test {

namespace {

using namespace VivedOzuzoveDezezazudNs;

using Sender = WeakPtr<IObservable<SharedPtr<EventArgs>>>;

// Tests the event side of observables through two small classes: Document raises events by name,
// and Watcher records each notification. Subscriptions go through weak references, so the
// SharedPtr variables in a test decide how long an observer lives. A raise passes the event
// arguments and a weak reference to the sender, which Watcher probes for life. The tests then let
// observers die, or change the set of observers, before, during and beside a raise, and finish
// with the event arguments themselves.
class Document : public EventObservable {
public:
    // Raises while the base observable is still intact, since base destructors run after this
    // body. The flag is off by default, so other tests see no extra event when their document
    // goes.
    ~Document() override {
        if (raiseWhenDestroyed) {
            Fire("Document.Destroyed");
        }
    }
    void Fire(const std::string& name) { Raise(MakeShared<EventArgs>(name)); }
    bool raiseWhenDestroyed = false;
};

class Watcher : public Object, public virtual EventObserver {
public:
    // The counter is borrowed and must outlive the watcher; with null, destruction goes uncounted.
    explicit Watcher(std::atomic<int>* destroyed = nullptr) : destroyed_(destroyed) {}
    ~Watcher() override {
        if (destroyed_ != nullptr) {
            destroyed_->fetch_add(1);
        }
    }
    // The order matters: name and sender are recorded before the hook runs, and calls rises after
    // it. A hook that drops the last owner therefore relies on the raise to keep this object alive
    // until the final increment.
    void Notify(const SharedPtr<EventArgs>& args, const Sender& sender) override {
        names.push_back(args ? args->GetName() : std::string("<none>"));
        // Keeps just the outcome of the lock; the temporary strong reference ends with the
        // statement, so a watcher does not prolong the sender's life.
        senderAlive.push_back(static_cast<bool>(sender.Lock()));
        if (onNotify) {
            onNotify(*this);
        }
        calls.fetch_add(1);
    }

    std::atomic<int> calls{0};
    std::vector<std::string> names;
    std::vector<bool> senderAlive;
    std::function<void(Watcher&)> onNotify;

private:
    std::atomic<int>* destroyed_;
};

// Builds a new weak reference on every call. Subscribe and Unsubscribe must therefore match by
// observer, not by reference object.
WeakPtr<EventObserver> Ref(const SharedPtr<Watcher>& watcher) {
    return WeakPtr<EventObserver>(watcher);
}

TEST(ObservableTest, SubscribeUnsubscribeCountAndDispose) {
    auto document = MakeShared<Document>();
    auto watcher = MakeShared<Watcher>();
    EXPECT_EQ(document->Count(), 0);
    EXPECT_TRUE(document->Subscribe(Ref(watcher)));
    // A duplicate also returns true but adds no entry, so true does not mean the set grew.
    EXPECT_TRUE(document->Subscribe(Ref(watcher)));
    EXPECT_EQ(document->Count(), 1);
    auto stranger = MakeShared<Watcher>();
    EXPECT_TRUE(document->Unsubscribe(Ref(stranger)));
    EXPECT_EQ(document->Count(), 1);

    document->Fire("Changed");
    ASSERT_EQ(watcher->names, std::vector<std::string>{"Changed"});
    EXPECT_TRUE(watcher->senderAlive[0]);

    EXPECT_TRUE(document->Unsubscribe(Ref(watcher)));
    EXPECT_EQ(document->Count(), 0);
    // Subscribed again so that the Unsubscribe after Dispose fails because of the disposal, not
    // for lack of an entry.
    document->Subscribe(Ref(watcher));
    document->Dispose();
    EXPECT_FALSE(document->Subscribe(Ref(stranger)));
    EXPECT_FALSE(document->Unsubscribe(Ref(watcher)));
    EXPECT_EQ(document->Count(), -1);
    document->Clear();
}

TEST(ObservableTest, DeadObserversAreSkippedButCountedUntilRemoved) {
    auto document = MakeShared<Document>();
    std::vector<SharedPtr<Watcher>> watchers;
    std::vector<WeakPtr<EventObserver>> refs;
    for (int i = 0; i < 8; ++i) {
        watchers.push_back(MakeShared<Watcher>());
        refs.push_back(Ref(watchers.back()));
        document->Subscribe(refs.back());
    }
    // Every other observer dies; the set keeps their entries in place.
    for (int i = 0; i < 8; i += 2) {
        // The vector holds the only strong reference, so this destroys watchers 0, 2, 4 and 6.
        watchers[i].Reset();
    }
    EXPECT_EQ(document->Count(), 8);
    for (int i = 1; i < 8; i += 2) {
        // The lookup has to get past dead entries; if it missed a live one, a duplicate would push
        // the count above 8.
        EXPECT_TRUE(document->Subscribe(refs[i]));
    }
    EXPECT_EQ(document->Count(), 8) << "live observers must still be found after others died";

    document->Fire("E");
    for (int i = 1; i < 8; i += 2) {
        EXPECT_EQ(watchers[i]->calls.load(), 1);
    }
    // The weak reference of a dead observer still names its own entry.
    EXPECT_TRUE(document->Unsubscribe(refs[0]));
    EXPECT_EQ(document->Count(), 7);
    for (int i = 1; i < 8; i += 2) {
        EXPECT_TRUE(document->Unsubscribe(refs[i]));
    }
    // 8 entries less one dead and four live ones leaves the dead entries 2, 4 and 6.
    EXPECT_EQ(document->Count(), 3);
    document->Clear();
    EXPECT_EQ(document->Count(), 0);
}

TEST(ObservableTest, ObserverDyingDuringRaiseIsSkippedSafely) {
    auto document = MakeShared<Document>();
    std::atomic<int> destroyed{0};
    std::vector<SharedPtr<Watcher>> owners;
    for (int i = 0; i < 6; ++i) {
        owners.push_back(MakeShared<Watcher>(&destroyed));
        document->Subscribe(Ref(owners.back()));
    }
    // Whoever is notified first releases every observer, itself included;
    // the raise holds the notified one until its Notify returns.
    for (auto& owner : owners) {
        owner->onNotify = [&owners](Watcher& self) {
            // Destroys the other watchers here, but not self, whose onNotify is the very function
            // now running.
            owners.clear();
            self.names.push_back("still here");
        };
    }
    document->Fire("E");
    // Five died inside the hook and the notified one when the raise let go of it.
    EXPECT_EQ(destroyed.load(), 6);
    EXPECT_EQ(document->Count(), 6);
    document->Fire("E");  // all dead: nothing is called
    EXPECT_EQ(destroyed.load(), 6);
}

TEST(ObservableTest, ObserversReleasedOnAnotherThreadWhileRaising) {
    auto document = MakeShared<Document>();
    std::atomic<int> destroyed{0};
    constexpr int Rounds = 200;
    for (int round = 0; round < Rounds; ++round) {
        std::vector<SharedPtr<Watcher>> owners;
        for (int i = 0; i < 4; ++i) {
            owners.push_back(MakeShared<Watcher>(&destroyed));
            document->Subscribe(Ref(owners.back()));
        }
        // Races the release against the raise: a watcher is either skipped or held through its
        // call. Only this thread touches the vector until the join.
        std::thread releaser([&owners] { owners.clear(); });
        document->Fire("E");
        releaser.join();
        // Removes the four dead entries, so each round starts with an empty set.
        document->Clear();
    }
    EXPECT_EQ(destroyed.load(), 4 * Rounds);
}

TEST(ObservableTest, ObserversMayChangeTheSetWhileNotified) {
    auto document = MakeShared<Document>();
    auto first = MakeShared<Watcher>();
    auto late = MakeShared<Watcher>();
    first->onNotify = [&](Watcher&) {
        // Both captures are references, so the hook does not make the watcher own itself.
        document->Unsubscribe(Ref(first));
        document->Subscribe(Ref(late));
    };
    document->Subscribe(Ref(first));
    document->Fire("One");
    EXPECT_EQ(first->calls.load(), 1);
    EXPECT_EQ(late->calls.load(), 0) << "the raise works on the set as it was";
    document->Fire("Two");
    EXPECT_EQ(first->calls.load(), 1);
    EXPECT_EQ(late->calls.load(), 1);
}

TEST(ObservableTest, SenderBeingDestroyedArrivesEmpty) {
    auto watcher = MakeShared<Watcher>();
    {
        auto document = MakeShared<Document>();
        document->Subscribe(Ref(watcher));
        // Leaving the block drops the last strong reference, so the event comes from the
        // destructor, when the sender can no longer be locked.
        document->raiseWhenDestroyed = true;
    }
    ASSERT_EQ(watcher->names, std::vector<std::string>{"Document.Destroyed"});
    EXPECT_FALSE(watcher->senderAlive[0]);

    // An observable outside a shared block has no sender reference to give.
    Document onStack;
    onStack.Subscribe(Ref(watcher));
    onStack.Fire("Local");
    EXPECT_FALSE(watcher->senderAlive[1]);
}

TEST(ObservableTest, EventArgumentsCarryNameAndHash) {
    struct Case {
        const char* name;
        int32_t hash;
    };
    // Each byte is added to 33 times the hash so far: 5381 * 33 + 97 = 177670 for "a", then 177670
    // * 33 + 98 = 5863208 for "ab".
    const Case cases[] = {{"", 5381}, {"a", 177670}, {"ab", 5863208}};
    for (const Case& c : cases) {
        auto args = MakeShared<EventArgs>(c.name);
        ASSERT_TRUE(args);
        EXPECT_EQ(args->GetName(), c.name);
        EXPECT_EQ(args->GetNameHash(), c.hash) << c.name;
        EXPECT_EQ(args->GetDelegate().Count(), 0);
    }
    // Bytes above 127 count as unsigned; the sum wraps in 32 bits.
    std::string name(StructuralChangeEventName);
    name += '\xff';
    // Unsigned arithmetic makes the wrap well defined; the unsigned char loop variable adds 255
    // for the last byte, where a signed char would add -1.
    uint32_t expected = 5381u;
    for (const unsigned char byte : name) {
        expected = expected * 33u + byte;
    }
    EXPECT_EQ(EventArgs::HashOfName(name), static_cast<int32_t>(expected));
    auto args = MakeShared<EventArgs>("x");
    WeakPtr<EventArgs> watch(args);
    // Dispose ends the object's use but not its lifetime: args still holds it, and only the Reset
    // below makes the weak reference expire.
    args->Dispose();
    EXPECT_FALSE(args->IsInstanced());
    args.Reset();
    EXPECT_FALSE(watch.IsAlive());
    // No observers: the arguments are made and released, nothing is called.
    Document lonely;
    lonely.Fire("Nobody");
}

}  // namespace

}  // namespace observable_test
