// Applying job packages to a bank of the simulated camera: the refusals of
// the start and the failures of the fill leave the destination bank's
// databases as mdb_dump shows them; a package made by Python's zipfile
// fills, trains and commits; cancellation during the fill and the training
// commits nothing; the fill holds the jobs store's one writer until the
// work item is final.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ApplyJobWorkItem.hpp"
#include "FilesPaths.hpp"
#include "JobPackageTestSupport.hpp"
#include "PackagesTestSupport.h"
#include "PoolGate.hpp"
#include "ThreadPoolTestSupport.h"
#include "TrainingTestSupport.hpp"
#include "ZIDUD.FileUtilities.hpp"

namespace apply_job_work_item_test {

using namespace ORK710_NS;
using packagestest::Entries;
using packagestest::JobPackageSpec;
using packagestest::PoolGate;
using runtimetest::kGenerousUs;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::FileUtilities;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseCancelResult;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::ZipArchive;
using AState = ApplyPackageState;

// The bound of a wait for a training with the device's parameters.
constexpr long kTrainingUs = 10L * 60 * 1'000'000;

// The border margin of the applying device in every test.
constexpr RowColumn kMargin{3, 5};
// The slot that holds a job before each test, and a free one.
constexpr uint64_t kHeld = 3;
constexpr uint64_t kOther = 5;

// What Start is given; the defaults start a good application onto kHeld.
struct StartArgs {
    bool withAcquisition = true;
    bool withPool = true;
    bool withPackage = true;
    bool force = true;
    uint64_t bank = kHeld;
    bool foreignOwner = false;
    // A label "Missing" among the default job options given (the store's have none).
    bool missingLabel = false;
    // A sensor of 65535 x 65535 pixels, whose images exceed what the archive extracts.
    bool hugeSensor = false;
};


class ApplyJobTest : public packagestest::SimulatedCamera {
protected:
    void SetUp() override {
        SimulatedCamera::SetUp();
        if (HasFatalFailure()) return;
        UseTraining(trainingtest::Small());
        ASSERT_TRUE(sensor.acquisition);
        GetSupervisor().acquisition = sensor.acquisition;
        ASSERT_TRUE(GetSupervisor().StartFinalizationQueue());
        pool = runtimetest::MakeStartedPool(1, "ApplyPool");
        ASSERT_TRUE(pool);
        ASSERT_TRUE(StoreHeldBank());
        heldDump = Dump(kHeld);
        // mdb_dump prints the name "prior" in hexadecimal.
        ASSERT_NE(heldDump.find("7072696f72"), std::string::npos) << heldDump;
    }
    void TearDown() override {
        if (pool) (void)pool->Stop();
        pool.Reset();
        if (storage) {
            (void)GetSupervisor().StopFinalizationQueue();
            GetSupervisor().acquisition.Reset();
        }
        SimulatedCamera::TearDown();
    }

    static void UseTraining(const TrainParameters& parameters) {
        DeviceInformation device = packagestest::SimulatedDevice();
        device.trainParameters = parameters;
        ReservedArea::Publish(device);
    }

    JobStorage& Store() { return *storage->storage; }

    // A committed bank "prior" of two samples in kHeld.
    bool StoreHeldBank() {
        SharedPtr<BankFill> fill = Store().FillBank(kHeld, RowColumn{1, 2}, RowColumn{16, 16}, BankPhotometry{1, 0, 100}, 10);
        if (!fill) return false;
        for (int32_t label : {0, 1}) {
            if (fill->AddSample(label, RowColumn{1, 1}, *StripeTexture(label, 20, 20, 5)) == ~uint64_t{0}) return false;
        }
        return storagetest::WriteRequiredKeys(Store(), *fill, "prior") && fill->Commit(nullptr);
    }

    // The three databases of a slot as mdb_dump prints them.
    std::string Dump(uint64_t slot) {
        std::string dump;
        for (const char* suffix : {"ENV", "IMAGES", "MAPS"}) {
            dump += storagetest::Peer("mdb_dump -s '" + std::to_string(slot) + "." + suffix + "'",
                                      FilesPaths::JobsFolderPath());
        }
        return dump;
    }

    // The owner token also commits unless another configuration token is given.
    int32_t Start(ApplyJobWorkItem& item, const SharedPtr<ZipArchive>& package, const StartArgs& args = {},
                  const SharedPtr<OwnerToken>& owner = SharedPtr<OwnerToken>(),
                  const SharedPtr<OwnerToken>* configuration = nullptr) {
        DefaultJobOptions defaults = Store().Defaults().defaultEnvironmentOptions.defaultJobOptions;
        if (args.missingLabel) {
            JobLabel missing;
            missing.name = "Missing";
            defaults.labels.push_back(missing);
        }
        const SharedPtr<Acquisition>& device = args.hugeSensor ? hugeSensor.acquisition : sensor.acquisition;
        return item.Start(storage->supervisor, args.withAcquisition ? device : SharedPtr<Acquisition>(),
                          storage->storage, args.withPool ? pool : SharedPtr<ThreadPool>(), owner,
                          configuration != nullptr ? *configuration : owner, args.force,
                          args.bank, kMargin, defaults, args.withPackage ? package : SharedPtr<ZipArchive>());
    }

    // Starts with the fill queued between two gates: once the gate after it
    // runs, the fill has ended and the training waits behind that gate.
    int32_t StartBeforeGate(ApplyJobWorkItem& item, const SharedPtr<ZipArchive>& package,
                            std::unique_ptr<PoolGate>& after, const StartArgs& args = {},
                            const SharedPtr<OwnerToken>& owner = SharedPtr<OwnerToken>(),
                            const SharedPtr<OwnerToken>* configuration = nullptr) {
        PoolGate before(pool);
        if (!before.queued || !before.Running()) return -1;
        const int32_t code = Start(item, package, args, owner, configuration);
        after = std::make_unique<PoolGate>(pool);
        return after->queued ? code : -1;
    }

    // Waits for the final state and gives it.
    static AState::scope Final(ApplyJobWorkItem& item, long boundUs = kTrainingUs) {
        EXPECT_NE(item.Wait(boundUs), PromiseWaitResult::TimeOut);
        return item.ReadState();
    }

    // The jobs store's writer is free: another bank can be modified.
    bool WriterFree() {
        SharedPtr<BankUpdate> update;
        if (!Store().ModifyBank(kHeld, update) || !update) return false;
        update->Abandon();
        return true;
    }

    packagestest::SensorRig sensor;
    packagestest::SensorRig hugeSensor{65535, 65535};
    SharedPtr<ThreadPool> pool;
    std::string heldDump;
};

TEST_F(ApplyJobTest, RefusalsAndFillFailuresLeaveTheDestinationBankUnchanged) {
    struct Case {
        const char* what;
        std::function<void(JobPackageSpec&)> spec;
        std::function<void(Entries&)> entries;
        StartArgs args;
        int32_t code;  // Start's answer; 0: the fill fails
    };
    const auto none = [](auto&) {};
    const std::vector<Case> cases = {
        // Refused (1).
        {"no acquisition", none, none, {.withAcquisition = false}, 1},
        {"no thread pool", none, none, {.withPool = false}, 1},
        {"no package", none, none, {.withPackage = false}, 1},
        {"bank index out of range", none, none, {.bank = 1000}, 1},
        {"bank holds a job, force clear", none, none, {.force = false}, 1},
        {"job store owned by another token", none, none, {.foreignOwner = true}, 1},
        // Incompatible (2).
        {"schema 3.0.0", [](JobPackageSpec& p) { p.schema = "3.0.0"; }, none, {}, 2},
        {"another model", [](JobPackageSpec& p) { p.model = "Zul 629-105"; }, none, {}, 2},
        // Unreadable (3).
        {"no manifest", none, [](Entries& e) { e.erase(e.begin()); }, {}, 3},
        {"manifest not XML", none, [](Entries& e) { e[0].second = "jobdata <"; }, {}, 3},
        {"unparsable schema version", [](JobPackageSpec& p) { p.schema = "two"; }, none, {}, 3},
        {"no model name", [](JobPackageSpec& p) { p.model = ""; }, none, {}, 3},
        {"a label the default job options lack",
         [](JobPackageSpec& p) { p.job.replace(p.job.find("\"Bad\""), 5, "\"Missing\""); }, none, {}, 3},
        {"job data without images",
         none,
         [](Entries& e) {
             const size_t at = e[0].second.find("<images");
             e[0].second = e[0].second.substr(0, at) + "</jobdata>";
         },
         {},
         3},
        // Fill failures.
        {"sample one byte short", none, [](Entries& e) { e[3].second.pop_back(); }, {}, 0},
        {"sample one byte long", none, [](Entries& e) { e[3].second.push_back('x'); }, {}, 0},
        {"missing sample", none, [](Entries& e) { e.erase(e.begin() + 5); }, {}, 0},
        {"samples under another bank id", none,
         [](Entries& e) {
             for (size_t k = 1; k < e.size(); ++k) e[k].first = "8_" + std::to_string(k - 1) + ".raw";
         },
         {}, 0},
        {"zero width", [](JobPackageSpec& p) { p.width = 0; }, none, {}, 0},
        {"zero height", [](JobPackageSpec& p) { p.height = 0; }, none, {}, 0},
        {"wider than the sensor", [](JobPackageSpec& p) { p.width = 753; p.labels = {0, 1}; }, none, {}, 0},
        {"huge sides whose product wraps",
         [](JobPackageSpec& p) {
             p.width = p.height = uint64_t{1} << 32;
             p.labels = {0, 1};
         },
         [](Entries& e) { e.resize(1); }, {}, 0},
        {"within a huge sensor, beyond the archive's extraction limit",
         [](JobPackageSpec& p) {
             p.width = p.height = 16385;
             p.labels = {0, 1};
         },
         [](Entries& e) { e.resize(1); }, {.hugeSensor = true}, 0},
        {"sensor anchor wraps", [](JobPackageSpec& p) { p.anchor.row = ~uint64_t{0} - 1; }, none, {}, 0},
        {"field-of-view anchor above the margin", [](JobPackageSpec& p) { p.fovAnchor.column = 4; }, none, {}, 0},
        {"label beyond 32-bit signed", [](JobPackageSpec& p) { p.labels[2] = 0x80000000u; }, none, {}, 0},
        // The caller's defaults know "Missing", the store's do not: the fill's
        // labels do not read back.
        {"labels the store does not read back",
         [](JobPackageSpec& p) { p.job.replace(p.job.find("\"Bad\""), 5, "\"Missing\""); }, none,
         {.missingLabel = true}, 0},
        {"one label only", [](JobPackageSpec& p) { p.labels.assign(6, 1); }, none, {}, 0},
        {"no samples", [](JobPackageSpec& p) { p.labels.clear(); }, none, {}, 0},
        {"label not below the label count", [](JobPackageSpec& p) { p.labels[0] = 2; }, none, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JobPackageSpec spec;
        c.spec(spec);
        Entries entries = spec.Make();
        c.entries(entries);
        const SharedPtr<ZipArchive> package = packagestest::OpenZip(packagestest::ZipBytes(entries));
        ASSERT_TRUE(package);

        // The caller's token holds the job store; with foreignOwner another
        // token owns it first.
        SharedPtr<OwnerToken> owner = MakeShared<OwnerToken>();
        SharedPtr<OwnerToken> foreign = MakeShared<OwnerToken>();
        if (c.args.foreignOwner) {
            ASSERT_TRUE(foreign->TryOwn(SharedPtr<IOwningInitiziator>(storage->storage)));
        }

        SharedPtr<ApplyJobWorkItem> item = MakeShared<ApplyJobWorkItem>();
        const int32_t code = Start(*item, package, c.args, owner);
        EXPECT_EQ(code, c.code);
        if (code == 0) {
            EXPECT_EQ(Final(*item), AState::Failed);
        } else {
            EXPECT_EQ(item->ReadState(), AState::NotStarted);
        }
        EXPECT_FALSE(owner->Owns(*storage->storage)) << "the job store is given back";
        foreign->ReleaseAll();
        EXPECT_TRUE(WriterFree());
        EXPECT_EQ(Dump(kHeld), heldDump);
    }
}

TEST_F(ApplyJobTest, AStartedOrCancelledWorkItemRefusesToStart) {
    const SharedPtr<ZipArchive> package = packagestest::OpenZip(packagestest::ZipBytes(JobPackageSpec().Make()));
    SharedPtr<ApplyJobWorkItem> cancelled = MakeShared<ApplyJobWorkItem>();
    EXPECT_EQ(cancelled->Cancel(), PromiseCancelResult::Cancelled);
    EXPECT_EQ(cancelled->ReadState(), AState::Cancelled);
    EXPECT_EQ(Start(*cancelled, package), 1);

    SharedPtr<ApplyJobWorkItem> item = MakeShared<ApplyJobWorkItem>();
    ASSERT_EQ(Start(*item, package), 0);
    EXPECT_EQ(Start(*item, package), 1);
    EXPECT_EQ(Final(*item), AState::Completed);
    EXPECT_EQ(Start(*item, package), 1);
}

// The pool refuses the fill when it is stopped.
TEST_F(ApplyJobTest, AStoppedPoolRefusesTheFill) {
    (void)pool->Stop();
    const SharedPtr<ZipArchive> package = packagestest::OpenZip(packagestest::ZipBytes(JobPackageSpec().Make()));
    SharedPtr<OwnerToken> owner = MakeShared<OwnerToken>();
    SharedPtr<ApplyJobWorkItem> item = MakeShared<ApplyJobWorkItem>();
    EXPECT_EQ(Start(*item, package, {}, owner), 1);
    EXPECT_FALSE(owner->Owns(*storage->storage));
    EXPECT_EQ(Dump(kHeld), heldDump);
}

// A CRC that does not match the data: the sample's stored (incompressible)
// bytes are changed in the archive.
TEST_F(ApplyJobTest, ASampleWithAWrongCrcFailsTheFill) {
    JobPackageSpec spec;
    Entries entries = spec.Make();
    std::string noise(entries[2].second.size(), '\0');
    uint32_t x = 12345;
    for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    entries[2].second = noise;
    SharedPtr<BytesBuffer> bytes = packagestest::ZipBytes(entries);
    ASSERT_TRUE(bytes);
    std::string zip(reinterpret_cast<const char*>(bytes->UnderlyingBuffer()), static_cast<size_t>(bytes->GetLength()));
    const size_t at = zip.find(noise.substr(0, 64));
    ASSERT_NE(at, std::string::npos) << "the noise is stored as it is";
    bytes->UnderlyingBuffer()[at + 100] ^= 0x5A;

    SharedPtr<ApplyJobWorkItem> item = MakeShared<ApplyJobWorkItem>();
    ASSERT_EQ(Start(*item, packagestest::OpenZip(bytes)), 0);
    EXPECT_EQ(Final(*item), AState::Failed);
    EXPECT_EQ(Dump(kHeld), heldDump);
}

// A package made by Python's zipfile (deflated) fills, trains and commits:
// the bank holds the package's name, options, photometry, anchors shifted by
// this device's margin, every sample with its label and pixels, and a model.
TEST_F(ApplyJobTest, APackageOfPythonsZipfileFillsTrainsAndCommits) {
    struct Case {
        const char* what;
        uint64_t slot;
        const char* delay;
        int32_t jobState;
    };
    const Case cases[] = {
        {"replaces the held job; a delay of 0 is never late", kHeld, "0", Loaded},
        {"into a free slot; 1 ms is shorter than the job's latency", kOther, "1", LoadedWithWarning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JobPackageSpec spec;
        const std::string zero = "assertiondelay=\"0\"";
        spec.job.replace(spec.job.find(zero), zero.size(), std::string("assertiondelay=\"") + c.delay + "\"");
        const Entries entries = spec.Make();
        std::string names;
        for (const auto& [name, bytes] : entries) {
            WriteFile("pkg/" + name, bytes);
            names += " '" + name + "'";
        }
        storagetest::Shell("cd '" + root + "pkg' && /usr/bin/python3 -c 'import sys, zipfile\n"
                           "with zipfile.ZipFile(\"../job.zip\", \"w\", zipfile.ZIP_DEFLATED) as z:\n"
                           "    [z.write(n) for n in sys.argv[1:]]'" + names);
        const SharedPtr<BytesBuffer> bytes = FileUtilities::ReadFile((root + "job.zip").c_str());
        ASSERT_TRUE(bytes);
        const SharedPtr<ZipArchive> package = packagestest::OpenZip(bytes);
        ASSERT_TRUE(package && package->GetEntryCount() == static_cast<int32_t>(entries.size()));

        SharedPtr<OwnerToken> owner = MakeShared<OwnerToken>();
        SharedPtr<ApplyJobWorkItem> item = MakeShared<ApplyJobWorkItem>();
        ASSERT_EQ(Start(*item, package, {.bank = c.slot}, owner), 0);
        // A small job can be filled, trained and committed before the look.
        const auto started = item->ReadState();
        EXPECT_TRUE(started == AState::Running || started == AState::Completed) << static_cast<int>(started);
        ASSERT_EQ(Final(*item), AState::Completed);
        EXPECT_FALSE(owner->Owns(*storage->storage));

        const RunningDeviceStateSnapshot snapshot = item->ReadResult();
        EXPECT_EQ(snapshot.bankId, c.slot);
        EXPECT_EQ(snapshot.jobState, c.jobState);
        ASSERT_TRUE(snapshot.bank);
        SharedPtr<Bank> bank;
        ASSERT_TRUE(Store().Load(c.slot, bank));
        ASSERT_TRUE(bank);
        std::string name;
        RowColumn anchor, shape;
        BankPhotometry photometry;
        int32_t distance = 0;
        std::vector<JobLabel> labels;
        SharedPtr<ModelParameters> model;
        ASSERT_TRUE(bank->GetName(name) && bank->GetSensorAnchor(anchor) && bank->GetShape(shape) &&
                    bank->GetPhotometry(photometry) && bank->GetReadingDistance(distance) &&
                    bank->GetLabels(labels) && bank->GetChain(model));
        EXPECT_EQ(name, "bottles");
        EXPECT_EQ(anchor, (RowColumn{spec.anchor.row + kMargin.row, spec.anchor.column + kMargin.column}));
        EXPECT_EQ(shape, spec.shape);
        // The document carries the gain increase plus one.
        EXPECT_EQ(photometry, (BankPhotometry{7, 2, 900}));
        EXPECT_EQ(distance, 150);
        ASSERT_EQ(labels.size(), 2u);
        EXPECT_EQ(labels[1].name, "Bad");
        ASSERT_TRUE(model);
        EXPECT_EQ(model->labels, (std::vector<int32_t>{0, 1}));

        size_t k = 0;
        const SampleIterator end = bank->EndSamples();
        for (SampleIterator it = bank->BeginSamples(); *it != *end; ++*it, ++k) {
            BankSample sample;
            ASSERT_TRUE((**it).GetSample(sample));
            ASSERT_LT(k, spec.labels.size());
            EXPECT_EQ(sample.labelId, static_cast<int32_t>(spec.labels[k]));
            EXPECT_EQ(sample.trainAnchor,
                      (RowColumn{spec.fovAnchor.row - kMargin.row, spec.fovAnchor.column - kMargin.column}));
            VivedOzuzoveDezezazudNs::RawView view;
            VivedOzuzoveDezezazudNs::ImageHandler::GetRawView(view, *sample.image);
            ASSERT_EQ(view.lines, static_cast<int64_t>(spec.height));
            ASSERT_EQ(view.lineLength, static_cast<int64_t>(spec.width));
            std::string pixels;
            for (int64_t row = 0; row < view.lines; ++row) {
                pixels.append(reinterpret_cast<const char*>(view.firstPixel + row * view.pitch), spec.width);
            }
            EXPECT_EQ(pixels, entries[k + 1].second) << k;
        }
        EXPECT_EQ(k, spec.labels.size());
        EXPECT_TRUE(WriterFree());
        storagetest::Shell("rm -rf '" + root + "pkg' '" + root + "job.zip'");
    }
}

// From the fill until the work item is final the jobs store has one writer,
// the fill: every other modification is refused at once, not queued.
TEST_F(ApplyJobTest, TheFillHoldsTheJobStoresWriterUntilTheWorkItemIsFinal) {
    const SharedPtr<ZipArchive> package = packagestest::OpenZip(packagestest::ZipBytes(JobPackageSpec().Make()));
    SharedPtr<ApplyJobWorkItem> item = MakeShared<ApplyJobWorkItem>();
    {
        std::unique_ptr<PoolGate> gate;
        ASSERT_EQ(StartBeforeGate(*item, package, gate, {.bank = kOther}), 0);
        ASSERT_TRUE(gate->Running());
        SharedPtr<BankUpdate> update;
        EXPECT_FALSE(Store().ModifyBank(kHeld, update));
        EXPECT_FALSE(update);
        EXPECT_FALSE(Store().FillBank(kHeld + 1, {}, RowColumn{16, 16}, {}, 0));
        EXPECT_EQ(item->ReadState(), AState::Running);
    }
    EXPECT_EQ(Final(*item), AState::Completed);
    EXPECT_TRUE(WriterFree());
    EXPECT_EQ(Dump(kHeld), heldDump);
}

// The configuration token no longer owns the job store when the training
// ends: the commit is refused, the work item fails and the bank stays.
TEST_F(ApplyJobTest, ARefusedCommitEndsFailedAndKeepsTheBank) {
    const SharedPtr<ZipArchive> package = packagestest::OpenZip(packagestest::ZipBytes(JobPackageSpec().Make()));
    const SharedPtr<OwnerToken> configuration = MakeShared<OwnerToken>();
    const SharedPtr<OwnerToken> other = MakeShared<OwnerToken>();
    SharedPtr<ApplyJobWorkItem> item = MakeShared<ApplyJobWorkItem>();
    {
        std::unique_ptr<PoolGate> gate;
        ASSERT_EQ(StartBeforeGate(*item, package, gate, {}, SharedPtr<OwnerToken>(), &configuration), 0);
        ASSERT_TRUE(gate->Running());
        ASSERT_TRUE(other->TryOwn(SharedPtr<IOwningInitiziator>(storage->storage)));
    }
    EXPECT_EQ(Final(*item), AState::Failed);
    other->ReleaseAll();
    EXPECT_TRUE(WriterFree());
    EXPECT_EQ(Dump(kHeld), heldDump);
}

TEST_F(ApplyJobTest, CancelWhileTheFillIsQueuedEndsAtOnceWithoutCommit) {
    const SharedPtr<ZipArchive> package = packagestest::OpenZip(packagestest::ZipBytes(JobPackageSpec().Make()));
    PoolGate gate(pool);
    ASSERT_TRUE(gate.queued && gate.Running());
    SharedPtr<OwnerToken> owner = MakeShared<OwnerToken>();
    SharedPtr<ApplyJobWorkItem> item = MakeShared<ApplyJobWorkItem>();
    ASSERT_EQ(Start(*item, package, {}, owner), 0);
    EXPECT_EQ(item->Cancel(), PromiseCancelResult::Cancelled);
    EXPECT_EQ(item->ReadState(), AState::Cancelled);
    EXPECT_FALSE(owner->Owns(*storage->storage));
    gate.gate.Open();
    EXPECT_TRUE(WriterFree());
    EXPECT_EQ(Dump(kHeld), heldDump);
}

// The job store's lock holds the fill inside it; the cancellation waits for
// the fill and ends the work item Cancelled, the training never runs (the
// gate holds the worker) and nothing is committed.
TEST_F(ApplyJobTest, CancelDuringTheFillEndsCancelledWithoutCommit) {
    const SharedPtr<ZipArchive> package = packagestest::OpenZip(packagestest::ZipBytes(JobPackageSpec().Make()));
    SharedPtr<ApplyJobWorkItem> item = MakeShared<ApplyJobWorkItem>();
    Store().Lock();
    ASSERT_EQ(Start(*item, package), 0);
    PoolGate gate(pool);
    ASSERT_TRUE(gate.queued);
    // The fill has left the queue: it runs, held at the store's lock.
    ASSERT_TRUE(runtimetest::Eventually([this] { return pool->GetQueuedCount(0) == 1; }));
    std::thread canceller([&item] { (void)item->Cancel(); });
    Store().Unlock();
    canceller.join();
    gate.gate.Open();
    EXPECT_EQ(Final(*item), AState::Cancelled);
    EXPECT_TRUE(WriterFree());
    EXPECT_EQ(Dump(kHeld), heldDump);
}

// The caller drops the work item while the fill runs (held at the job
// store's lock): the destructor waits for the fill and gives it up.
TEST_F(ApplyJobTest, AWorkItemDroppedDuringTheFillCommitsNothing) {
    const SharedPtr<ZipArchive> package = packagestest::OpenZip(packagestest::ZipBytes(JobPackageSpec().Make()));
    SharedPtr<ApplyJobWorkItem> item = MakeShared<ApplyJobWorkItem>();
    Store().Lock();
    ASSERT_EQ(Start(*item, package), 0);
    ASSERT_TRUE(runtimetest::Eventually([this] { return pool->GetQueuedCount(0) == 0; }));
    // The destructor has begun (it waits for the held fill) before the fill
    // may go on.
    ApplyJobWorkItem* dropped = item.Get();
    std::thread dropper([&item] { item.Reset(); });
    EXPECT_TRUE(runtimetest::Eventually([dropped] { return !dropped->IsInstanced(); }));
    Store().Unlock();
    dropper.join();
    EXPECT_TRUE(WriterFree());
    EXPECT_EQ(Dump(kHeld), heldDump);
}

// With the device's training parameters the training takes a while; a
// cancellation while it runs discards it.
TEST_F(ApplyJobTest, CancelDuringTheTrainingEndsCancelledWithoutCommit) {
    UseTraining(trainingtest::DeviceDefaults());
    JobPackageSpec spec;
    spec.width = spec.height = 176;
    spec.shape = RowColumn{40, 40};
    spec.labels.clear();
    for (int i = 0; i < 40; ++i) spec.labels.push_back(static_cast<uint32_t>(i % 2));
    const SharedPtr<ZipArchive> package = packagestest::OpenZip(packagestest::ZipBytes(spec.Make()));
    SharedPtr<OwnerToken> owner = MakeShared<OwnerToken>();
    SharedPtr<ApplyJobWorkItem> item = MakeShared<ApplyJobWorkItem>();
    {
        std::unique_ptr<PoolGate> gate;
        ASSERT_EQ(StartBeforeGate(*item, package, gate, {}, owner), 0);
        ASSERT_TRUE(gate->Running());
    }
    // The gate has gone: the training leaves the queue for the worker.
    ASSERT_TRUE(runtimetest::Eventually([this] { return pool->GetQueuedCount(0) == 0; }));
    const PromiseCancelResult cancelled = item->Cancel();
    EXPECT_TRUE(cancelled == PromiseCancelResult::Requested || cancelled == PromiseCancelResult::Cancelled);
    EXPECT_EQ(Final(*item), AState::Cancelled);
    EXPECT_FALSE(owner->Owns(*storage->storage));
    EXPECT_TRUE(WriterFree());
    EXPECT_EQ(Dump(kHeld), heldDump);
}

}  // namespace apply_job_work_item_test
