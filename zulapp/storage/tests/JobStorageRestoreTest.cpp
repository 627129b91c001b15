// The combined commit and the restore to defaults: the owner rule, which
// stores a live modification keeps from being restored, the order of the
// events, views that show the committed or restored stores, and what the
// running state is told.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OwnerToken.hpp"
#include "ReservedArea.hpp"
#include "StorageTestSupport.h"

namespace job_storage_restore_test {
namespace {

using namespace ORK710_NS;
using storagetest::Shell;
using storagetest::StartedStorage;
using storagetest::WriteRequiredKeys;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::String;

using Log = std::vector<std::string>;

// The overloads turn a pointer into one fixed word for the call log, so a test can compare whole
// lines. They record presence and kind, not which object was passed.
std::string Described(const SharedPtr<Bank>& bank) { return bank ? "bank" : "none"; }
std::string Described(const SharedPtr<Environment>& environment) { return environment ? "env" : "none"; }

// Records what the store tells its running state.
class RecordingRunningState final : public IRunningJobHost {
public:
    bool IsStarted() override { return false; }
    bool Start() override { return true; }
    bool Stop() override { return true; }
    String GetName() override { return String("Running"); }
    // Takes the bank number without logging it, so a start leaves calls empty.
    void LoadStartUpJob(uint64_t bankId, const SharedPtr<Environment>&, bool, const SharedPtr<Bank>&) override {
        currentBank = bankId;
    }
    // Logs the number of the changed bank and leaves currentBank as it is; in contrast,
    // ReplaceRunningJob moves currentBank to the bank it is given.
    void ReloadRunningJob(uint64_t changedBankId, const SharedPtr<Bank>& bank,
                          const SharedPtr<Environment>& environment) override {
        calls.push_back("reload " + std::to_string(changedBankId) + " " + Described(bank) + " " +
                        Described(environment));
    }
    uint64_t CurrentBankId() override { return currentBank; }
    void ReplaceRunningJob(uint64_t bankId, const SharedPtr<Bank>& bank,
                           const SharedPtr<Environment>& environment) override {
        calls.push_back("replace " + std::to_string(bankId) + " " + Described(bank) + " " + Described(environment));
        currentBank = bankId;
    }

    // Tests clear this just before the action they check, so that calls caused by their set-up do
    // not enter the comparison.
    Log calls;
    // Written directly by tests to choose which bank the store finds running when it asks
    // CurrentBankId.
    uint64_t currentBank = 0;
};

// Every event of the store, in order, as one line each.
struct Events {
    // A subscriber for an event of any argument list. Invoke starts with the event's name and
    // appends a word for each argument through the Text overloads, so bankChanged with number 2
    // and a bank becomes "bankChanged 2 set". All recorders of one Events write to the same log,
    // which is what makes the order between different events visible.
    template <class... Args>
    struct Recorder final : VivedOzuzoveDezezazudNs::DelegateDetail::BaseFor<JobStorage&, Args...>::type {
        Recorder(Log& into, const char* what) : log(into), name(what) {}
        void Invoke(JobStorage&, Args... args) override {
            // The comma fold below runs left to right, so the words stand in the order of the
            // event's arguments.
            std::string line = name;
            ((line += " " + Text(args)), ...);
            log.push_back(line);
        }
        int Count() const override { return 1; }
        // Compares by address, because recorders such as restoreChanging and restoreChanged share
        // one type and nothing else in the comparison would tell them apart.
        bool Equals(const typename VivedOzuzoveDezezazudNs::DelegateDetail::BaseFor<JobStorage&, Args...>::type& other)
            const override {
            return &other == this;
        }
        static std::string Text(unsigned long id) { return std::to_string(id); }
        // The mask appears as its number: a restore of all three stores reads "restoreChanging 7".
        static std::string Text(JobStorage::RestoreDefaultEnum mask) { return std::to_string(mask); }
        // Tells a filled pointer from an empty one; the object behind it is not looked at.
        template <class T>
        static std::string Text(const SharedPtr<T>& object) {
            return object ? "set" : "empty";
        }
        Log& log;
        const char* name;
    };

    // The member initialisers have already built the log and the recorders when this body runs, so
    // an event raised right after subscribing finds them ready.
    explicit Events(JobStorage& observed) : storage(observed) {
        storage.restoreDefaultChanging.Subscribe(restoreChanging);
        storage.restoreDefaultChanged.Subscribe(restoreChanged);
        storage.bankChanging.Subscribe(bankChanging);
        storage.bankChanged.Subscribe(bankChanged);
        storage.environmentChanging.Subscribe(environmentChanging);
        storage.environmentChanged.Subscribe(environmentChanged);
        storage.keyValueChanging.Subscribe(keyValueChanging);
        storage.keyValueChanged.Subscribe(keyValueChanged);
    }
    // Mirrors the constructor one for one. Tests create an Events as a local, in one case once per
    // loop round on the same store, so a subscription left behind would write into a log that is
    // gone.
    ~Events() {
        storage.restoreDefaultChanging.Unsubscribe(restoreChanging);
        storage.restoreDefaultChanged.Unsubscribe(restoreChanged);
        storage.bankChanging.Unsubscribe(bankChanging);
        storage.bankChanged.Unsubscribe(bankChanged);
        storage.environmentChanging.Unsubscribe(environmentChanging);
        storage.environmentChanged.Unsubscribe(environmentChanged);
        storage.keyValueChanging.Unsubscribe(keyValueChanging);
        storage.keyValueChanged.Unsubscribe(keyValueChanged);
    }

    // Must outlive this object, since the destructor still reaches the store's events through it.
    JobStorage& storage;
    // Declared before the recorders that refer to it, so it is also destroyed after them.
    Log log;
    Recorder<JobStorage::RestoreDefaultEnum> restoreChanging{log, "restoreChanging"};
    Recorder<JobStorage::RestoreDefaultEnum> restoreChanged{log, "restoreChanged"};
    Recorder<unsigned long, const SharedPtr<Bank>&> bankChanging{log, "bankChanging"};
    Recorder<unsigned long, const SharedPtr<Bank>&> bankChanged{log, "bankChanged"};
    Recorder<const SharedPtr<Environment>&> environmentChanging{log, "environmentChanging"};
    Recorder<const SharedPtr<Environment>&> environmentChanged{log, "environmentChanged"};
    Recorder<const SharedPtr<KeyValue>&> keyValueChanging{log, "keyValueChanging"};
    Recorder<const SharedPtr<KeyValue>&> keyValueChanged{log, "keyValueChanged"};
};

class JobStorageRestoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The factory is static, so it has to be in place before the store is constructed and is
        // cleared right afterwards; otherwise later stores in the same process would get a
        // recording state too.
        JobStorage::SetRunningStateFactory([](JobStorage&, SharedPtr<IRunningJobHost>& state) {
            state = MakeShared<RecordingRunningState>();
        });
        storage = std::make_unique<StartedStorage>(root);
        JobStorage::SetRunningStateFactory(nullptr);
        // A borrowed pointer to the object the store holds. The cast gives null if the store was
        // started with some other running state, and the assertion then ends the set-up.
        running = dynamic_cast<RecordingRunningState*>((*storage)->runningState.Get());
        ASSERT_NE(running, nullptr);
    }
    void TearDown() override {
        // The store is closed before its directory is removed.
        storage.reset();
        Shell("rm -rf " + root);
    }
    JobStorage& Store() { return **storage; }

    // A committed bank in the slot.
    SharedPtr<Bank> StoreBank(uint64_t bankId) {
        SharedPtr<BankFill> fill = Store().FillBank(bankId, RowColumn{0, 0}, RowColumn{100, 130}, BankPhotometry{}, 0);
        EXPECT_TRUE(fill);
        // The fatal ASSERT macros cannot be used in a function that returns a value, so a failure
        // is noted and an empty pointer returned; callers assert on the result.
        if (!fill) {
            return SharedPtr<Bank>();
        }
        EXPECT_TRUE(WriteRequiredKeys(Store(), *fill, "bank " + std::to_string(bankId)));
        // Commits without an owner. Tests therefore call this before they take ownership of the
        // store, or after ReleaseAll.
        return fill->Commit(SharedPtr<OwnerToken>());
    }
    // A failed ASSERT in this helper and the next leaves the helper alone: the test is marked as
    // failed but carries on.
    void StoreKey(const std::string& key, const std::string& value) {
        SharedPtr<KeyValueUpdate> update = Store().ModifyKeyValue();
        ASSERT_TRUE(update);
        ASSERT_TRUE(update->AddValue(key, storagetest::Bytes(value)));
        ASSERT_TRUE(update->Commit(SharedPtr<OwnerToken>()));
    }
    void StoreStartUpBank(uint64_t bankId) {
        SharedPtr<EnvironmentUpdate> update = Store().ModifyEnvironment();
        ASSERT_TRUE(update);
        update->SetStartUpBank(bankId);
        ASSERT_TRUE(update->Commit(SharedPtr<OwnerToken>()));
    }

    std::string root = storagetest::NewRoot();
    std::unique_ptr<StartedStorage> storage;
    // Owned by the store, so valid only while storage is.
    RecordingRunningState* running = nullptr;
};

TEST_F(JobStorageRestoreTest, TheCombinedCommitCommitsBothAnnouncesThemAndReloadsOnce) {
    SharedPtr<Bank> base = StoreBank(2);
    ASSERT_TRUE(base);
    // This view and base are taken before the commit, so that the end of the test can show they
    // were renewed rather than replaced.
    SharedPtr<Environment> held = Store().GetEnvironment();
    SharedPtr<OwnerToken> owner = MakeShared<OwnerToken>();
    SharedPtr<OwnerToken> other = MakeShared<OwnerToken>();
    // From here the store belongs to owner; other never owns it and stands for the foreign caller.
    ASSERT_TRUE(owner->TryOwn(SharedPtr<IOwningInitiziator>(storage->storage)));

    SharedPtr<EnvironmentUpdate> environmentUpdate = Store().ModifyEnvironment();
    SharedPtr<BankUpdate> bankUpdate;
    ASSERT_TRUE(environmentUpdate && Store().ModifyBank(2, bankUpdate) && bankUpdate);
    environmentUpdate->SetSpotConfiguration(4);
    // A name is stored only as UTF-8 text.
    EXPECT_FALSE(bankUpdate->SetName("renamed\xff"));
    ASSERT_TRUE(bankUpdate->SetName("renamed"));

    Events events(Store());
    running->calls.clear();
    SharedPtr<Environment> environment;
    SharedPtr<Bank> bank;
    // The refusal must not use up the modifications: the same two updates are committed
    // successfully below.
    EXPECT_FALSE(Store().Commit(*environmentUpdate, *bankUpdate, environment, bank, other));
    EXPECT_TRUE(events.log.empty()) << "a foreign owner raises nothing";
    EXPECT_FALSE(environment || bank);

    ASSERT_TRUE(Store().Commit(*environmentUpdate, *bankUpdate, environment, bank, owner));
    // Both "changing" events come before either "changed" event, with the environment ahead of the
    // bank in each pair.
    EXPECT_EQ(events.log, (Log{"environmentChanging set", "bankChanging 2 set", "environmentChanged set",
                               "bankChanged 2 set"}));
    // One call carries both results; two separate reloads would show as two entries.
    EXPECT_EQ(running->calls, (Log{"reload 2 bank env"}));
    EXPECT_EQ(environment.Get(), held.Get()) << "the held view is renewed in place";
    EXPECT_EQ(bank.Get(), base.Get());
    int32_t spot = 0;
    std::string name;
    // Reads through the old views, which must now give the values set on the updates.
    ASSERT_TRUE(held->GetSpotConfiguration(spot) && base->GetName(name));
    EXPECT_EQ(spot, 4);
    EXPECT_EQ(name, "renamed");
    // environmentUpdate is still in scope here, so it is the commit, and not the release of the
    // pointer, that ended the modification.
    EXPECT_TRUE(Store().ModifyEnvironment()) << "neither modification is live any more";
}

TEST_F(JobStorageRestoreTest, ACombinedCommitWithOneFailingPartReportsFailureButReloads) {
    // A fill that never wrote its required keys cannot be flushed.
    SharedPtr<EnvironmentUpdate> environmentUpdate = Store().ModifyEnvironment();
    SharedPtr<BankFill> fill = Store().FillBank(5, RowColumn{0, 0}, RowColumn{100, 130}, BankPhotometry{}, 0);
    ASSERT_TRUE(environmentUpdate && fill);
    environmentUpdate->SetAimingConfiguration(2);
    Events events(Store());
    running->calls.clear();
    SharedPtr<Environment> environment;
    SharedPtr<Bank> bank;
    // The result is false although the environment was committed: the parts are not rolled back
    // together, and the two output pointers tell which one took effect.
    EXPECT_FALSE(Store().Commit(*environmentUpdate, *fill, environment, bank, SharedPtr<OwnerToken>()));
    EXPECT_TRUE(environment);
    EXPECT_FALSE(bank) << "the slot still holds no bank";
    // The bank's events are raised for the failed part as well, with an empty pointer since slot 5
    // holds nothing.
    EXPECT_EQ(events.log, (Log{"environmentChanging set", "bankChanging 5 empty", "environmentChanged set",
                               "bankChanged 5 empty"}));
    EXPECT_EQ(running->calls, (Log{"reload 5 none env"})) << "the environment did change";
    int32_t aiming = 0;
    ASSERT_TRUE(environment->GetAimingConfiguration(aiming));
    EXPECT_EQ(aiming, 2);
}

TEST_F(JobStorageRestoreTest, RestoringEverythingEmptiesTheStoresAndRebuildsTheRunningJob) {
    StoreStartUpBank(3);
    SharedPtr<Bank> bank = StoreBank(1);
    ASSERT_TRUE(StoreBank(3));
    StoreKey("colour", "blue");
    // The running bank is set to 3 so that a rebuild from it could be told from one that uses the
    // default start-up bank.
    running->currentBank = 3;
    SharedPtr<Environment> heldEnvironment = Store().GetEnvironment();
    SharedPtr<KeyValue> heldKeyValue = Store().GetKeyValue();
    const uint64_t defaultStartUp = Store().Defaults().defaultEnvironmentOptions.startUpBank;

    SharedPtr<OwnerToken> owner = MakeShared<OwnerToken>();
    ASSERT_TRUE(owner->TryOwn(SharedPtr<IOwningInitiziator>(storage->storage)));
    // The mask 7 is 1 for the jobs, 2 for the environment and 4 for the key/value store. The
    // result is the mask of what was restored, hence 0 for a token that does not own the store.
    EXPECT_EQ(Store().RestoreDefault(static_cast<JobStorage::RestoreDefaultEnum>(7), MakeShared<OwnerToken>()), 0)
        << "a foreign owner restores nothing";

    Events events(Store());
    running->calls.clear();
    ASSERT_EQ(Store().RestoreDefault(static_cast<JobStorage::RestoreDefaultEnum>(7), owner), 7);
    // The restore events enclose all others. Every "changing" comes first, in the order banks,
    // environment, key/value store, and the "changed" events repeat that order. Banks are
    // announced for the occupied slots 1 and 3, in ascending order.
    EXPECT_EQ(events.log, (Log{"restoreChanging 7", "bankChanging 1 set", "bankChanging 3 set",
                               "environmentChanging set", "keyValueChanging set", "bankChanged 1 set",
                               "bankChanged 3 set", "environmentChanged set", "keyValueChanged set",
                               "restoreChanged 7"}));
    EXPECT_EQ(running->calls, (Log{"replace " + std::to_string(defaultStartUp) + " none env"}))
        << "the restored environment's start-up bank, whose slot is empty now";

    // Starts at a value the test stores nowhere, so that a call which leaves it untouched would be
    // noticed.
    uint64_t startUp = 99;
    ASSERT_TRUE(heldEnvironment->GetStartUpBank(startUp));
    EXPECT_EQ(startUp, defaultStartUp) << "the held view shows the restored store";
    // Finding the end position means the key is gone, while the view itself still works.
    EXPECT_TRUE(*heldKeyValue->FindEntry("colour") == *heldKeyValue->EndEntries());
    std::string name;
    EXPECT_FALSE(bank->GetName(name)) << "views of the old jobs store stay closed";
    SharedPtr<Bank> reloaded;
    for (uint64_t bankId : {1, 3}) {
        // An empty slot is not an error: Load returns true and gives an empty pointer.
        ASSERT_TRUE(Store().Load(bankId, reloaded));
        EXPECT_FALSE(reloaded) << bankId;
    }
    // Ownership is given up first because StoreBank commits without an owner.
    owner->ReleaseAll();
    ASSERT_TRUE(StoreBank(1)) << "the recreated jobs store takes banks again";
}

// The bank the running job is rebuilt from: its own bank when the
// environment stays (the jobs store alone, or with the key/value store), the
// restored environment's start-up bank when the environment is restored.
TEST_F(JobStorageRestoreTest, TheRunningJobIsRebuiltFromItsOwnBankUnlessTheEnvironmentIsRestored) {
    const uint64_t defaultStartUp = Store().Defaults().defaultEnvironmentOptions.startUpBank;
    // If the default were bank 1, the environment case could not tell the start-up bank from the
    // running one.
    ASSERT_NE(defaultStartUp, 1u);
    // The stores to restore, the bank number expected in the "replace" call, and the word
    // Described gives for that bank. The word is "bank" only when the jobs store is left alone and
    // slot 1 keeps its bank; slot 1 is the one slot this test fills.
    struct Case {
        int32_t mask;
        uint64_t rebuiltFrom;
        const char* bank;
    };
    // Bank 1 runs while the stored start-up bank is 3.
    const Case cases[] = {
        {JobStorage::Jobs, 1, "none"},
        {JobStorage::Jobs | JobStorage::KeyValueStore, 1, "none"},
        {JobStorage::EnvironmentStore, defaultStartUp, "none"},
        {JobStorage::KeyValueStore, 1, "bank"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        // Set up afresh in each round, since the previous one may have emptied the jobs store,
        // reset the start-up bank or, through ReplaceRunningJob, moved currentBank.
        StoreStartUpBank(3);
        ASSERT_TRUE(StoreBank(1));
        running->currentBank = 1;
        running->calls.clear();
        SharedPtr<OwnerToken> owner = MakeShared<OwnerToken>();
        ASSERT_TRUE(owner->TryOwn(SharedPtr<IOwningInitiziator>(storage->storage)));
        ASSERT_EQ(Store().RestoreDefault(static_cast<JobStorage::RestoreDefaultEnum>(c.mask), owner), c.mask);
        owner->ReleaseAll();
        ASSERT_EQ(running->calls.size(), 1u);
        // Cuts the environment's word off at the last space, so "replace 1 none env" is compared
        // as "replace 1 none".
        EXPECT_EQ(running->calls[0].substr(0, running->calls[0].rfind(' ')),
                  "replace " + std::to_string(c.rebuiltFrom) + " " + c.bank);
    }
}

TEST_F(JobStorageRestoreTest, AStoreWithALiveModificationIsNotRestored) {
    ASSERT_TRUE(StoreBank(0));
    StoreKey("colour", "blue");
    // Which modification is live, the mask asked for, the mask expected back and the events
    // expected. A live store is taken out of the mask and the others go ahead: with a bank
    // modification live, 7 becomes 6.
    struct Case {
        const char* live;
        int32_t asked;
        int32_t restored;
        Log events;
    };
    // When nothing is left to restore, the two restore events are still raised, with mask 0. A
    // live environment modification does not hold back the jobs store, as the second case shows.
    const std::vector<Case> cases = {
        {"bank", 7, 6,
         {"restoreChanging 6", "environmentChanging set", "keyValueChanging set", "environmentChanged set",
          "keyValueChanged set", "restoreChanged 6"}},
        {"environment", 1, 1, {"restoreChanging 1", "bankChanging 0 set", "bankChanged 0 set", "restoreChanged 1"}},
        {"environment", 2, 0, {"restoreChanging 0", "restoreChanged 0"}},
        {"key/value", 4, 0, {"restoreChanging 0", "restoreChanged 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.live) + " live, mask " + std::to_string(c.asked));
        // Declared outside the branches so that the modification taken below stays live during the
        // restore; one of the three is filled per case.
        SharedPtr<BankUpdate> bankUpdate;
        SharedPtr<EnvironmentUpdate> environmentUpdate;
        SharedPtr<KeyValueUpdate> keyValueUpdate;
        if (std::string(c.live) == "bank") {
            ASSERT_TRUE(Store().ModifyBank(0, bankUpdate) && bankUpdate);
        } else if (std::string(c.live) == "environment") {
            ASSERT_TRUE(environmentUpdate = Store().ModifyEnvironment());
        } else {
            ASSERT_TRUE(keyValueUpdate = Store().ModifyKeyValue());
        }
        Events events(Store());
        running->calls.clear();
        EXPECT_EQ(Store().RestoreDefault(static_cast<JobStorage::RestoreDefaultEnum>(c.asked), nullptr), c.restored);
        EXPECT_EQ(events.log, c.events);
        // The running job is rebuilt once however many stores were restored, and left alone when
        // none was.
        EXPECT_EQ(running->calls.size(), c.restored != 0 ? 1u : 0u);
        // Put back what the case restored, for the next one.
        if ((c.restored & JobStorage::Jobs) != 0) {
            ASSERT_TRUE(StoreBank(0));
        }
        // Dropping an update without a commit ends its modification, which the second of the two
        // environment cases relies on.
        bankUpdate.Reset();
        environmentUpdate.Reset();
        keyValueUpdate.Reset();
    }
}

TEST_F(JobStorageRestoreTest, NoModificationIsHandedOutWhileAStoreIsBeingRestored) {
    ASSERT_TRUE(StoreBank(0));
    // A subscriber asking for modifications while the restore announces
    // itself gets none of the stores being recreated.
    struct Asker final : VivedOzuzoveDezezazudNs::BaseDelegate2<JobStorage&, JobStorage::RestoreDefaultEnum> {
        // Runs inside RestoreDefault and keeps the answers in members, to be checked once the
        // restore has returned.
        void Invoke(JobStorage& storage, JobStorage::RestoreDefaultEnum) override {
            environment = storage.ModifyEnvironment();
            keyValue = storage.ModifyKeyValue();
            asked = storage.ModifyBank(0, bank);
        }
        int Count() const override { return 1; }
        bool Equals(const BaseDelegate2& other) const override { return &other == this; }
        SharedPtr<EnvironmentUpdate> environment;
        SharedPtr<KeyValueUpdate> keyValue;
        SharedPtr<BankUpdate> bank;
        // Starts as true so that the test fails if the delegate is never invoked.
        bool asked = true;
    } asker;
    Store().restoreDefaultChanging.Subscribe(asker);
    // Mask 3 covers the jobs and the environment. The key/value store is left out on purpose, to
    // show that a modification is still granted there.
    EXPECT_EQ(Store().RestoreDefault(static_cast<JobStorage::RestoreDefaultEnum>(3), nullptr), 3);
    Store().restoreDefaultChanging.Unsubscribe(asker);
    EXPECT_FALSE(asker.environment);
    EXPECT_FALSE(asker.asked || asker.bank);
    ASSERT_TRUE(asker.keyValue) << "the key/value store was not being restored";
    asker.keyValue.Reset();
    EXPECT_TRUE(Store().ModifyEnvironment()) << "handed out again once the restore is done";
}

// A restore of a back-up marks the stores from its start to its end: a
// program that stops in between (killed) leaves the mark, and the next
// start logs it and answers RestoreInterrupted until a restore ends.
TEST(JobStorageRestoreMark, ARestoreCutShortIsFoundAtTheNextStartUntilARestoreEnds) {
    // Outside the fixture, because the test starts four stores in turn on the same directory; the
    // scopes close one before the next opens.
    const std::string root = storagetest::NewRoot();
    {
        StartedStorage storage(root);
        EXPECT_FALSE(storage->RestoreInterrupted());
        // Leaving this scope without MarkRestoreEnded plays the part of the program being stopped.
        ASSERT_TRUE(storage->MarkRestoreStarted());
        EXPECT_FALSE(storage->RestoreInterrupted()) << "a restore at work is not one cut short";
    }
    {
        // Capturing begins before the store is constructed, since the message is printed during
        // its start.
        testing::internal::CaptureStdout();
        StartedStorage storage(root);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(storage->RestoreInterrupted());
        EXPECT_NE(log.find("Storage: a restore of a back-up was cut short"), std::string::npos) << log;
    }
    {
        // A second start after the interruption: having been reported once does not remove the
        // mark.
        StartedStorage storage(root);
        EXPECT_TRUE(storage->RestoreInterrupted()) << "until a restore ends";
        ASSERT_TRUE(storage->MarkRestoreStarted());
        storage->MarkRestoreEnded();
        EXPECT_FALSE(storage->RestoreInterrupted());
    }
    // A fresh start shows that the end of the restore was recorded on disk and not just in the
    // store that ended it.
    StartedStorage storage(root);
    EXPECT_FALSE(storage->RestoreInterrupted());
    Shell("rm -rf " + root);
}

}  // namespace
}  // namespace job_storage_restore_test
