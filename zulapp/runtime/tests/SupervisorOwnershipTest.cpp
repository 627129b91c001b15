// Supervisor ownership and its guarded operations: the owner check for every
// kind of token, prepares, owner events, device-state switching and the
// factory and reset operations against a fake platform.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "BootInfo.hpp"
#include "FilesPaths.hpp"
#include "RuntimeFakeDevices.h"
#include "Supervisor.hpp"
#include "TestFiles.hpp"
#include "OwnerToken.hpp"
#include "ThreadPoolTestSupport.h"

namespace supervisor_ownership_test {


using namespace runtimetest;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::ResultOk;
using VivedOzuzoveDezezazudNs::String;

namespace {

// A context with the platform reset and factory-upgrade interfaces, which
// counts the calls and fails on request.
class PlatformContext : public FakeContext, public HalNs::IPlatformReset, public HalNs::IFactoryUpgrade {
public:
    bool Reboot() override {
        ++reboots;
        return true;
    }
    bool BeginFactoryUpgrade(std::string& path) override {
        calls.push_back("begin");
        if (failBegin) {
            return false;
        }
        path = staging;
        return ::mkdir(staging.c_str(), 0775) == 0;
    }
    bool CommitFactoryUpgrade() override {
        calls.push_back("commit");
        return !failCommit;
    }
    bool AbortFactoryUpgrade() override {
        calls.push_back("abort");
        return ::rmdir(staging.c_str()) == 0;
    }

    int reboots = 0;
    bool failBegin = false;
    bool failCommit = false;
    std::string staging;
    std::vector<std::string> calls;
};

class State : public SafeObject, public IDeviceState {
public:
    explicit State(const char* stateName, bool startFails = false) : name(stateName), failStart(startFails) {}
    bool IsStarted() override { return started; }
    bool Start() override {
        ++starts;
        if (failStart) {
            return false;
        }
        started = true;
        return true;
    }
    bool Stop() override {
        ++stops;
        started = false;
        return true;
    }
    String GetName() override { return String(name); }

    const char* name;
    bool failStart;
    bool started = false;
    int starts = 0;
    int stops = 0;
};

// A state whose Stop waits for a call made on a thread of its own, as a
// state joining its worker does. The call is made once; the wait gives up
// after a generous time so that a call blocked by the switch fails the test
// instead of hanging it.
class WaitingState : public State {
public:
    explicit WaitingState(std::function<bool()> stopCall) : State("waiting"), call(std::move(stopCall)) {}
    ~WaitingState() override { Join(); }
    bool Stop() override {
        if (call) {
            std::function<bool()> once = std::move(call);
            call = nullptr;
            std::promise<void> finished;
            std::future<void> done = finished.get_future();
            worker = std::thread([this, once, finished = std::move(finished)]() mutable {
                answer = once();
                finished.set_value();
            });
            finishedInTime = done.wait_for(std::chrono::microseconds(kGenerousUs)) == std::future_status::ready;
        }
        return State::Stop();
    }
    void Join() {
        if (worker.joinable()) {
            worker.join();
        }
    }

    std::function<bool()> call;
    std::thread worker;
    bool finishedInTime = false;
    bool answer = false;
};

// Records every (previous, next) of both events.
using Transitions = std::vector<std::pair<IDeviceState*, IDeviceState*>>;
class Events {
public:
    void OnChanging(const SharedPtr<IDeviceState>& previous, const SharedPtr<IDeviceState>& next) {
        changing.emplace_back(previous.Get(), next.Get());
    }
    void OnChanged(const SharedPtr<IDeviceState>& previous, const SharedPtr<IDeviceState>& next) {
        changed.emplace_back(previous.Get(), next.Get());
    }
    Transitions changing;
    Transitions changed;
    ZIDUD_INSTANCE_DELEGATE(Events, 2, onChanging, OnChanging, const SharedPtr<IDeviceState>&,
                            const SharedPtr<IDeviceState>&);
    ZIDUD_INSTANCE_DELEGATE(Events, 2, onChanged, OnChanged, const SharedPtr<IDeviceState>&,
                            const SharedPtr<IDeviceState>&);
};

class OwnerEvents {
public:
    void On(IOwnable&, const SharedPtr<OwnerToken>& owner) { owners.push_back(owner.Get()); }
    std::vector<OwnerToken*> owners;
    ZIDUD_INSTANCE_DELEGATE(OwnerEvents, 2, handler, On, IOwnable&, const SharedPtr<OwnerToken>&);
};

class SupervisorOwnershipTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(EnsureRuntime());
        supervisor = MakeShared<Supervisor>(context, CommandLineSettings{});
        ASSERT_TRUE(supervisor);
    }
    void TearDown() override { supervisor.Reset(); }

    // Takes the Supervisor for the token as the token side does.
    bool Own(const SharedPtr<OwnerToken>& token) {
        OwnableCollector collected;
        if (!supervisor->PrepareOwn(token, collected)) {
            return false;
        }
        if (collected.Count() == 1) {
            supervisor->SetOwner(token);
        }
        return true;
    }

    // True when another thread can take the guard mutex, i.e. nothing
    // kept it held. A mutex known to be held is asked with a short wait.
    bool GuardFree(int timeoutMs = 5000) {
        std::atomic<bool> free{false};
        std::thread other([&] {
            if (supervisor->guardMutex.WaitOne(timeoutMs) == ResultOk) {
                free = true;
                (void)supervisor->guardMutex.ReleaseMutex();
            }
        });
        other.join();
        return free.load();
    }

    PlatformContext context;
    SharedPtr<Supervisor> supervisor;
};

TEST_F(SupervisorOwnershipTest, OwnerCheckForEveryKindOfToken) {
    const SharedPtr<OwnerToken> a = MakeShared<OwnerToken>();
    const SharedPtr<OwnerToken> b = MakeShared<OwnerToken>();
    const SharedPtr<OwnerToken> none;

    // Free: any real token passes, an empty one never does.
    EXPECT_TRUE(supervisor->SafeReset(a));
    EXPECT_TRUE(supervisor->SafeReset(b));
    EXPECT_FALSE(supervisor->SafeReset(none));
    EXPECT_EQ(context.reboots, 2);

    // Owned by a: only a passes.
    ASSERT_TRUE(Own(a));
    EXPECT_EQ(supervisor->GetOwner().Get(), a.Get());
    EXPECT_FALSE(supervisor->SafeReset(b));
    EXPECT_FALSE(supervisor->SafeReset(none));
    EXPECT_TRUE(supervisor->SafeReset(a));
    EXPECT_EQ(context.reboots, 3);
    EXPECT_FALSE(Own(b));
    EXPECT_TRUE(GuardFree());

    // a expires without a reset: b passes, an empty token still does not.
    {
        SharedPtr<OwnerToken> gone = MakeShared<OwnerToken>();
        OwnableCollector collected;
        ASSERT_TRUE(supervisor->PrepareRelease(a, collected));
        supervisor->ResetOwner();
        ASSERT_TRUE(Own(gone));
        EXPECT_FALSE(supervisor->SafeReset(b));
    }
    EXPECT_FALSE(supervisor->GetOwner());
    EXPECT_TRUE(supervisor->SafeReset(b));
    EXPECT_FALSE(supervisor->SafeReset(none));
    EXPECT_EQ(context.reboots, 4);
    EXPECT_TRUE(GuardFree());
}

TEST_F(SupervisorOwnershipTest, PreparesCollectOnlyFreeObjectsAndKeepTheMutexForThem) {
    const SharedPtr<OwnerToken> a = MakeShared<OwnerToken>();
    const SharedPtr<OwnerToken> b = MakeShared<OwnerToken>();
    OwnerEvents events;
    supervisor->ownerChanged.Subscribe(events.handler);

    OwnableCollector collected;
    ASSERT_TRUE(supervisor->PrepareOwn(a, collected));
    ASSERT_EQ(collected.Count(), 1);
    EXPECT_FALSE(GuardFree(20));
    supervisor->SetOwner(a);
    EXPECT_TRUE(GuardFree());
    EXPECT_EQ(events.owners, std::vector<OwnerToken*>{a.Get()});

    // The owner again: true, not collected, mutex not kept.
    OwnableCollector again;
    EXPECT_TRUE(supervisor->PrepareOwn(a, again));
    EXPECT_EQ(again.Count(), 0);
    EXPECT_TRUE(GuardFree());
    // Another token: refused on both prepares.
    EXPECT_FALSE(supervisor->PrepareOwn(b, again));
    EXPECT_FALSE(supervisor->PrepareRelease(b, again));
    EXPECT_EQ(again.Count(), 0);
    EXPECT_TRUE(GuardFree());

    // Release by the owner, with the handler form: it is kept subscribed
    // once and the event carries an empty owner.
    ASSERT_TRUE(supervisor->PrepareRelease(a, again));
    EXPECT_EQ(again.Count(), 1);
    supervisor->ResetOwner(events.handler);
    EXPECT_TRUE(supervisor->ownerChanged.Contains(events.handler));
    EXPECT_EQ(events.owners, (std::vector<OwnerToken*>{a.Get(), nullptr}));
    EXPECT_FALSE(supervisor->GetOwner());

    // SetOwner with the handler drops it before raising.
    OwnableCollector third;
    ASSERT_TRUE(supervisor->PrepareOwn(b, third));
    supervisor->SetOwner(b, events.handler);
    EXPECT_FALSE(supervisor->ownerChanged.Contains(events.handler));
    EXPECT_EQ(events.owners.size(), 2u);
    EXPECT_EQ(supervisor->GetOwner().Get(), b.Get());
    supervisor->ownerChanged.Clear();
}

TEST_F(SupervisorOwnershipTest, SwitchStopsTheOldStateStartsTheNewAndRaisesBothEvents) {
    const SharedPtr<OwnerToken> a = MakeShared<OwnerToken>();
    const SharedPtr<OwnerToken> b = MakeShared<OwnerToken>();
    SharedPtr<State> running = MakeShared<State>("running");
    SharedPtr<State> panel = MakeShared<State>("panel");
    Events events;
    supervisor->stateChanging.Subscribe(events.onChanging);
    supervisor->stateChanged.Subscribe(events.onChanged);

    SharedPtr<IDeviceState> previous;
    ASSERT_TRUE(supervisor->SwitchCurrentState(running, previous, a));
    EXPECT_FALSE(previous);
    EXPECT_TRUE(running->started);

    ASSERT_TRUE(supervisor->SwitchCurrentState(panel, previous, a));
    EXPECT_EQ(previous.Get(), static_cast<IDeviceState*>(running.Get()));
    EXPECT_FALSE(running->started);
    EXPECT_TRUE(panel->started);
    EXPECT_EQ(supervisor->GetCurrentState().Get(), static_cast<IDeviceState*>(panel.Get()));

    // The same state again: stopped and started, events with previous == next.
    ASSERT_TRUE(supervisor->SwitchCurrentState(panel, previous, b));
    EXPECT_EQ(panel->stops, 1);
    EXPECT_EQ(panel->starts, 2);
    IDeviceState* p = panel.Get();
    IDeviceState* r = running.Get();
    const Transitions expected{{nullptr, r}, {r, p}, {p, p}};
    EXPECT_EQ(events.changing, expected);
    EXPECT_EQ(events.changed, expected);

    // Another owner: refused, nothing touched, no event.
    ASSERT_TRUE(Own(a));
    EXPECT_FALSE(supervisor->SwitchCurrentState(running, previous, b));
    EXPECT_FALSE(supervisor->SwitchCurrentState(running, previous, SharedPtr<OwnerToken>()));
    EXPECT_TRUE(panel->started);
    EXPECT_EQ(running->starts, 1);
    EXPECT_EQ(events.changing.size(), 3u);
    EXPECT_TRUE(GuardFree());
    supervisor->stateChanging.Clear();
    supervisor->stateChanged.Clear();
}

TEST_F(SupervisorOwnershipTest, StateThatFailsToStartDoesNotBecomeCurrent) {
    const SharedPtr<OwnerToken> a = MakeShared<OwnerToken>();
    SharedPtr<State> running = MakeShared<State>("running");
    SharedPtr<State> broken = MakeShared<State>("broken", true);
    SharedPtr<IDeviceState> previous;
    ASSERT_TRUE(supervisor->SwitchCurrentState(running, previous, a));

    EXPECT_FALSE(supervisor->SwitchCurrentState(broken, previous, a));
    EXPECT_EQ(supervisor->GetCurrentState().Get(), static_cast<IDeviceState*>(running.Get()));
    EXPECT_TRUE(running->started);
    EXPECT_EQ(running->starts, 2);
    EXPECT_TRUE(GuardFree());
}

// A state's own thread asks the Supervisor for a guarded operation or an
// ownership change while a switch waits in the state's Stop for that thread:
// the request is refused at once with a log line (the give-up that cannot be
// refused goes ahead), the switch completes and the Supervisor is free again.
TEST_F(SupervisorOwnershipTest, RequestFromAStoppingStatesThreadDoesNotDeadlockTheSwitch) {
    SharedPtr<OwnerToken> a;
    SharedPtr<OwnerToken> b;
    SharedPtr<State> other;
    const auto owner = [&] { return supervisor->GetOwner().Get(); };
    struct Case {
        const char* refused;  // the operation named in the refusal line; null: not refused
        bool ownedByA;        // a owns the Supervisor (through its set) before the switch
        std::function<bool()> call;
        bool answer;
        std::function<bool()> unchanged;
    };
    const Case cases[] = {
        {"SafeReset", false, [&] { return supervisor->SafeReset(a); }, false, [&] { return context.reboots == 0; }},
        {"CopyCurrentToFactory", true, [&] { return supervisor->CopyCurrentToFactory(a); }, false,
         [&] { return context.calls.empty(); }},
        {"SwitchCurrentState", false,
         [&] {
             SharedPtr<IDeviceState> previous;
             return supervisor->SwitchCurrentState(other, previous, a);
         },
         false, [&] { return other->starts == 0; }},
        {"ownership change", false, [&] { return b->TryOwn(SharedPtr<IOwningInitiziator>(supervisor)); }, false,
         [&] { return owner() == nullptr; }},
        {"ownership change", true,
         [&] {
             a->Release(SharedPtr<IOwningInitiziator>(supervisor));
             return !a->Owns(*supervisor);
         },
         false, [&] { return owner() == a.Get(); }},
        {nullptr, true,
         [&] {
             a->ReleaseAll();
             return owner() == nullptr;
         },
         true, [] { return true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused != nullptr ? c.refused : "ReleaseAll");
        supervisor = MakeShared<Supervisor>(context, CommandLineSettings{});
        context.reboots = 0;
        context.calls.clear();
        a = MakeShared<OwnerToken>();
        b = MakeShared<OwnerToken>();
        other = MakeShared<State>("other");
        if (c.ownedByA) {
            ASSERT_TRUE(a->TryOwn(SharedPtr<IOwningInitiziator>(supervisor)));
        }
        SharedPtr<WaitingState> waiting = MakeShared<WaitingState>(c.call);
        SharedPtr<State> next = MakeShared<State>("next");
        SharedPtr<IDeviceState> previous;
        ASSERT_TRUE(supervisor->SwitchCurrentState(waiting, previous, a));

        testing::internal::CaptureStdout();
        const bool switched = supervisor->SwitchCurrentState(next, previous, a);
        waiting->Join();
        const std::string log = testing::internal::GetCapturedStdout();

        EXPECT_TRUE(waiting->finishedInTime);
        EXPECT_EQ(waiting->answer, c.answer);
        EXPECT_TRUE(c.unchanged());
        if (c.refused != nullptr) {
            EXPECT_NE(log.find(std::string("Supervisor: ") + c.refused + " refused while a device-state switch runs\n"),
                      std::string::npos)
                << log;
        } else {
            EXPECT_EQ(log.find("refused"), std::string::npos) << log;
        }
        // The switch itself is unaffected, and nothing stays refused after it.
        EXPECT_TRUE(switched);
        EXPECT_EQ(previous.Get(), static_cast<IDeviceState*>(waiting.Get()));
        EXPECT_EQ(supervisor->GetCurrentState().Get(), static_cast<IDeviceState*>(next.Get()));
        EXPECT_TRUE(next->started);
        EXPECT_FALSE(waiting->started);
        EXPECT_TRUE(GuardFree());
        EXPECT_TRUE(supervisor->SafeReset(a));
        a.Reset();
        b.Reset();
    }
}

TEST_F(SupervisorOwnershipTest, FactoryCopyCommitsOrAbortsWithAnEmptiedStagingFolder) {
    const std::string folder = TestFiles::MakeFolder("factory");
    context.staging = folder + "Staging";
    const SharedPtr<OwnerToken> a = MakeShared<OwnerToken>();

    // Without a capsule copier nothing can be copied: begun, then aborted.
    EXPECT_FALSE(supervisor->CopyCurrentToFactory(a));
    EXPECT_EQ(context.calls, (std::vector<std::string>{"begin", "abort"}));

    // A copy that fails part-way: the staging folder is emptied so that the
    // abort succeeds.
    supervisor->SetCapsuleCopier([](Supervisor&, const char*, const char* destination) {
        return TestFiles::Write(std::string(destination) + "/Info/app.manifest", "x");
    });
    context.calls.clear();
    context.failCommit = true;
    EXPECT_FALSE(supervisor->CopyCurrentToFactory(a));
    EXPECT_EQ(context.calls, (std::vector<std::string>{"begin", "commit", "abort"}));
    EXPECT_EQ(VivedOzuzoveDezezazudNs::FileUtilities::Exists(context.staging.c_str()),
              VivedOzuzoveDezezazudNs::FileUtilities::NotFound);

    context.calls.clear();
    context.failCommit = false;
    EXPECT_TRUE(supervisor->CopyCurrentToFactory(a));
    EXPECT_EQ(context.calls, (std::vector<std::string>{"begin", "commit"}));

    // A failed begin answers false without an abort.
    context.calls.clear();
    context.failBegin = true;
    EXPECT_FALSE(supervisor->CopyCurrentToFactory(a));
    EXPECT_EQ(context.calls, std::vector<std::string>{"begin"});
    EXPECT_FALSE(supervisor->CopyCurrentToFactory(SharedPtr<OwnerToken>()));
    EXPECT_EQ(context.calls.size(), 1u);
    EXPECT_TRUE(GuardFree());
    TestFiles::Remove(folder);
}

TEST_F(SupervisorOwnershipTest, ResetToFactoryRewritesTheBootEntries) {
    const std::string folder = TestFiles::MakeFolder("resetfactory");
    const SharedPtr<OwnerToken> a = MakeShared<OwnerToken>();
    FilesPaths::Reset();
    ASSERT_TRUE(FilesPaths::SetApplicationPath(FilesPaths::AppDataFolder, (folder + "data").c_str()));
    ASSERT_TRUE(FilesPaths::ApplicationFolders());

    // Missing file: false, and the lock is free for the next operation.
    EXPECT_FALSE(supervisor->ResetCurrentToFactory(a));
    EXPECT_TRUE(GuardFree());

    ASSERT_TRUE(WriteBootInfo({{"current", "Slot1"}, {"rollback", "Slot0"}, {"update", "Staging"}}));
    EXPECT_TRUE(supervisor->ResetCurrentToFactory(a));
    BootInfoMap read;
    ASSERT_TRUE(ReadBootInfo(read));
    EXPECT_EQ(read, (BootInfoMap{{"current", "Factory"}, {"rollback", "Factory"}, {"update", "Staging"}}));
    FilesPaths::Reset();
    TestFiles::Remove(folder);
}

}  // namespace

}  // namespace supervisor_ownership_test
