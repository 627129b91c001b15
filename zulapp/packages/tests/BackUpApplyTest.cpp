// Restoring back-up packages written by hand onto the simulated camera: the
// start's refusals leave the three stores as mdb_dump shows them; the force
// rules and the order of banks; failures and cancellations keep the parts
// committed before them and leave their own store unchanged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BackUpTestSupport.hpp"
#include "EnvironmentRecords.hpp"
#include "LMDBUtils.hpp"

namespace back_up_apply_test {

using namespace backuptest;

// The slot that holds a job before each test, and free ones.
constexpr uint64_t kHeld = 3;
constexpr uint64_t kFree = 5;
constexpr uint64_t kOtherFree = 6;

// Holds the key/value step once it has emptied the store's modification.
struct HoldAtClear {
    HoldAtClear() : reached(true), release(true) {}
    void OnCleared(uint64_t) {
        (void)reached.MarkResolved(1);
        (void)release.Wait(runtimetest::kGenerousUs);
    }
    PromiseSource<int> reached;
    PromiseSource<int> release;
    ZIDUD_INSTANCE_DELEGATE(HoldAtClear, 1, clearedDelegate, OnCleared, uint64_t);
};

class ApplyBackUp : public BackUpCamera {
protected:
    void SetUp() override {
        BackUpCamera::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(StoreBank(kHeld, {4, 9}, "prior"));
        ASSERT_TRUE(PutValues({{"old", "value"}, {"kept", "as it was"}}));
    }

    // What the stores hold now, as mdb_dump prints them.
    struct Dumps {
        std::string jobs, environment, keyValue;
    };
    Dumps DumpAll() { return {DumpJobs(), DumpEnvironment(), DumpKeyValue()}; }

    // Starts item over the archive of entries with the session's token.
    int32_t Start(ApplyBackUpWorkItem& item, const Entries& entries, bool force,
                  const SharedPtr<ThreadPool>* withPool = nullptr) {
        const SharedPtr<ZipArchive> archive = packagestest::OpenZip(packagestest::ZipBytes(entries));
        EXPECT_TRUE(archive);
        return item.Start(GetSupervisorShared(), withPool != nullptr ? *withPool : pool, SessionToken(), force,
                          kMargin, archive);
    }

    static BState::scope Final(ApplyBackUpWorkItem& item) {
        EXPECT_EQ(item.Wait(kTrainingUs), PromiseWaitResult::Resolved);
        return item.ReadState();
    }

    // Gives the slots back their state before the test: kHeld holds "prior",
    // the free ones nothing.
    void ResetBanks() {
        for (uint64_t slot : {kHeld, kFree, kOtherFree}) {
            if (!BankName(slot).empty()) {
                ASSERT_TRUE(Store().DeleteBank(slot, nullptr)) << slot;
            }
        }
        ASSERT_TRUE(StoreBank(kHeld, {4, 9}, "prior"));
    }

    BackUpSpec Package(std::vector<uint64_t> slots) {
        BackUpSpec spec;
        uint32_t seed = 0;
        for (uint64_t slot : slots) {
            spec.jobs.push_back(TrainableSpec(slot, "restored" + std::to_string(slot), seed++));
        }
        spec.values = {{"new", "fresh"}, {"bin", std::string("\0\1\2", 3)}};
        return spec;
    }
};

TEST_F(ApplyBackUp, StartRefusalsChangeNothing) {
    struct Case {
        const char* what;
        std::function<void(BackUpSpec&)> spec;
        std::function<void(Entries&)> entries;
        bool force;
        int32_t code;
    };
    const auto none = [](auto&) {};
    const std::vector<Case> cases = {
        {"no manifest", none, [](Entries& e) { e.pop_back(); }, true, 8},
        {"manifest not XML", none, [](Entries& e) { e.back().second = "Configuration <"; }, true, 8},
        {"no schema version", [](BackUpSpec& p) { p.schema = ""; }, none, true, 8},
        {"unparsable schema version", [](BackUpSpec& p) { p.schema = "two"; }, none, true, 8},
        {"rejected schema version", [](BackUpSpec& p) { p.schema = "3.0.0"; }, none, true, 7},
        {"no model name", [](BackUpSpec& p) { p.model = ""; }, none, true, 8},
        {"another model", [](BackUpSpec& p) { p.model = "Zul 629-105"; }, none, true, 7},
        {"no environment", [](BackUpSpec& p) { p.environment = ""; }, none, true, 2},
        // The force rules of the start.
        {"without force, the first element names a bank holding a job",
         [this](BackUpSpec& p) { p = Package({kHeld, kFree}); }, none, false, 2},
        {"without force, a later element names a bank holding a job",
         [this](BackUpSpec& p) { p = Package({kFree, kHeld}); }, none, false, 2},
        {"without force, bank 99 first", [this](BackUpSpec& p) { p = Package({99, kFree}); }, none, false, 2},
        {"without force, bank 99 later", [this](BackUpSpec& p) { p = Package({kFree, 99}); }, none, false, 2},
        {"without force, an element without bank",
         [this](BackUpSpec& p) { p = Package({kFree}); }, 
         [](Entries& e) {
             std::string& manifest = e.back().second;
             const size_t at = manifest.find(" bank=\"");
             manifest.erase(at, manifest.find('"', at + 7) + 1 - at);
         },
         false, 2},
        {"with force, bank 99 first", [this](BackUpSpec& p) { p = Package({99, kFree}); }, none, true, 2},
        {"with force, bank 99 later", [this](BackUpSpec& p) { p = Package({kFree, 99}); }, none, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BackUpSpec spec;
        c.spec(spec);
        Entries entries = spec.Make();
        c.entries(entries);
        const Dumps before = DumpAll();
        SharedPtr<ApplyBackUpWorkItem> item = MakeShared<ApplyBackUpWorkItem>();
        const int32_t code = Start(*item, entries, c.force);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(item->ReadState(), BState::NotStarted);
        const Dumps after = DumpAll();
        EXPECT_EQ(after.jobs, before.jobs);
        EXPECT_EQ(after.environment, before.environment);
        EXPECT_EQ(after.keyValue, before.keyValue);
    }

    // No pool, no archive, bytes that are no archive.
    SharedPtr<ApplyBackUpWorkItem> item = MakeShared<ApplyBackUpWorkItem>();
    const SharedPtr<ThreadPool> noPool;
    EXPECT_EQ(Start(*item, BackUpSpec().Make(), true, &noPool), 2);
    EXPECT_EQ(item->Start(GetSupervisorShared(), pool, SessionToken(), true, kMargin, SharedPtr<ZipArchive>()), 8);
    const SharedPtr<ZipArchive> garbage = packagestest::OpenZip(storagetest::Bytes("no archive at all"));
    EXPECT_EQ(item->Start(GetSupervisorShared(), pool, SessionToken(), true, kMargin, garbage), 8);
    EXPECT_EQ(item->ReadState(), BState::NotStarted);
}

// An environment the store cannot read refuses the package with 2.
TEST_F(ApplyBackUp, AnUnreadableEnvironmentRefusesTheStart) {
    {
        SharedPtr<EnvironmentUpdate> update = Store().ModifyEnvironment();
        ASSERT_TRUE(update);
        BytesBuffer broken;
        ASSERT_TRUE(broken.WriteFieldBegin<VivedOzuzoveDezezazudNs::TType::I32>(VivedOzuzoveDezezazudNs::FieldHeader{0, 1}));
        const MDB_val data{static_cast<size_t>(broken.Count()), broken.UnderlyingBuffer()};
        ASSERT_TRUE(LMDBUtils::WriteDataToDB(update->Transaction(), update->EnvironmentDatabase(), "spot", data));
        ASSERT_TRUE(update->Commit(nullptr));
    }
    const Dumps before = DumpAll();
    SharedPtr<ApplyBackUpWorkItem> item = MakeShared<ApplyBackUpWorkItem>();
    EXPECT_EQ(Start(*item, Package({kFree}).Make(), true), 2);
    const Dumps after = DumpAll();
    EXPECT_EQ(after.jobs, before.jobs);
    EXPECT_EQ(after.keyValue, before.keyValue);
}

// The banks are restored in document order, each committed on its own; the
// result is the environment's start-up bank, which the package need not
// restore.
TEST_F(ApplyBackUp, ForceRulesAndTheOrderOfBanks) {
    struct Case {
        const char* what;
        std::vector<uint64_t> slots;
        bool force;
        BState::scope final;
        // The names the slots kHeld, kFree and kOtherFree hold afterwards.
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"with force the held bank is replaced", {kHeld, kFree}, true, BState::Completed,
         {"restored3", "restored5", ""}},
        {"without force, free banks", {kOtherFree, kFree}, false, BState::Completed,
         {"prior", "restored5", "restored6"}},
        {"without force, a free bank twice: the second finds it holding a job", {kFree, kFree}, false,
         BState::Failed, {"prior", "restored5", ""}},
        {"with force, a bank twice: both are applied in order", {kFree, kFree}, true, BState::Completed,
         {"prior", "second", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetBanks();
        BackUpSpec spec = Package(c.slots);
        if (c.slots.size() == 2 && c.slots[0] == c.slots[1]) {
            spec.jobs[1] = spec.jobs[0];
            spec.jobs[1].name = "second";
        }
        SharedPtr<ApplyBackUpWorkItem> item = MakeShared<ApplyBackUpWorkItem>();
        ASSERT_EQ(Start(*item, spec.Make(), c.force), 0);
        EXPECT_EQ(Final(*item), c.final);
        EXPECT_EQ((std::vector<std::string>{BankName(kHeld), BankName(kFree), BankName(kOtherFree)}), c.names);
        // The environment and the key/value store are restored whatever
        // became of the banks.
        EXPECT_NE(EnvironmentXml().find("startupbank=\"4\""), std::string::npos);
        EXPECT_EQ(Values(), (std::map<std::string, std::string>{{"new", "fresh"}, {"bin", std::string("\0\1\2", 3)}}));
        if (c.final == BState::Completed) {
            EXPECT_EQ(item->ReadResult(), 4u);
        } else {
            ASSERT_TRUE(PutValues({{"old", "value"}, {"kept", "as it was"}}));
            ASSERT_EQ(Store().RestoreDefault(JobStorage::EnvironmentStore, nullptr), JobStorage::EnvironmentStore);
        }
    }
}

// A part that fails leaves its own store unchanged; the parts before it stay
// committed and the parts after it are still restored.
TEST_F(ApplyBackUp, AFailedPartKeepsThePartsBeforeItAndTheRestGoesOn) {
    struct Case {
        const char* what;
        std::function<void(BackUpSpec&)> spec;
        std::function<void(Entries&)> entries;
        bool holdEnvironment, holdKeyValue;
        BState::scope final;
        bool environmentRestored, keyValueChanged;
    };
    const auto none = [](auto&) {};
    const std::vector<Case> cases = {
        // The environment fails; the key/value store is restored all the same.
        {"an unreadable environment element",
         [](BackUpSpec& p) { p.environment = "<environmentdata startupbank=\"four\"/>"; }, none, false, false,
         BState::Failed, false, true},
        {"an environment modification held elsewhere", none, none, true, false, BState::Failed, false, true},
        {"the key \"KV\"", [](BackUpSpec& p) { p.values.emplace_back("KV", "x"); }, none, false, false,
         BState::Failed, true, false},
        {"the key \"softwareversion\"", [](BackUpSpec& p) { p.values.emplace_back("softwareversion", "x"); },
         none, false, false, BState::Failed, true, false},
        {"an empty key", [](BackUpSpec& p) { p.values.emplace_back("", "x"); }, none, false, false,
         BState::Failed, true, false},
        {"a key element without key", none,
         [](Entries& e) {
             std::string& manifest = e.back().second;
             const size_t at = manifest.find("<keyvaluedata key=\"bin\"/>");
             manifest.replace(at, std::string("<keyvaluedata key=\"bin\"/>").size(), "<keyvaluedata/>");
         },
         false, false, BState::Failed, true, false},
        {"a value entry missing", none,
         [](Entries& e) {
             for (size_t k = 0; k < e.size(); ++k) {
                 if (e[k].first == "bin.buf") e.erase(e.begin() + static_cast<long>(k));
             }
         },
         false, false, BState::Failed, true, false},
        {"a key/value modification held elsewhere", none, none, false, true, BState::Failed, true, false},
        // Kept as designed: a package without keys empties the store.
        {"no key elements", [](BackUpSpec& p) { p.values.clear(); }, none, false, false, BState::Completed, true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetBanks();
        BackUpSpec spec = Package({kFree});
        c.spec(spec);
        Entries entries = spec.Make();
        c.entries(entries);
        const Dumps before = DumpAll();
        SharedPtr<EnvironmentUpdate> environmentHeld;
        SharedPtr<KeyValueUpdate> keyValueHeld;
        if (c.holdEnvironment) {
            ASSERT_TRUE(environmentHeld = Store().ModifyEnvironment());
        }
        if (c.holdKeyValue) {
            ASSERT_TRUE(keyValueHeld = Store().ModifyKeyValue());
        }
        SharedPtr<ApplyBackUpWorkItem> item = MakeShared<ApplyBackUpWorkItem>();
        ASSERT_EQ(Start(*item, entries, true), 0);
        EXPECT_EQ(Final(*item), c.final);
        environmentHeld.Reset();
        keyValueHeld.Reset();
        EXPECT_EQ(BankName(kFree), "restored5") << "the bank is restored first";
        EXPECT_EQ(BankName(kHeld), "prior");
        EXPECT_EQ(DumpEnvironment() != before.environment, c.environmentRestored);
        if (c.environmentRestored) {
            EXPECT_NE(EnvironmentXml().find("startupbank=\"4\""), std::string::npos);
        }
        EXPECT_EQ(DumpKeyValue() != before.keyValue, c.keyValueChanged);
        if (c.keyValueChanged) {
            EXPECT_EQ(Values().size(), spec.values.size()) << "the package's keys";
        }
        // Put the environment and the key/value store back for the next case.
        if (DumpEnvironment() != before.environment) {
            ASSERT_EQ(Store().RestoreDefault(JobStorage::EnvironmentStore, nullptr), JobStorage::EnvironmentStore);
        }
        if (DumpKeyValue() != before.keyValue) {
            ASSERT_TRUE(PutValues({{"old", "value"}, {"kept", "as it was"}}));
        }
    }
}

// Banks that cannot be restored (samples that are not in the package, a
// job with one label, which no training takes) keep what they held and are
// named in the log; every other bank, the environment and the key/value
// store are still restored, and the restore answers failure.
TEST_F(ApplyBackUp, ABankThatCannotBeRestoredIsNamedAndEveryOtherPartIsRestored) {
    BackUpSpec spec = Package({kFree, kHeld, kOtherFree});
    spec.jobs[1].labels.assign(spec.jobs[1].labels.size(), 0);
    Entries entries = spec.Make();
    for (auto& entry : entries) {
        if (entry.first.rfind(std::to_string(kFree) + "_", 0) == 0) entry.first[0] = '8';
    }
    SharedPtr<ApplyBackUpWorkItem> item = MakeShared<ApplyBackUpWorkItem>();
    testing::internal::CaptureStdout();
    const int32_t started = Start(*item, entries, true);
    const BState::scope final = started == 0 ? Final(*item) : BState::NotStarted;
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(started, 0) << log;
    EXPECT_EQ(final, BState::Failed) << log;
    EXPECT_EQ(BankName(kFree), "") << "its samples are not in the package";
    EXPECT_EQ(BankName(kHeld), "prior") << "one label: no training takes it";
    EXPECT_EQ(BankName(kOtherFree), "restored6");
    EXPECT_NE(EnvironmentXml().find("startupbank=\"4\""), std::string::npos);
    EXPECT_EQ(Values().size(), spec.values.size());
    EXPECT_NE(log.find("bank 5 is not restored"), std::string::npos) << log;
    EXPECT_NE(log.find("bank 3 is not restored"), std::string::npos) << log;
    EXPECT_NE(log.find("without bank(s) 5, 3;"), std::string::npos) << log;
    EXPECT_FALSE(Store().RestoreInterrupted()) << "the restore ended";
}

// Another token takes the store after the start: the environment's commit
// is refused, the step fails and neither store changes.
TEST_F(ApplyBackUp, ARefusedCommitFailsItsPart) {
    const Dumps before = DumpAll();
    const SharedPtr<OwnerToken> other = MakeShared<OwnerToken>();
    SharedPtr<ApplyBackUpWorkItem> item = MakeShared<ApplyBackUpWorkItem>();
    {
        PoolGate gate(pool);
        ASSERT_TRUE(gate.queued && gate.Running());
        const SharedPtr<ZipArchive> archive = packagestest::OpenZip(packagestest::ZipBytes(BackUpSpec().Make()));
        const SharedPtr<OwnerToken> session = MakeShared<OwnerToken>();
        ASSERT_EQ(item->Start(GetSupervisorShared(), pool, session, true, kMargin, archive), 0);
        ASSERT_TRUE(other->TryOwn(SharedPtr<IOwningInitiziator>(storage->storage)));
    }
    EXPECT_EQ(Final(*item), BState::Failed);
    other->ReleaseAll();
    const Dumps after = DumpAll();
    EXPECT_EQ(after.environment, before.environment);
    EXPECT_EQ(after.keyValue, before.keyValue);
}

TEST_F(ApplyBackUp, CancelBeforeTheStartOrWhileTheFirstBankIsQueued) {
    SharedPtr<ApplyBackUpWorkItem> never = MakeShared<ApplyBackUpWorkItem>();
    EXPECT_EQ(never->Cancel(), PromiseCancelResult::Cancelled);
    EXPECT_EQ(never->ReadState(), BState::Cancelled);
    EXPECT_EQ(Start(*never, Package({kFree}).Make(), true), 2);

    const Dumps before = DumpAll();
    SharedPtr<ApplyBackUpWorkItem> item = MakeShared<ApplyBackUpWorkItem>();
    {
        PoolGate gate(pool);
        ASSERT_TRUE(gate.queued && gate.Running());
        ASSERT_EQ(Start(*item, Package({kFree}).Make(), true), 0);
        EXPECT_EQ(item->ReadState(), BState::Running);
        EXPECT_EQ(item->Cancel(), PromiseCancelResult::Cancelled);
        EXPECT_EQ(item->ReadState(), BState::Cancelled);
    }
    runtimetest::Work plain;
    auto after = MakeShared<ConcreteThreadPoolWorkItem>(&plain.function);
    ASSERT_TRUE(pool->TryEnqueue(after));
    ASSERT_EQ(after->Wait(runtimetest::kGenerousUs), PromiseWaitResult::Resolved);
    const Dumps now = DumpAll();
    EXPECT_EQ(now.jobs, before.jobs);
    EXPECT_EQ(now.environment, before.environment);
    EXPECT_EQ(now.keyValue, before.keyValue);
}

// A call made on a thread of its own, which is joined when it goes.
class CallOnAThread {
public:
    explicit CallOnAThread(std::function<void()> call)
        : thread_([this, call = std::move(call)] {
              task_ = runtimetest::OwnTask();
              call();
              done_ = true;
          }) {}
    ~CallOnAThread() { thread_.join(); }
    // Whether the call blocks rather than returns.
    bool Blocks() {
        return runtimetest::Eventually([this] { return done_.load() || runtimetest::StaysSleeping(task_.load()); }) &&
               !done_.load();
    }

private:
    std::atomic<pid_t> task_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The job store's lock holds the bank's fill: the cancellation comes while
// the bank's application runs, which then ends without committing, and the
// restore ends Cancelled with nothing after it touched.
TEST_F(ApplyBackUp, CancelDuringABanksApplicationEndsCancelled) {
    const Dumps before = DumpAll();
    SharedPtr<ApplyBackUpWorkItem> item = MakeShared<ApplyBackUpWorkItem>();
    Store().Lock();
    ASSERT_EQ(Start(*item, Package({kFree, kOtherFree}).Make(), true), 0);
    ASSERT_TRUE(runtimetest::Eventually([this] { return pool->GetQueuedCount(0) == 0; }));
    SharedPtr<ApplyJobWorkItem> job = item->ReadCurrentApplyJob();
    ASSERT_TRUE(job);
    // The fill holds the bank application's lock while it waits for the
    // store, and a reader of the application's state blocks then. The pool
    // has taken the fill from its queue, but its worker may not have reached
    // the lock yet: a reader that comes before reads at once, and another
    // looks again.
    std::unique_ptr<CallOnAThread> reader;
    const bool filling = runtimetest::Eventually([&reader, &job] {
        reader.reset();
        reader = std::make_unique<CallOnAThread>([&job] { (void)job->ReadState(); });
        return reader->Blocks();
    });
    // The store is let go only once the cancellation waits for the bank's
    // application too: the application then sees it before it can commit.
    bool waiting = false;
    {
        CallOnAThread canceller([&item] { (void)item->Cancel(); });
        waiting = filling && canceller.Blocks();
        Store().Unlock();
    }
    reader.reset();
    ASSERT_TRUE(filling);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(Final(*item), BState::Cancelled);
    EXPECT_EQ(BankName(kFree), "");
    EXPECT_EQ(BankName(kOtherFree), "");
    EXPECT_EQ(DumpEnvironment(), before.environment);
    EXPECT_EQ(DumpKeyValue(), before.keyValue);
}

// Held in the key/value step after the store was emptied: the cancellation
// is not honoured, the step commits and the restore completes.
TEST_F(ApplyBackUp, CancelDuringTheKeyValueStepIsIgnored) {
    HoldAtClear held;
    SharedPtr<ApplyBackUpWorkItem> item = MakeShared<ApplyBackUpWorkItem>();
    item->keyValueClearedDelegate.Subscribe(held.clearedDelegate);
    ASSERT_EQ(Start(*item, Package({kFree}).Make(), true), 0);
    ASSERT_EQ(held.reached.Wait(kTrainingUs), PromiseWaitResult::Resolved);
    // The restore is marked beside the stores while it runs (a program
    // killed now finds the mark at its next start), and no longer once it ends.
    const std::string mark = root + "AppData/RestoreInProgress";
    EXPECT_EQ(access(mark.c_str(), F_OK), 0);
    EXPECT_EQ(item->Cancel(), PromiseCancelResult::Requested);
    EXPECT_EQ(item->ReadState(), BState::Running);
    (void)held.release.MarkResolved(1);
    EXPECT_EQ(Final(*item), BState::Completed);
    EXPECT_NE(access(mark.c_str(), F_OK), 0);
    EXPECT_EQ(item->ReadResult(), 4u);
    EXPECT_EQ(Values(), (std::map<std::string, std::string>{{"new", "fresh"}, {"bin", std::string("\0\1\2", 3)}}));
    EXPECT_EQ(BankName(kFree), "restored5");
}

}  // namespace back_up_apply_test
