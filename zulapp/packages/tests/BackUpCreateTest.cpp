// Back-up packages as the simulated camera creates them, read back with
// Info-ZIP's unzip and xmllint: the samples by bank, the values, the
// manifest last; empty stores; the cancellation at each step; stores that
// cannot give a record back.
#include <gtest/gtest.h>

#include <lmdb.h>

#include <malloc.h>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "BackUpTestSupport.hpp"
#include "EnvironmentRecords.hpp"
#include "LMDBUtils.hpp"

namespace back_up_create_test {

using namespace backuptest;

// xmllint's answer to an XPath expression over a file, without the line end.
static std::string XPath(const std::string& file, const std::string& xpath) {
    std::string answer = storagetest::Shell("xmllint --xpath '" + xpath + "' '" + file + "' 2>/dev/null");
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
}

// The entry names in the archive's order, as unzip -Z1 lists them.
static std::vector<std::string> ListedNames(const std::string& path) {
    std::vector<std::string> names;
    const std::string listing = storagetest::Shell("unzip -Z1 '" + path + "'");
    size_t start = 0;
    for (size_t end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1) {
        names.push_back(listing.substr(start, end - start));
    }
    return names;
}

// Holds a creation after a chosen sample or value: reports arriving there
// and waits for the test to let it go on, or for the step's cancellation.
class Hold {
public:
    Hold(CreateBackUpWorkItem& item, uint64_t bank, uint64_t sample, std::string key)
        : holdBank(bank), holdSample(sample), holdKey(std::move(key)), reached(true), release(true) {
        item.samplePackedDelegate.Subscribe(sampleDelegate);
        item.valuePackedDelegate.Subscribe(valueDelegate);
    }

    uint64_t holdBank;
    uint64_t holdSample;
    std::string holdKey;
    PromiseSource<int> reached;
    PromiseSource<int> release;
    std::atomic<int> samples{0};
    std::atomic<int> values{0};

private:
    void Wait() {
        (void)reached.MarkResolved(1);
        (void)release.Wait(runtimetest::kGenerousUs);
    }
    void OnSample(uint64_t bank, uint64_t sample) {
        samples.fetch_add(1);
        if (bank == holdBank && sample == holdSample) Wait();
    }
    void OnValue(const std::string& key) {
        values.fetch_add(1);
        if (key == holdKey) Wait();
    }

public:
    ZIDUD_INSTANCE_DELEGATE(Hold, 2, sampleDelegate, OnSample, uint64_t, uint64_t);
    ZIDUD_INSTANCE_DELEGATE(Hold, 1, valueDelegate, OnValue, const std::string&);
};

class CreateBackUp : public BackUpCamera {
protected:
    // Starts item and waits for its final state.
    BState::scope Create(CreateBackUpWorkItem& item) {
        EXPECT_TRUE(item.Start(GetSupervisorShared(), pool, kMargin));
        EXPECT_EQ(item.Wait(runtimetest::kGenerousUs), PromiseWaitResult::Resolved);
        return item.ReadState().state;
    }

    // The archive has no manifest (an incomplete one is never handed out
    // as a package).
    static bool HasManifest(const SharedPtr<ZipArchive>& archive) {
        if (!archive) return false;
        const auto entries = archive->GetEntryEnumerator();
        while (entries && entries->MoveNext()) {
            if (entries->Current()->name->ToString() == "package.manifest") return true;
        }
        return false;
    }

    // Replaces a stored sample's record with bytes no reader takes.
    bool DamageSample(uint64_t slot, uint64_t id) {
        MDB_txn* txn = nullptr;
        MDB_dbi dbi;
        const std::string name = BankAccessorBase::DatabaseName(slot, ".IMAGES");
        MDB_val key{sizeof id, &id};
        MDB_val value{3, const_cast<char*>("bad")};
        if (mdb_txn_begin(Store().JobsEnvironment(), nullptr, 0, &txn) != MDB_SUCCESS) return false;
        if (mdb_dbi_open(txn, name.c_str(), MDB_INTEGERKEY, &dbi) != MDB_SUCCESS ||
            mdb_put(txn, dbi, &key, &value, 0) != MDB_SUCCESS) {
            mdb_txn_abort(txn);
            return false;
        }
        return mdb_txn_commit(txn) == MDB_SUCCESS;
    }

    // Stores an "illuminatormode" value record that does not decode (a field
    // header without its value) and commits it.
    bool DamageIlluminatorMode() {
        SharedPtr<EnvironmentUpdate> update = Store().ModifyEnvironment();
        BytesBuffer broken;
        if (!update ||
            !broken.WriteFieldBegin<VivedOzuzoveDezezazudNs::TType::I32>(VivedOzuzoveDezezazudNs::FieldHeader{0, 1})) {
            return false;
        }
        const MDB_val data{static_cast<size_t>(broken.Count()), broken.UnderlyingBuffer()};
        return LMDBUtils::WriteDataToDB(update->Transaction(), update->EnvironmentDatabase(), "illuminatormode",
                                        data) &&
               update->Commit(nullptr);
    }
};

TEST_F(CreateBackUp, PackageHoldsTheSamplesByBankThenTheValuesThenTheManifest) {
    // Banks 1 and 4 with samples, bank 6 with a job and no samples.
    ASSERT_TRUE(StoreBank(1, {4, 9}, "screws"));
    ASSERT_TRUE(StoreBank(4, {9}, "nuts"));
    ASSERT_TRUE(StoreBank(6, {}, "empty"));
    ASSERT_TRUE(PutValues({{"alpha", "one"}, {"beta key", std::string("t\0o", 3)}, {"gamma", "old"}}));
    ASSERT_TRUE(PutValues({{"gamma", "three"}}));
    ASSERT_TRUE(SetEnvironment());
    const std::string environment = EnvironmentXml();

    SharedPtr<CreateBackUpWorkItem> item = MakeShared<CreateBackUpWorkItem>();
    ASSERT_EQ(Create(*item), BState::Completed);
    EXPECT_EQ(item->ReadState().banks, (std::vector<uint64_t>{1, 4, 6}));
    const std::string path = Save(item->ReadResult(), "backup.zip");

    // Samples numbered per bank, keys unchanged, the manifest last.
    EXPECT_EQ(ListedNames(path), (std::vector<std::string>{"1_0.raw", "1_1.raw", "4_0.raw", "alpha.buf",
                                                           "beta key.buf", "gamma.buf", "package.manifest"}));
    EXPECT_NE(storagetest::Shell("unzip -tq '" + path + "'").find("No errors"), std::string::npos);
    EXPECT_EQ(storagetest::Shell("unzip -p '" + path + "' 'beta key.buf' | od -An -c | tr -s ' '"), " t \\0 o\n");
    EXPECT_EQ(storagetest::Shell("unzip -p '" + path + "' gamma.buf"), "three");
    const auto window = DirectWindow();
    const std::string sample = storagetest::Shell("unzip -p '" + path + "' 1_1.raw | od -An -tu1 -N4 -j" +
                                                  std::to_string(window.image.column + 2) + " | tr -s ' '");
    std::string expected;
    for (uint64_t c = 2; c < 6; ++c) expected += " " + std::to_string(Pixel(1, 1, 1, c));
    EXPECT_EQ(sample, expected + "\n") << "row 1 of the second sample, unpadded";
    EXPECT_EQ(storagetest::Shell("unzip -p '" + path + "' 4_0.raw | wc -c"),
              std::to_string(window.image.row * window.image.column) + "\n");

    const std::string manifest = root + "package.manifest";
    ASSERT_EQ(system(("unzip -p '" + path + "' package.manifest > '" + manifest + "'").c_str()), 0);
    EXPECT_EQ(storagetest::Shell("head -c 5 '" + manifest + "'"), "<?xml");
    const std::vector<std::pair<std::string, std::string>> checks = {
        {"name(/*)", "Configuration"},
        {"name(/Configuration/*[1])", "schemaversion"},
        {"string(/Configuration/schemaversion)", "2.0.0"},
        {"name(/Configuration/*[2])", "modelName"},
        {"string(/Configuration/modelName)", "Zul Zul 628"},
        {"count(/Configuration/jobdata)", "3"},
        {"name(/Configuration/*[3])", "jobdata"},
        {"string(/Configuration/jobdata[1]/@bank)", "1"},
        {"string(/Configuration/jobdata[1]/@name)", "screws"},
        {"string(/Configuration/jobdata[2]/@bank)", "4"},
        {"string(/Configuration/jobdata[3]/@bank)", "6"},
        {"count(/Configuration/jobdata/schemaversion | /Configuration/jobdata/modelName)", "0"},
        {"string(/Configuration/jobdata[1]/apriori/@anchor_row)", std::to_string(kAnchor.row - kMargin.row)},
        {"string(/Configuration/jobdata[1]/apriori/@anchor_col)", std::to_string(kAnchor.column - kMargin.column)},
        {"count(/Configuration/jobdata[1]/images/tag)", "2"},
        {"string(/Configuration/jobdata[1]/images/tag[2]/@label)", "9"},
        {"count(/Configuration/jobdata[3]/images/tag)", "0"},
        {"count(/Configuration/jobdata[3]/images)", "1"},
        {"name(/Configuration/*[6])", "environmentdata"},
        {"count(/Configuration/environmentdata)", "1"},
        {"count(/Configuration/environmentdata/schemaversion)", "0"},
        {"string(/Configuration/environmentdata/@startupbank)", "4"},
        {"string(/Configuration/environmentdata/@illuminatormode)", "1"},
        {"string(/Configuration/environmentdata/@vorpadlock)", "True"},
        {"count(/Configuration/keyvaluedata)", "3"},
        {"string(/Configuration/keyvaluedata[2]/@key)", "beta key"},
        {"count(/Configuration/keyvaluedata[2]/node())", "0"},
        {"count(/Configuration/*)", "9"},
    };
    for (const auto& [xpath, value] : checks) {
        EXPECT_EQ(XPath(manifest, xpath), value) << xpath;
    }
    // The environment element holds the environment document's nodes but
    // its schema version.
    const std::string document = root + "environment.xml";
    {
        std::ofstream out(document);
        out << environment;
    }
    EXPECT_EQ(XPath(manifest, "count(/Configuration/environmentdata/@* | /Configuration/environmentdata/*)"),
              XPath(document, "string(count(/environment/@* | /environment/*) - 1)"));
    EXPECT_EQ(XPath(manifest, "count(/Configuration/environmentdata/labelinstance)"),
              XPath(document, "count(/environment/labelinstance)"));
    EXPECT_NE(XPath(document, "count(/environment/labelinstance)"), "0");
}

// The anonymous memory this process holds (RssAnon of /proc/self/status):
// the heap and other private pages, not the stores' maps, whose file pages
// the kernel drops by itself.
static uint64_t AnonymousBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("RssAnon:", 0) == 0) {
            return std::stoull(line.substr(8)) * 1024;
        }
    }
    return 0;
}

// A creation holds the archive it made and no copy of the samples it read
// beside it.
TEST_F(CreateBackUp, ACreationHoldsItsArchiveAndNoCopyOfTheSamplesBesideIt) {
    const std::vector<int32_t> labels(40, 4);
    ASSERT_TRUE(StoreBank(1, labels, "screws"));
    ASSERT_TRUE(StoreBank(2, labels, "nuts"));
    const auto window = DirectWindow();
    const uint64_t samples = 2 * labels.size() * window.image.row * window.image.column;
    // glibc's allocator keeps freed memory of up to twice the largest block
    // it lately gave back to the system, and it raises that bound as it
    // goes: fixed here, so that what stays resident is what is held.
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // A first creation warms the pool's threads and their heaps up.
    {
        SharedPtr<CreateBackUpWorkItem> first = MakeShared<CreateBackUpWorkItem>();
        ASSERT_EQ(Create(*first), BState::Completed);
    }
    SharedPtr<CreateBackUpWorkItem> item = MakeShared<CreateBackUpWorkItem>();
    BackUpPackage::GiveBackFreedMemory();
    const uint64_t before = AnonymousBytes();
    ASSERT_EQ(Create(*item), BState::Completed);
    // What is still held, not what the heap keeps of what was freed.
    BackUpPackage::GiveBackFreedMemory();
    const uint64_t after = AnonymousBytes();
    const SharedPtr<BytesBuffer> archive = item->ReadResult()->GetBuffer();
    ASSERT_TRUE(archive);
    const uint64_t archived = static_cast<uint64_t>(archive->GetLength());
    EXPECT_LT(after, before + archived + samples / 8)
        << samples << " bytes of samples read, " << archived << " archived, " << before << " before";
}

TEST_F(CreateBackUp, EmptyStoresGiveTheEnvironmentAndTheManifestOnly) {
    SharedPtr<CreateBackUpWorkItem> item = MakeShared<CreateBackUpWorkItem>();
    ASSERT_EQ(Create(*item), BState::Completed);
    EXPECT_TRUE(item->ReadState().banks.empty());
    const std::string path = Save(item->ReadResult(), "empty.zip");
    EXPECT_EQ(ListedNames(path), std::vector<std::string>{"package.manifest"});
    const std::string manifest = root + "package.manifest";
    ASSERT_EQ(system(("unzip -p '" + path + "' package.manifest > '" + manifest + "'").c_str()), 0);
    EXPECT_EQ(XPath(manifest, "count(/Configuration/jobdata | /Configuration/keyvaluedata)"), "0");
    EXPECT_EQ(XPath(manifest, "count(/Configuration/environmentdata)"), "1");
}

TEST_F(CreateBackUp, StartIsRefusedWithoutPoolOrPartsByAStoppedPoolAndOnce) {
    SharedPtr<CreateBackUpWorkItem> item = MakeShared<CreateBackUpWorkItem>();
    EXPECT_FALSE(item->Start(GetSupervisorShared(), SharedPtr<ThreadPool>(), kMargin));
    EXPECT_FALSE(item->Start(SharedPtr<Supervisor>(), pool, kMargin));
    const SharedPtr<ThreadPool> stopped = runtimetest::MakeStartedPool(1, "Stopped");
    ASSERT_TRUE(stopped && stopped->Stop());
    EXPECT_FALSE(item->Start(GetSupervisorShared(), stopped, kMargin)) << "a pool that refuses the step";
    EXPECT_EQ(item->ReadState().state, BState::NotStarted);
    EXPECT_FALSE(item->ReadResult());
    ASSERT_EQ(Create(*item), BState::Completed);
    EXPECT_FALSE(item->Start(GetSupervisorShared(), pool, kMargin)) << "a work item creates once";
}

TEST_F(CreateBackUp, CancelBeforeTheStartOrWhileQueuedEndsAtOnce) {
    SharedPtr<CreateBackUpWorkItem> never = MakeShared<CreateBackUpWorkItem>();
    EXPECT_EQ(never->Cancel(), PromiseCancelResult::Cancelled);
    EXPECT_EQ(never->ReadState().state, BState::Cancelled);
    EXPECT_FALSE(never->Start(GetSupervisorShared(), pool, kMargin));

    ASSERT_TRUE(StoreBank(1, {4, 9}, "screws"));
    SharedPtr<CreateBackUpWorkItem> queued = MakeShared<CreateBackUpWorkItem>();
    Hold held(*queued, 99, 99, "");
    {
        PoolGate gate(pool);
        ASSERT_TRUE(gate.queued && gate.Running());
        ASSERT_TRUE(queued->Start(GetSupervisorShared(), pool, kMargin));
        EXPECT_EQ(queued->ReadState().state, BState::Running);
        EXPECT_EQ(queued->Cancel(), PromiseCancelResult::Cancelled);
        EXPECT_EQ(queued->ReadState().state, BState::Cancelled);
    }
    // A later item runs: the withdrawn step never did.
    runtimetest::Work plain;
    auto after = MakeShared<ConcreteThreadPoolWorkItem>(&plain.function);
    ASSERT_TRUE(pool->TryEnqueue(after));
    ASSERT_EQ(after->Wait(runtimetest::kGenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(held.samples.load(), 0);
    EXPECT_FALSE(HasManifest(queued->ReadResult()));
}

// A cancellation while a job step writes its samples stops it before the
// next sample: Cancelled, no manifest. While the key/value step runs it is
// the step's to decide: held at the last key the step completes and the
// manifest is added; held before another key, the step stops and fails.
TEST_F(CreateBackUp, CancelWhileAStepRuns) {
    struct Case {
        const char* what;
        uint64_t bank, sample;
        const char* key;
        BState::scope final;
        bool manifest;
    };
    const Case cases[] = {
        {"in bank 1's job step", 1, 0, "", BState::Cancelled, false},
        {"in the key/value step, at the last key", 99, 99, "b", BState::Completed, true},
        {"in the key/value step, before the last key", 99, 99, "a", BState::Failed, false},
    };
    ASSERT_TRUE(StoreBank(1, {4, 9, 4}, "screws"));
    ASSERT_TRUE(StoreBank(2, {9}, "nuts"));
    ASSERT_TRUE(PutValues({{"a", "1"}, {"b", "2"}}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedPtr<CreateBackUpWorkItem> item = MakeShared<CreateBackUpWorkItem>();
        Hold held(*item, c.bank, c.sample, c.key);
        ASSERT_TRUE(item->Start(GetSupervisorShared(), pool, kMargin));
        ASSERT_EQ(held.reached.Wait(runtimetest::kGenerousUs), PromiseWaitResult::Resolved);
        EXPECT_EQ(item->Cancel(), PromiseCancelResult::Requested);
        EXPECT_EQ(item->ReadState().state, BState::CancellationPending);
        (void)held.release.MarkResolved(1);
        ASSERT_EQ(item->Wait(runtimetest::kGenerousUs), PromiseWaitResult::Resolved);
        EXPECT_EQ(item->ReadState().state, c.final);
        EXPECT_EQ(HasManifest(item->ReadResult()), c.manifest);
        if (c.bank == 1) {
            EXPECT_EQ(held.samples.load(), 1) << "no sample after the one in hand";
            EXPECT_EQ(held.values.load(), 0);
        }
    }
}

// The key/value step held after its first value while the store changes
// under it: a commit renews the shared view (the listed keys are packed
// with the values the store holds), a stop closes the store (the step
// fails on the next value, having read nothing of the closed store).
TEST_F(CreateBackUp, TheValuesStepOutlivesACommitOrAStopOfTheStore) {
    struct Case {
        const char* what;
        bool stop;
        BState::scope final;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"a commit", false, BState::Completed, {"a.buf", "b.buf", "c.buf", "package.manifest"}},
        {"a stop", true, BState::Failed, {"a.buf"}},
    };
    ASSERT_TRUE(PutValues({{"a", "1"}, {"b", std::string(1 << 20, 'b')}, {"c", "3"}}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedPtr<CreateBackUpWorkItem> item = MakeShared<CreateBackUpWorkItem>();
        Hold held(*item, 99, 99, "a");
        ASSERT_TRUE(item->Start(GetSupervisorShared(), pool, kMargin));
        ASSERT_EQ(held.reached.Wait(runtimetest::kGenerousUs), PromiseWaitResult::Resolved);
        if (c.stop) {
            ASSERT_TRUE(Store().Stop());
        } else {
            ASSERT_TRUE(PutValues({{"d", "4"}}));
        }
        (void)held.release.MarkResolved(1);
        ASSERT_EQ(item->Wait(runtimetest::kGenerousUs), PromiseWaitResult::Resolved);
        EXPECT_EQ(item->ReadState().state, c.final);
        const SharedPtr<ZipArchive> archive = item->ReadResult();
        ASSERT_TRUE(archive);
        std::vector<std::string> names;
        const auto entries = archive->GetEntryEnumerator();
        while (entries && entries->MoveNext()) {
            names.push_back(entries->Current()->name->ToString());
        }
        EXPECT_EQ(names, c.names);
        if (!c.stop) {
            const std::string path = Save(archive, "renewed.zip");
            EXPECT_EQ(storagetest::Shell("unzip -p '" + path + "' b.buf | wc -c"), std::to_string(1 << 20) + "\n");
        }
    }
    ASSERT_TRUE(Store().Start());
}

// A record the store cannot give back fails the step and the creation;
// the process goes on and no manifest is written.
TEST_F(CreateBackUp, RecordsTheStoreCannotGiveBackFailTheCreation) {
    ASSERT_TRUE(StoreBank(1, {4, 9, 4}, "screws"));
    std::vector<uint64_t> ids;
    {
        SharedPtr<Bank> bank;
        ASSERT_TRUE(Store().Load(1, bank) && bank);
        const SampleIterator end = bank->EndSamples();
        for (SampleIterator it = bank->BeginSamples(); *it != *end; ++*it) ids.push_back((**it).Id());
    }
    ASSERT_EQ(ids.size(), 3u);
    ASSERT_TRUE(DamageSample(1, ids[1]));
    SharedPtr<CreateBackUpWorkItem> item = MakeShared<CreateBackUpWorkItem>();
    EXPECT_EQ(Create(*item), BState::Failed);
    EXPECT_FALSE(HasManifest(item->ReadResult()));

    ASSERT_TRUE(Store().DeleteBank(1, nullptr));
    ASSERT_TRUE(DamageIlluminatorMode());
    SharedPtr<CreateBackUpWorkItem> again = MakeShared<CreateBackUpWorkItem>();
    EXPECT_EQ(Create(*again), BState::Failed) << "a damaged value record of the environment";
    EXPECT_FALSE(HasManifest(again->ReadResult()));
}

TEST_F(CreateBackUp, DroppedWhileAStepRunsWaitsForTheStep) {
    ASSERT_TRUE(StoreBank(1, {4, 9, 4}, "screws"));
    SharedPtr<CreateBackUpWorkItem> item = MakeShared<CreateBackUpWorkItem>();
    Hold held(*item, 1, 0, "");
    ASSERT_TRUE(item->Start(GetSupervisorShared(), pool, kMargin));
    ASSERT_EQ(held.reached.Wait(runtimetest::kGenerousUs), PromiseWaitResult::Resolved);
    // The step is held where the destructor finds it running: the
    // destructor cancels it and waits for its end, which comes once the
    // hold lets go. The hold lets go only once the dropping thread waits,
    // so that the step meets the cancellation after the sample it holds.
    const pid_t dropping = runtimetest::OwnTask();
    std::thread releaser([&held, dropping] {
        (void)runtimetest::Eventually([dropping] { return runtimetest::StaysSleeping(dropping); });
        (void)held.release.MarkResolved(1);
    });
    item.Reset();
    releaser.join();
    EXPECT_LE(held.samples.load(), 2);
}

}  // namespace back_up_create_test
