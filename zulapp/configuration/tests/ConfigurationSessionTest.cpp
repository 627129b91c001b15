// Configuration sessions of two clients on the simulated camera, called as
// the drivers call them: opening against other owners and states, the
// keep-alive levels, the bank and state switch at the session's end, the
// release policies of the pending item, the commit refused by the store and
// the clean-up of a client that goes away.
#include <gtest/gtest.h>

#include <functional>

#include "ConfigurationTestSupport.hpp"
#include "FilesPaths.hpp"

namespace configuration_session_test {

using namespace configtest;

// GoogleTest builds a new fixture object for each test, so a test starts on its own rig and needs
// no state from an earlier one. A failed assertion in SetUp skips the test body, but TearDown
// still runs and so meets a rig that may be only partly set up.
class ConfigurationSessionTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(rig.SetUp()); }
    void TearDown() override { rig.TearDown(); }

    SessionRig rig;
};

TEST_F(ConfigurationSessionTest, StartSessionAgainstOpenSessionsOwnersAndStates) {
    SharedPtr<ConfigurationInterface> a = rig.Client();
    SharedPtr<ConfigurationInterface> b = rig.Client();
    ASSERT_TRUE(a && b);

    // Every session call of a client without a session.
    const std::vector<std::pair<const char*, std::function<int32_t()>>> withoutSession = {
        {"EndSession", [&] { return EndSession(*a); }},
        {"CancelSession", [&] { return CancelSession(*a); }},
        {"EndConfiguration", [&] { return a->EndConfiguration(); }},
        {"CancelConfiguration", [&] { return a->CancelConfiguration(); }},
        {"SetRunningJob", [&] { return Locked(*a, [&] { return a->SetRunningJob(1); }); }},
        {"LoadJob", [&] { return Locked(*a, [&] { return a->LoadJob(1); }); }},
        {"Reset", [&] { return Locked(*a, [&] { return a->Reset(); }); }},
    };
    // EndConfiguration and CancelConfiguration are called directly, while SetRunningJob, LoadJob
    // and Reset go through Locked. Without a session they all answer NoSession, ahead of any other
    // refusal: LoadJob(1) names a bank this test never stored and still gets that code.
    for (const auto& [name, call] : withoutSession) {
        EXPECT_EQ(call(), Code::NoSession) << name;
    }
    // The refused calls must not leave an owner behind, or the StartSession that follows would not
    // start from a free device.
    EXPECT_TRUE(rig.DeviceFree());

    ASSERT_EQ(StartSession(*a), Code::Done);
    EXPECT_TRUE(rig.IsCurrent(*a));
    // The two failures are told apart by who holds the session: the holder itself gets
    // AlreadyOpen, another client gets NoSession. Neither attempt may disturb the open session,
    // which the next check confirms.
    EXPECT_EQ(StartSession(*a), Code::AlreadyOpen);
    EXPECT_EQ(StartSession(*b), Code::NoSession);
    EXPECT_TRUE(rig.IsCurrent(*a));
    EXPECT_EQ(EndSession(*a), Code::Done);
    EXPECT_TRUE(rig.RunningIsCurrent());
    EXPECT_TRUE(rig.DeviceFree());

    // The front panel has the device but owns nothing: refused, and what
    // the attempt took is given back.
    ASSERT_TRUE(rig.Switch(MakeShared<HMIDeviceState>()));
    EXPECT_EQ(StartSession(*b), Code::Refused);
    EXPECT_TRUE(rig.DeviceFree());
    // The refusal leaves the front panel's state current; giving the device back does not bring
    // the running state in. That is why the test switches to it by hand before b tries again.
    EXPECT_FALSE(rig.RunningIsCurrent());
    ASSERT_TRUE(rig.Switch(rig.job.supervisor->runningState));
    EXPECT_EQ(StartSession(*b), Code::Done);
    EXPECT_EQ(CancelSession(*b), Code::Done);
    EXPECT_TRUE(rig.DeviceFree());
}

TEST_F(ConfigurationSessionTest, BuildTakesTheSharedPoolsOfTheMiddlePriority) {
    SharedPtr<ConfigurationInterface> a = rig.Client();
    SharedPtr<ConfigurationInterface> b = rig.Client("guid");
    const SharedPtr<ThreadPool> general = Locked(*a, [&] { return a->GeneralPool(); });
    const SharedPtr<ThreadPool> processing = Locked(*a, [&] { return a->ProcessingPool(); });
    ASSERT_TRUE(general && processing);
    // One shared pool per priority and CPU mask: the general pool's mask is
    // every CPU of the process, the processing pool's its first two, so a
    // process given exactly two CPUs has one pool for both.
    const bool oneKey = general->GetPriority() == processing->GetPriority() &&
                        general->GetCpuMask() == processing->GetCpuMask();
    EXPECT_EQ(general.Get() == processing.Get(), oneKey);
    // Shared by every client.
    EXPECT_EQ(Locked(*b, [&] { return b->GeneralPool().Get(); }), general.Get());
    EXPECT_EQ(Locked(*b, [&] { return b->ProcessingPool().Get(); }), processing.Get());
    // Called on the class, so no client or session is involved; 5000 comes back unchanged.
    EXPECT_EQ(ConfigurationInterface::GetKeepAliveMs(5000), 5000);
}

// The level encodes what the client has open: 0 no session, 1 a session with nothing loaded, 2 a
// job, 3 the environment, 4 both. The test walks 0, 1, 2, 4, 1, 3 by loading and ending, and
// checks next to it whether the device could be owned by the asking client.
TEST_F(ConfigurationSessionTest, KeepAliveLevelsAndOwnability) {
    ASSERT_TRUE(rig.job.StoreBank(3));
    SharedPtr<ConfigurationInterface> a = rig.Client();
    SharedPtr<ConfigurationInterface> b = rig.Client();

    ConfigurationInterface::KeepAliveResult alive = a->KeepAlive();
    EXPECT_EQ(alive.returnType, 0);
    EXPECT_EQ(alive.level, 0);
    EXPECT_TRUE(alive.isDeviceOwnable);

    ASSERT_EQ(StartSession(*b), Code::Done);
    alive = a->KeepAlive();
    EXPECT_EQ(alive.level, 0);
    // The level describes the asking client, ownability the device: a stays at level 0 while b's
    // session makes the device unavailable to it.
    EXPECT_FALSE(alive.isDeviceOwnable);
    ASSERT_EQ(EndSession(*b), Code::Done);

    ASSERT_EQ(StartSession(*a), Code::Done);
    EXPECT_EQ(a->KeepAlive().level, 1);
    // The session's own client is told false as well, so false does not mean that somebody else
    // holds the device.
    EXPECT_FALSE(a->KeepAlive().isDeviceOwnable);
    ASSERT_EQ(Locked(*a, [&] { return a->LoadJob(3); }), Code::Done);
    EXPECT_EQ(a->KeepAlive().level, 2);
    // The same bank loaded a second time is Busy too; the first load has to be ended or cancelled
    // before another.
    EXPECT_EQ(Locked(*a, [&] { return a->LoadJob(3); }), Code::Busy);
    ASSERT_EQ(Locked(*a, [&] { return a->LoadEnvironment(); }), Code::Done);
    EXPECT_EQ(a->KeepAlive().level, 4);
    // One call ends both loads, job and environment, so the level falls from 4 straight to 1 and
    // the session stays open.
    EXPECT_EQ(a->EndConfiguration(), Code::Done);
    EXPECT_EQ(a->KeepAlive().level, 1);
    ASSERT_EQ(Locked(*a, [&] { return a->LoadEnvironment(); }), Code::Done);
    EXPECT_EQ(a->KeepAlive().level, 3);
    EXPECT_EQ(a->CancelConfiguration(), Code::Done);
    // The cancel before it left nothing loaded, so a second cancel, like an end, has nothing to
    // act on and is refused. The session itself is untouched and can still be ended.
    EXPECT_EQ(a->CancelConfiguration(), Code::Refused);
    EXPECT_EQ(a->EndConfiguration(), Code::Refused);
    ASSERT_EQ(EndSession(*a), Code::Done);

    // A key/value hold owns the store only: this client may still open a
    // session, the other may not.
    ASSERT_TRUE(Locked(*a, [&] { return a->OpenKeyValueModification(rig.job.storage->ModifyKeyValue()); }));
    EXPECT_TRUE(a->KeepAlive().isDeviceOwnable);
    EXPECT_FALSE(b->KeepAlive().isDeviceOwnable);
    EXPECT_EQ(StartSession(*b), Code::NoSession);
    ASSERT_EQ(StartSession(*a), Code::Done);
    ASSERT_EQ(EndSession(*a), Code::Done);
    // The session gave the Supervisor back; the store stays with the hold.
    EXPECT_FALSE(rig.job.supervisor->GetOwner());
    EXPECT_EQ(rig.job.storage->GetOwner().Get(), a->GetOwnerToken().Get());
    OwnerTermination termination;
    // Closing fills the termination object, and the test executes it after the Locked call has
    // returned. The device is checked for being free after that step, not straight after the
    // close.
    ASSERT_TRUE(Locked(*a, [&] { return a->CloseKeyValueModification(termination); }));
    termination.Execute();
    EXPECT_TRUE(rig.DeviceFree());
}

// (old bank, new bank) and state switches in the order they happened.
struct SwitchOrder {
    std::vector<std::string> events;
    // Just the new bank is recorded; the running state and the old bank are left unnamed and
    // unused.
    void Bank(RunningDeviceState&, uint64_t, uint64_t to) { events.push_back("bank " + std::to_string(to)); }
    void State(const SharedPtr<IDeviceState>&, const SharedPtr<IDeviceState>& next) {
        events.push_back(std::string("state ") + next->GetName().GetBuffer());
    }
    // The number passed to the macro matches the count of argument types after it, 3 here and 2
    // below. The resulting members are what the test subscribes, and the same ones must be passed
    // to Unsubscribe.
    ZIDUD_INSTANCE_DELEGATE(SwitchOrder, 3, bankChanged, Bank, RunningDeviceState&, uint64_t, uint64_t);
    ZIDUD_INSTANCE_DELEGATE(SwitchOrder, 2, stateChanged, State, const SharedPtr<IDeviceState>&,
                            const SharedPtr<IDeviceState>&);
};

// Both kinds of switch go into one list, so their relative order can be compared, which two
// separate counters could not show. The first half ends a session with bank 3 chosen, the second
// cancels one with bank 5 chosen.
TEST_F(ConfigurationSessionTest, EndSessionSwitchesTheBankThenTheStateCancelSessionNeither) {
    ASSERT_TRUE(rig.job.StoreBank(3));
    ASSERT_TRUE(rig.job.StoreBank(5));
    SharedPtr<ConfigurationInterface> a = rig.Client();
    SwitchOrder order;
    rig.Running().bankChanged.Subscribe(order.bankChanged);
    rig.job.supervisor->stateChanged.Subscribe(order.stateChanged);

    ASSERT_EQ(StartSession(*a), Code::Done);
    // Bank numbers are checked when they are set, not when the session ends: -1 and 32 are turned
    // down at once and the session goes on to accept 3.
    EXPECT_EQ(Locked(*a, [&] { return a->SetRunningJob(-1); }), Code::InvalidArgument);
    EXPECT_EQ(Locked(*a, [&] { return a->SetRunningJob(32); }), Code::InvalidArgument);
    ASSERT_EQ(Locked(*a, [&] { return a->SetRunningJob(3); }), Code::Done);
    // Cleared just before the end, so that switches made while the session opened do not count.
    order.events.clear();
    ASSERT_EQ(EndSession(*a), Code::Done);
    // The bank has to come first: the running state then becomes current with its new bank already
    // chosen.
    EXPECT_EQ(order.events, (std::vector<std::string>{"bank 3", "state Running"}));
    EXPECT_EQ(rig.Running().CurrentBankId(), 3u);
    EXPECT_TRUE(rig.Running().GetOperativeMode());
    EXPECT_TRUE(rig.Running().IsStarted());

    ASSERT_EQ(StartSession(*a), Code::Done);
    EXPECT_EQ(Locked(*a, [&] { return a->CurrentBank(); }), 3);
    ASSERT_EQ(Locked(*a, [&] { return a->SetRunningJob(5); }), Code::Done);
    ASSERT_EQ(Locked(*a, [&] { return a->Reset(); }), Code::Done);
    order.events.clear();
    ASSERT_EQ(CancelSession(*a), Code::Done);
    // Both the chosen bank 5 and the requested reset are dropped by the cancel. There is no bank
    // event, and the current bank is still 3 from the first session.
    EXPECT_EQ(order.events, (std::vector<std::string>{"state Running"}));
    EXPECT_EQ(rig.Running().CurrentBankId(), 3u);
    EXPECT_TRUE(rig.DeviceFree());

    // The delegates belong to the local recorder, while the rig lives on into TearDown and may
    // switch states there. They must be unsubscribed before the recorder goes out of scope.
    rig.Running().bankChanged.Unsubscribe(order.bankChanged);
    rig.job.supervisor->stateChanged.Unsubscribe(order.stateChanged);
}

TEST_F(ConfigurationSessionTest, AResetThePlatformCannotCarryOutGivesTheDeviceBack) {
    // The rig's hardware context has no platform reset.
    SharedPtr<ConfigurationInterface> a = rig.Client();
    ASSERT_EQ(StartSession(*a), Code::Done);
    ASSERT_EQ(Locked(*a, [&] { return a->Reset(); }), Code::Done);
    EndSessionContext context;
    // EndSession is entered with the client's lock already held. The same Lock call comes before
    // the direct EndSession and CancelSession calls in the test of the PLC forms.
    a->Lock();
    ASSERT_EQ(a->EndSession(context), Code::Done);
    // The reply comes first: nothing is switched or given back yet.
    EXPECT_TRUE(context.resetRequested);
    EXPECT_TRUE(rig.IsCurrent(*a));
    EXPECT_FALSE(rig.DeviceFree());
    // The second half of the end takes the code that was answered and the context EndSession
    // filled, so both must come from the same call. As the reset cannot be carried out, this step
    // switches back to the running state and releases the device instead.
    a->ExecuteOwnerTermination(Code::Done, context);
    EXPECT_TRUE(rig.RunningIsCurrent());
    EXPECT_TRUE(rig.DeviceFree());
}

// The policy is a set of bits: 1 stops the item when the session ends, 4 when the configuration
// ends, and 5 is both. Ending or cancelling makes no difference to it. For {4, "EndSession",
// false} the item sees 0 cancels and is still pending after the session has closed.
TEST_F(ConfigurationSessionTest, ReleasePoliciesStopThePendingItemAtTheirEvents) {
    ASSERT_TRUE(rig.job.StoreBank(3));
    SharedPtr<ConfigurationInterface> a = rig.Client();
    struct Case {
        uint32_t policy;
        const char* event;
        bool stopped;
    } cases[] = {
        {1, "EndConfiguration", false}, {1, "CancelConfiguration", false}, {1, "EndSession", true},
        {1, "CancelSession", true},     {4, "EndConfiguration", true},     {4, "CancelConfiguration", true},
        {4, "EndSession", false},       {5, "EndConfiguration", true},     {5, "CancelSession", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.event) + " policy " + std::to_string(c.policy));
        ASSERT_EQ(StartSession(*a), Code::Done);
        SharedPtr<FakeItem> item = MakeShared<FakeItem>();
        ASSERT_TRUE(Locked(*a, [&] { return a->SetPendingWorkItem(item, c.policy); }));
        // There is one place for a pending item; a second is rejected, not swapped in, so the
        // first stays the one under test.
        EXPECT_FALSE(Locked(*a, [&] { return a->SetPendingWorkItem(MakeShared<FakeItem>(), c.policy); }));
        // An item in the way: nothing can be loaded.
        EXPECT_EQ(Locked(*a, [&] { return a->LoadJob(3); }), Code::Busy);
        const std::string event = c.event;
        if (event == "EndConfiguration") {
            // Nothing is loaded, hence Refused, yet the event still counts for the item: with
            // policy 4 or 5 it is stopped although the call itself fails.
            EXPECT_EQ(a->EndConfiguration(), Code::Refused);
        } else if (event == "CancelConfiguration") {
            EXPECT_EQ(a->CancelConfiguration(), Code::Refused);
        } else if (event == "EndSession") {
            EXPECT_EQ(EndSession(*a), Code::Done);
        } else {
            EXPECT_EQ(CancelSession(*a), Code::Done);
        }
        EXPECT_EQ(item->cancels.load(), c.stopped ? 1 : 0);
        // A stopped item is also taken out of its place, so the pointer is null; one that survives
        // must be the very same object.
        EXPECT_EQ(Locked(*a, [&] { return a->PendingWorkItem().Get(); }), c.stopped ? nullptr : item.Get());
        // Whatever remains goes with the session (or the object).
        if (Locked(*a, [&] { return a->IsSessionOpen(); })) {
            // Reached after the two configuration events, which leave the session open. An item
            // with policy 1 is stopped here, after its count was checked above.
            ASSERT_EQ(CancelSession(*a), Code::Done);
        }
        // An item with policy 4 outlives EndSession. Left in place, it would make
        // SetPendingWorkItem fail in the next round.
        if (Locked(*a, [&] { return a->HasPendingWorkItem(); })) {
            Locked(*a, [&] { return a->TakePendingWorkItem(item.Get()); });
        }
        EXPECT_TRUE(rig.DeviceFree());
    }
}

// These overloads take an item from the caller besides the one the session holds. Both must be
// stopped, each exactly once, whether the session is ended or cancelled.
TEST_F(ConfigurationSessionTest, PlcFormsStopTheCallersItemAndTheSessions) {
    SharedPtr<ConfigurationInterface> a = rig.Client();
    SharedPtr<FakeItem> caller = MakeShared<FakeItem>();
    EndSessionContext context;
    a->Lock();
    EXPECT_EQ(a->EndSession(caller, context), Code::NoSession);
    // The caller's item is stopped even though the call fails for want of a session.
    EXPECT_EQ(caller->cancels.load(), 1);

    for (bool end : {true, false}) {
        caller = MakeShared<FakeItem>();
        SharedPtr<FakeItem> own = MakeShared<FakeItem>();
        ASSERT_EQ(StartSession(*a), Code::Done);
        ASSERT_TRUE(Locked(*a, [&] { return a->SetPendingWorkItem(own, HierarchicalConfigurator::StopAtSessionEnd); }));
        a->Lock();
        if (end) {
            RunningDeviceStateSnapshot snapshot;
            // 77 is a marker that differs from the expected bank 0, so the check below proves that
            // the call wrote the snapshot.
            snapshot.bankId = 77;
            EXPECT_EQ(a->EndSession(caller, context, &snapshot), Code::Done);
            EXPECT_EQ(snapshot.bankId, 0u) << "the running state's snapshot";
        } else {
            EXPECT_EQ(a->CancelSession(caller), Code::Done);
        }
        EXPECT_EQ(caller->cancels.load(), 1);
        EXPECT_EQ(own->cancels.load(), 1);
        EXPECT_TRUE(rig.RunningIsCurrent());
        EXPECT_TRUE(rig.DeviceFree());
    }
}

// Neither client here ends anything itself. Each block lets go of its client at the closing brace,
// and the checks after it look at what the clean-up left.
TEST_F(ConfigurationSessionTest, TerminateGivesEverythingBack) {
    ASSERT_TRUE(rig.job.StoreBank(3));
    SharedPtr<FakeItem> item = MakeShared<FakeItem>();
    {
        SharedPtr<ConfigurationInterface> a = rig.Client();
        ASSERT_EQ(StartSession(*a), Code::Done);
        ASSERT_EQ(Locked(*a, [&] { return a->LoadJob(3); }), Code::Done);
        ASSERT_EQ(Locked(*a, [&] { return a->SetRunningJob(3); }), Code::Done);
        // Policy 4 alone would survive the session's end: not its object's.
        ASSERT_TRUE(Locked(*a, [&] { return a->SetPendingWorkItem(item, HierarchicalConfigurator::StopAtConfigurationEnd); }));
    }
    EXPECT_EQ(item->cancels.load(), 1);
    EXPECT_TRUE(rig.RunningIsCurrent());
    EXPECT_TRUE(rig.Running().IsStarted());
    // The bank chosen with SetRunningJob(3) is not applied, the same outcome as a cancelled
    // session.
    EXPECT_EQ(rig.Running().CurrentBankId(), 0u) << "the session's bank is dropped";
    EXPECT_TRUE(rig.DeviceFree());
    // The bank modification was dropped with it: another can be made.
    SharedPtr<BankUpdate> update;
    EXPECT_TRUE(rig.job.storage->ModifyBank(3, update));
    EXPECT_TRUE(update);
    update.Reset();

    // Only a key/value hold.
    {
        SharedPtr<ConfigurationInterface> b = rig.Client();
        ASSERT_TRUE(Locked(*b, [&] { return b->OpenKeyValueModification(rig.job.storage->ModifyKeyValue()); }));
        // No session was started, yet the store already belongs to this client's token, so its
        // clean-up has an owner to release even without a session.
        EXPECT_EQ(rig.job.storage->GetOwner().Get(), b->GetOwnerToken().Get());
    }
    EXPECT_TRUE(rig.DeviceFree());
    EXPECT_TRUE(rig.RunningIsCurrent());
    EXPECT_TRUE(rig.job.storage->ModifyKeyValue());
}

// The environment store's map filled by another writer (python3-lmdb, on
// the committed file, without the lock file whose layout may differ from
// ours under emulation; nothing of ours writes meanwhile).
static bool FillEnvironmentMap() {
    // Values shrink from 65536 bytes to 1, so smaller records use up the room larger ones no
    // longer fit in, until even one byte is refused. Each record has its own transaction, so a
    // failed put loses just that record, and its number is used again for the next size. The
    // script sits in double quotes on the shell's command line, so it must contain no double
    // quote, dollar sign or backtick.
    const std::string script =
        "import lmdb, sys\n"
        "env = lmdb.open(sys.argv[1], max_dbs=10, map_size=0xA00000, lock=False, sync=False)\n"
        "db = env.open_db(b'filler')\n"
        "n = 0\n"
        "for size in (65536, 4096, 256, 1):\n"
        "    try:\n"
        "        while True:\n"
        "            with env.begin(write=True, db=db) as txn:\n"
        "                txn.put(b'%09d' % n, b'x' * size)\n"
        "            n += 1\n"
        "    except lmdb.MapFullError:\n"
        "        pass\n"
        "env.sync(True)\n"
        "print('full' if n > 0 else 'empty')\n";
    // Error output is merged into the result, so a missing module or a Python traceback makes the
    // text differ from "full" and the function returns false.
    const std::string out = storagetest::Shell("/usr/bin/python3 -c \"" + script + "\" '" +
                                               FilesPaths::EnvironmentFolderPath() + "' 2>&1");
    return out == "full\n";
}

TEST_F(ConfigurationSessionTest, ACommitTheStoreRefusesAnswers2AndKeepsTheSession) {
    SharedPtr<ConfigurationInterface> a = rig.Client();
    ASSERT_EQ(StartSession(*a), Code::Done);
    uint64_t startUpBank = 99;
    ASSERT_TRUE(rig.job.storage->GetEnvironment()->GetStartUpBank(startUpBank));
    ASSERT_TRUE(FillEnvironmentMap());

    ASSERT_EQ(Locked(*a, [&] { return a->LoadEnvironment(); }), Code::Done);
    // One more than the stored value, so a commit that did get through would show in the
    // comparison below.
    Locked(*a, [&] { a->EnvironmentModification()->SetStartUpBank(startUpBank + 1); });
    // Loading and changing work on the full store; the refusal comes at the commit, because LMDB
    // writes changed pages to new places and finds none free.
    EXPECT_EQ(a->EndConfiguration(), Code::Refused);
    // The session stays open with nothing loaded; the store is unchanged.
    const ConfigurationInterface::KeepAliveResult alive = a->KeepAlive();
    // Level 1, not 3: the refused modification is dropped, not kept for another try, which is also
    // why the later LoadEnvironment is not Busy.
    EXPECT_EQ(alive.level, 1);
    uint64_t stored = 99;
    ASSERT_TRUE(rig.job.storage->GetEnvironment()->GetStartUpBank(stored));
    EXPECT_EQ(stored, startUpBank);
    EXPECT_TRUE(rig.IsCurrent(*a));
    // A new modification can be loaded after the refusal.
    EXPECT_EQ(Locked(*a, [&] { return a->LoadEnvironment(); }), Code::Done);
    // The environment has been loaded again but not changed, and the session can still be ended
    // normally.
    EXPECT_EQ(EndSession(*a), Code::Done);
    EXPECT_TRUE(rig.RunningIsCurrent());
    EXPECT_TRUE(rig.DeviceFree());
}

}  // namespace configuration_session_test
