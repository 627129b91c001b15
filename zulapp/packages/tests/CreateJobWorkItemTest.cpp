// Job packages as the simulated camera creates them, read back with Info-ZIP's
// unzip, Python's zipfile and xmllint; the cancellation at each point of the
// work item's life; a store that cannot give a sample back.
#include <gtest/gtest.h>

#include <lmdb.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "AcquisitionTestDevices.hpp"
#include "CreateJobWorkItem.hpp"
#include "FilesPaths.hpp"
#include "JobPackageFormat.hpp"
#include "PackagesTestSupport.h"
#include "ReservedArea.hpp"
#include "RunningJob.hpp"
#include "SensorWindow.hpp"
#include "ThreadPoolTestSupport.h"

namespace create_job_work_item_test {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::ImageGeometry;
using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::PromiseCancelResult;
using VivedOzuzoveDezezazudNs::PromiseSource;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::ZipArchive;
using CState = CreatePackageState;

constexpr uint64_t kBank = 3;
constexpr RowColumn kShape{100, 130};  // storagetest::MakeModel's
constexpr RowColumn kAnchor{200, 300};

// Holds a work item's packing after a chosen sample: reports arriving there
// and waits for the test to let it go on, or for the cancellation of the
// packing task.
class Hold {
public:
    Hold(CreateJobWorkItem& item, uint64_t at) : owner(&item), hold(at), reached(true), release(true) {
        item.samplePackedDelegate.Subscribe(packedDelegate);
    }

    CreateJobWorkItem* owner;
    uint64_t hold;
    PromiseSource<int> reached;
    PromiseSource<int> release;
    std::atomic<int> packed{0};

private:
    void OnPacked(uint64_t index) {
        packed.fetch_add(1);
        if (index == hold) {
            // Read before the test may take the work item's lock.
            const SharedPtr<CreateJobWorkItem::PackingTask> task = owner->ReadTask();
            (void)reached.MarkResolved(1);
            (void)release.Wait(runtimetest::kGenerousUs, task ? &task->waitToken : nullptr);
        }
    }

public:
    ZIDUD_INSTANCE_DELEGATE(Hold, 1, packedDelegate, OnPacked, uint64_t);
};

// The pixel of sample k at (r, c): every sample differs from the others.
static uint8_t Pixel(uint64_t k, uint64_t r, uint64_t c) {
    return static_cast<uint8_t>(k * 37 + r * 7 + c * 3);
}

class CreateJob : public packagestest::SimulatedCamera {
protected:
    void SetUp() override {
        SimulatedCamera::SetUp();
        ASSERT_TRUE(runtimetest::EnsureRuntime());
        auto* info = new HalNs::Sensor::HardwareInfo;
        info->AllowedGain = {1, 16, 1};
        info->AllowedDigitalGainMask = 0b1111;
        sensor = std::make_unique<AcquisitionTest::ScriptedSensor>(info);
        ASSERT_TRUE(sensor->Build() && illuminator.Build() && lens.Build());
        acquisition = MakeShared<Acquisition>(sensor.get(), &illuminator, &lens, 500u);
        ASSERT_TRUE(acquisition);
        supervisor = storage->supervisor;
        supervisor->acquisition = acquisition;
        ASSERT_TRUE(supervisor->StartFinalizationQueue());
        pool = runtimetest::MakeStartedPool(1, "JobPackages");
        ASSERT_TRUE(pool);

        // The sample geometry and the margin this device gives the bank's model.
        model = storagetest::MakeModel(0.75f);
        ASSERT_TRUE(model);
        AcquisitionWindows windows(acquisition);
        ASSERT_TRUE(windows.WindowFor(model->trainParameters, kShape.row, kShape.column, kAnchor, window));
        RowColumn usable;
        ASSERT_TRUE(ComputeUsableSensorArea(acquisition, model->trainParameters, kShape, usable, margin));
        ASSERT_GT(window.image.row * window.image.column, 0u);
    }

    void TearDown() override {
        if (pool) {
            (void)pool->Stop();
            pool.Reset();
        }
        if (supervisor) {
            (void)supervisor->StopFinalizationQueue();
            supervisor->acquisition.Reset();
            supervisor.Reset();
        }
        acquisition.Reset();
        sensor.reset();
        SimulatedCamera::TearDown();
    }

    JobStorage& Store() { return **storage; }

    // Commits bank kBank with the labels given, one sample each (an image of
    // the window's size, its training anchor where the window places the
    // field of view, as an acquisition stores it), and loads it.
    SharedPtr<Bank> StoreBank(const std::vector<int32_t>& labels) {
        SharedPtr<BankFill> fill = Store().FillBank(kBank, kAnchor, kShape, BankPhotometry{3, 1, 1200}, 250);
        if (!fill || !storagetest::WriteRequiredKeys(Store(), *fill, "screws")) {
            return {};
        }
        for (uint64_t k = 0; k < labels.size(); ++k) {
            const SharedPtr<ImageHandler> image = SampleImage(k);
            if (!image || fill->AddSample(labels[k], window.fieldOfView, *image) == ~uint64_t{0}) {
                return {};
            }
        }
        if (!fill->Commit(nullptr)) {
            return {};
        }
        fill.Reset();
        SharedPtr<Bank> bank;
        return Store().Load(kBank, bank) ? bank : SharedPtr<Bank>();
    }

    SharedPtr<ImageHandler> SampleImage(uint64_t k) const {
        ImageGeometry geometry;
        geometry.lineLength = static_cast<int64_t>(window.image.column);
        geometry.lines = static_cast<int64_t>(window.image.row);
        const SharedPtr<ImageHandler> image = MakeShared<ImageHandler>(geometry);
        if (!image || !image->IsUsable()) {
            return {};
        }
        uint8_t* pixels = image->UnderlyingBuffer();
        for (uint64_t r = 0; r < window.image.row; ++r) {
            for (uint64_t c = 0; c < window.image.column; ++c) {
                pixels[r * window.image.column + c] = Pixel(k, r, c);
            }
        }
        return image;
    }

    // Starts item over bank and waits for its final state.
    CState::scope Create(CreateJobWorkItem& item, const SharedPtr<BankAccessorBase>& bank) {
        EXPECT_TRUE(item.Start(supervisor, pool, margin, bank));
        EXPECT_EQ(item.Wait(runtimetest::kGenerousUs), PromiseWaitResult::Resolved);
        return item.ReadState();
    }

    // The archive's bytes in a file below the root; its path.
    std::string Save(const SharedPtr<ZipArchive>& archive, const std::string& name) {
        const SharedPtr<BytesBuffer> bytes = archive->GetBuffer();
        EXPECT_TRUE(bytes);
        const std::string path = root + name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes->UnderlyingBuffer()), bytes->GetLength());
        return path;
    }

    // Replaces the record of a stored sample with bytes no reader takes.
    bool DamageSample(uint64_t id) {
        MDB_txn* txn = nullptr;
        MDB_dbi dbi;
        const std::string name = BankAccessorBase::DatabaseName(kBank, ".IMAGES");
        MDB_val key{sizeof id, &id};
        MDB_val value{3, const_cast<char*>("bad")};
        if (mdb_txn_begin(Store().JobsEnvironment(), nullptr, 0, &txn) != MDB_SUCCESS) {
            return false;
        }
        if (mdb_dbi_open(txn, name.c_str(), MDB_INTEGERKEY, &dbi) != MDB_SUCCESS ||
            mdb_put(txn, dbi, &key, &value, 0) != MDB_SUCCESS) {
            mdb_txn_abort(txn);
            return false;
        }
        return mdb_txn_commit(txn) == MDB_SUCCESS;
    }

    std::unique_ptr<AcquisitionTest::ScriptedSensor> sensor;
    AcquisitionTest::RecordingIlluminator illuminator;
    AcquisitionTest::RecordingLens lens;
    SharedPtr<Acquisition> acquisition;
    SharedPtr<Supervisor> supervisor;
    SharedPtr<ThreadPool> pool;
    SharedPtr<ModelParameters> model;
    ExternalInterfaceData::IAcquisitionWindows::Window window;
    RowColumn margin;
};

// xmllint's answer to an XPath expression over a file, without the line end.
static std::string XPath(const std::string& file, const std::string& xpath) {
    std::string answer = storagetest::Shell("xmllint --xpath '" + xpath + "' '" + file + "'");
    if (!answer.empty() && answer.back() == '\n') {
        answer.pop_back();
    }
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

// Either layout of the stored sample records (bare pixels, or pixels inside
// a structured record) gives the same package.
class CreateJobFromLayout : public CreateJob, public testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(StoredLayouts, CreateJobFromLayout, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Structured" : "Bare"; });

TEST_P(CreateJobFromLayout, PackageHoldsTheManifestThenEverySampleUnpaddedInSampleOrder) {
    Store().StoredJobsVersionRecord().flags.flag3 = GetParam();
    const std::vector<int32_t> labels = {4, 9, 9, 4, 9};
    const SharedPtr<Bank> bank = StoreBank(labels);
    ASSERT_TRUE(bank);
    SharedPtr<CreateJobWorkItem> item = MakeShared<CreateJobWorkItem>();
    ASSERT_EQ(Create(*item, bank), CState::Completed);
    EXPECT_FALSE(item->ReadTask()) << "the task goes with the final state";
    const std::string path = Save(item->ReadResult(), "job.zip");

    // unzip -l: the manifest first, then the samples named by the source
    // bank and their position, and nothing else; the archive tests whole.
    std::vector<std::string> expected = {"package.manifest"};
    for (size_t k = 0; k < labels.size(); ++k) {
        expected.push_back(std::to_string(kBank) + "_" + std::to_string(k) + ".raw");
    }
    EXPECT_EQ(ListedNames(path), expected);
    const std::string listing = storagetest::Shell("unzip -l '" + path + "' | awk 'NR>3 && $4 != \"\" {print $4}'");
    EXPECT_EQ(listing.substr(0, listing.find('\n')), "package.manifest") << listing;
    EXPECT_NE(storagetest::Shell("unzip -tq '" + path + "'").find("No errors"), std::string::npos);

    // Python's zipfile: every raw entry is width x height bytes, the sample's
    // pixels row after row.
    const std::string pixels = root + "pixels/";
    ASSERT_EQ(system(("mkdir -p '" + pixels + "'").c_str()), 0);
    for (size_t k = 0; k < labels.size(); ++k) {
        const SharedPtr<ImageHandler> image = SampleImage(k);
        std::ofstream out(pixels + expected[k + 1], std::ios::binary);
        out.write(reinterpret_cast<const char*>(image->UnderlyingBuffer()),
                  static_cast<std::streamsize>(window.image.row * window.image.column));
    }
    const std::string checked = storagetest::Shell(
        "/usr/bin/python3 -c \"import sys, zipfile, os\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "for i in z.infolist():\n"
        "    if not i.filename.endswith('.raw'): continue\n"
        "    data = z.read(i)\n"
        "    same = data == open(os.path.join(sys.argv[2], i.filename), 'rb').read()\n"
        "    print(i.filename, i.file_size, len(data), same)\n\" '" +
        path + "' '" + pixels + "'");
    std::string wanted;
    const uint64_t size = window.image.row * window.image.column;
    for (size_t k = 0; k < labels.size(); ++k) {
        wanted += expected[k + 1] + " " + std::to_string(size) + " " + std::to_string(size) + " True\n";
    }
    EXPECT_EQ(checked, wanted);

    // xmllint on the manifest: the first two children, the identity, the
    // sensor anchor less this device's margin, the samples' geometry with
    // their training anchor plus the margin, and a tag per sample.
    const std::string manifest = root + "package.manifest";
    ASSERT_EQ(system(("unzip -p '" + path + "' package.manifest > '" + manifest + "'").c_str()), 0);
    const std::vector<std::pair<std::string, std::string>> checks = {
        {"name(/jobdata/*[1])", "schemaversion"},
        {"string(/jobdata/schemaversion)", "2.0.0"},
        {"name(/jobdata/*[2])", "modelName"},
        {"string(/jobdata/modelName)", "Zul Zul 628"},
        {"string(/jobdata/@bank)", std::to_string(kBank)},
        {"string(/jobdata/@name)", "screws"},
        {"string(/jobdata/apriori/@anchor_row)", std::to_string(kAnchor.row - margin.row)},
        {"string(/jobdata/apriori/@anchor_col)", std::to_string(kAnchor.column - margin.column)},
        {"string(/jobdata/apriori/@height)", std::to_string(kShape.row)},
        {"string(/jobdata/apriori/@width)", std::to_string(kShape.column)},
        {"string(/jobdata/images/@width)", std::to_string(window.image.column)},
        {"string(/jobdata/images/@height)", std::to_string(window.image.row)},
        {"string(/jobdata/images/@fov_anchor_row)", std::to_string(window.fieldOfView.row + margin.row)},
        {"string(/jobdata/images/@fov_anchor_col)", std::to_string(window.fieldOfView.column + margin.column)},
        {"count(/jobdata/images/tag)", std::to_string(labels.size())},
        {"count(/jobdata/*)", "5"},
    };
    for (const auto& [xpath, value] : checks) {
        EXPECT_EQ(XPath(manifest, xpath), value) << xpath;
    }
    for (size_t k = 0; k < labels.size(); ++k) {
        const std::string xpath = "string(/jobdata/images/tag[" + std::to_string(k + 1) + "]/@label)";
        EXPECT_EQ(XPath(manifest, xpath), std::to_string(labels[k])) << xpath;
    }
    EXPECT_EQ(storagetest::Shell("head -c 5 '" + manifest + "'"), "<?xml");
}

TEST_F(CreateJob, BankWithoutSamplesGivesAManifestOnlyPackage) {
    const SharedPtr<Bank> bank = StoreBank({});
    ASSERT_TRUE(bank);
    SharedPtr<CreateJobWorkItem> item = MakeShared<CreateJobWorkItem>();
    ASSERT_EQ(Create(*item, bank), CState::Completed);
    const std::string path = Save(item->ReadResult(), "empty.zip");
    EXPECT_EQ(ListedNames(path), std::vector<std::string>{"package.manifest"});
    const std::string manifest = root + "package.manifest";
    ASSERT_EQ(system(("unzip -p '" + path + "' package.manifest > '" + manifest + "'").c_str()), 0);
    EXPECT_EQ(XPath(manifest, "count(/jobdata/images/tag)"), "0");
    EXPECT_EQ(XPath(manifest, "count(/jobdata/images)"), "1");
}

TEST_F(CreateJob, StoreThatCannotGiveTheJobBackFailsTheCreation) {
    // A sample record no reader takes, and an anchor the margin does not fit
    // under: each ends Failed without a package, and the process goes on.
    struct Case {
        const char* what;
        bool damage;
        RowColumn margin;
    };
    const Case cases[] = {{"damaged sample record", true, {0, 0}},
                          {"margin beyond the anchor", false, {kAnchor.row + 1, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint64_t> ids;
        {
            const SharedPtr<Bank> bank = StoreBank({4, 9, 4});
            ASSERT_TRUE(bank);
            const SampleIterator end = bank->EndSamples();
            for (SampleIterator it = bank->BeginSamples(); *it != *end; ++*it) {
                ids.push_back((**it).Id());
            }
            ASSERT_EQ(ids.size(), 3u);
        }
        if (c.damage) {
            ASSERT_TRUE(DamageSample(ids[1]));
        }
        SharedPtr<Bank> bank;
        ASSERT_TRUE(Store().Load(kBank, bank));
        margin = c.margin;
        SharedPtr<CreateJobWorkItem> item = MakeShared<CreateJobWorkItem>();
        EXPECT_EQ(Create(*item, bank), CState::Failed);
        EXPECT_FALSE(item->ReadResult());
        EXPECT_FALSE(item->ReadTask());
    }
}

TEST_F(CreateJob, StartIsRefusedWithoutPoolOrBankByAStoppedPoolAndOnce) {
    const SharedPtr<Bank> bank = StoreBank({4, 9});
    ASSERT_TRUE(bank);
    SharedPtr<CreateJobWorkItem> item = MakeShared<CreateJobWorkItem>();
    EXPECT_FALSE(item->Start(supervisor, SharedPtr<ThreadPool>(), margin, bank));
    EXPECT_FALSE(item->Start(supervisor, pool, margin, SharedPtr<BankAccessorBase>()));
    const SharedPtr<ThreadPool> stopped = runtimetest::MakeStartedPool(1, "Stopped");
    ASSERT_TRUE(stopped && stopped->Stop());
    EXPECT_FALSE(item->Start(supervisor, stopped, margin, bank)) << "a pool that refuses the task";
    EXPECT_EQ(item->ReadState(), CState::NotStarted);
    EXPECT_FALSE(item->ReadTask());
    ASSERT_EQ(Create(*item, bank), CState::Completed);
    EXPECT_FALSE(item->Start(supervisor, pool, margin, bank)) << "a work item packs once";
    EXPECT_EQ(item->ReadState(), CState::Completed);
}

TEST_F(CreateJob, CancelledBeforeTheStartEndsAtOnce) {
    const SharedPtr<Bank> bank = StoreBank({4, 9});
    ASSERT_TRUE(bank);
    SharedPtr<CreateJobWorkItem> item = MakeShared<CreateJobWorkItem>();
    EXPECT_EQ(item->Cancel(), PromiseCancelResult::Cancelled);
    EXPECT_EQ(item->ReadState(), CState::Cancelled);
    EXPECT_FALSE(item->Start(supervisor, pool, margin, bank));
    EXPECT_EQ(item->ReadState(), CState::Cancelled);
}

TEST_F(CreateJob, CancelledWhileQueuedEndsAtOnceAndNeverPacks) {
    const SharedPtr<Bank> bank = StoreBank({4, 9});
    ASSERT_TRUE(bank);
    // The pool's only worker is busy until the gate opens.
    runtimetest::WorkKinds works;
    auto blocker = MakeShared<ConcreteThreadPoolWorkItem>(&works.blocking.function);
    ASSERT_TRUE(pool->TryEnqueue(blocker));
    ASSERT_TRUE(runtimetest::Eventually([&] { return works.blocking.started.load() == 1; }));

    SharedPtr<CreateJobWorkItem> item = MakeShared<CreateJobWorkItem>();
    Hold held(*item, ~uint64_t{0});
    ASSERT_TRUE(item->Start(supervisor, pool, margin, bank));
    EXPECT_EQ(item->ReadState(), CState::Running);
    const SharedPtr<CreateJobWorkItem::PackingTask> task = item->ReadTask();
    ASSERT_TRUE(task);
    EXPECT_EQ(item->Cancel(), PromiseCancelResult::Cancelled);
    EXPECT_EQ(item->ReadState(), CState::Cancelled);
    EXPECT_FALSE(item->ReadTask());
    EXPECT_EQ(task->ReadState().state, ThreadPoolWorkItemState::Cancelled);

    works.gate.Open();
    ASSERT_EQ(blocker->Wait(runtimetest::kGenerousUs), PromiseWaitResult::Resolved);
    // A later item runs: the cancelled one was taken out of the queue.
    auto after = MakeShared<ConcreteThreadPoolWorkItem>(&works.plain.function);
    ASSERT_TRUE(pool->TryEnqueue(after));
    ASSERT_EQ(after->Wait(runtimetest::kGenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(held.packed.load(), 0);
    EXPECT_EQ(item->ReadState(), CState::Cancelled);
    EXPECT_FALSE(item->ReadResult());
}

TEST_F(CreateJob, CancelledWhilePackingEndsCancelledAfterTheSampleInHand) {
    const SharedPtr<Bank> bank = StoreBank({4, 9, 4, 9});
    ASSERT_TRUE(bank);
    SharedPtr<CreateJobWorkItem> item = MakeShared<CreateJobWorkItem>();
    Hold held(*item, 0);
    ASSERT_TRUE(item->Start(supervisor, pool, margin, bank));
    ASSERT_EQ(held.reached.Wait(runtimetest::kGenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(item->Cancel(), PromiseCancelResult::Requested);
    // The cancellation fires the packing task's token, which ends the hold:
    // the item may have settled before this look.
    const auto requested = item->ReadState();
    EXPECT_TRUE(requested == CState::CancellationPending || requested == CState::Cancelled)
        << static_cast<int>(requested);
    (void)held.release.MarkResolved(1);
    ASSERT_EQ(item->Wait(runtimetest::kGenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(item->ReadState(), CState::Cancelled);
    EXPECT_EQ(held.packed.load(), 1) << "no sample after the one in hand";
    EXPECT_FALSE(item->ReadResult());
    EXPECT_FALSE(item->ReadTask());
}

TEST_F(CreateJob, CancelledAfterTheTaskEndedDoneStillCompletes) {
    const SharedPtr<Bank> bank = StoreBank({4, 9});
    ASSERT_TRUE(bank);
    SharedPtr<CreateJobWorkItem> item = MakeShared<CreateJobWorkItem>();
    Hold held(*item, 1);
    ASSERT_TRUE(item->Start(supervisor, pool, margin, bank));
    const SharedPtr<CreateJobWorkItem::PackingTask> task = item->ReadTask();
    ASSERT_TRUE(task);
    ASSERT_EQ(held.reached.Wait(runtimetest::kGenerousUs), PromiseWaitResult::Resolved);
    {
        // Holding the work item's lock keeps the task's end from being
        // handled: the task is done when the cancellation comes.
        SafeObjectLock lock(*item);
        // (A wait on the task would join its hand-off, which waits for this lock.)
        (void)held.release.MarkResolved(1);
        ASSERT_TRUE(runtimetest::Eventually(
            [&] { return task->ReadState().state == ThreadPoolWorkItemState::Completed; }));
        EXPECT_EQ(item->Cancel(), PromiseCancelResult::Requested);
        EXPECT_EQ(item->ReadState(), CState::CancellationPending);
    }
    ASSERT_EQ(item->Wait(runtimetest::kGenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(item->ReadState(), CState::Completed);
    const SharedPtr<ZipArchive> archive = item->ReadResult();
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->GetEntryCount(), 3);
}

TEST_F(CreateJob, DroppedWhilePackingWaitsForTheTask) {
    const SharedPtr<Bank> bank = StoreBank({4, 9, 4});
    ASSERT_TRUE(bank);
    SharedPtr<CreateJobWorkItem> item = MakeShared<CreateJobWorkItem>();
    Hold held(*item, 0);
    ASSERT_TRUE(item->Start(supervisor, pool, margin, bank));
    const SharedPtr<CreateJobWorkItem::PackingTask> task = item->ReadTask();
    ASSERT_TRUE(task);
    ASSERT_EQ(held.reached.Wait(runtimetest::kGenerousUs), PromiseWaitResult::Resolved);
    // The last reference goes while the task is held in the packing: the
    // work item cancels it and returns once it has ended.
    item.Reset();
    EXPECT_EQ(task->ReadState().state, ThreadPoolWorkItemState::Aborted);
}

// The layout's arithmetic on values a package brings.
TEST(JobPackageFormat, NamesAnchorsAndSampleSizes) {
    EXPECT_EQ(JobPackage::SampleEntryName(3, 0), "3_0.raw");
    EXPECT_EQ(JobPackage::SampleEntryName(18446744073709551615u, 120), "18446744073709551615_120.raw");
    EXPECT_EQ(JobPackage::ManifestSchema().currentVersion.ToString(), "2.0.0");

    constexpr uint64_t max = ~uint64_t{0};
    RowColumn out{7, 7};
    EXPECT_TRUE(JobPackage::LessMargin({200, 300}, {12, 16}, out));
    EXPECT_EQ(out, (RowColumn{188, 284}));
    EXPECT_TRUE(JobPackage::FromPackageAnchor(out, {12, 16}, out));
    EXPECT_EQ(out, (RowColumn{200, 300}));
    const RowColumn kept{7, 7};
    out = kept;
    EXPECT_FALSE(JobPackage::LessMargin({11, 300}, {12, 16}, out));
    EXPECT_FALSE(JobPackage::LessMargin({200, 15}, {12, 16}, out));
    EXPECT_FALSE(JobPackage::FromPackageAnchor({max - 11, 0}, {12, 16}, out));
    EXPECT_FALSE(JobPackage::FromPackageAnchor({0, max}, {0, 1}, out));
    EXPECT_EQ(out, kept);

    struct Size {
        uint64_t width, height, limit;
        bool accepted;
    };
    const RowColumn sensor{480, 752};
    const Size sizes[] = {
        {752, 480, 360960, true},   {752, 480, 360959, false}, {0, 480, max, false},
        {752, 0, max, false},       {753, 480, max, false},     {752, 481, max, false},
        {1, 1, 1, true},            {max, max, max, false},
    };
    for (const Size& s : sizes) {
        uint64_t bytes = 99;
        EXPECT_EQ(JobPackage::SampleImageBytes(s.width, s.height, sensor, s.limit, bytes), s.accepted)
            << s.width << " x " << s.height << " limit " << s.limit;
        EXPECT_EQ(bytes, s.accepted ? s.width * s.height : 99u);
    }
    // Overflow on a sensor large enough to let it through the side checks.
    uint64_t bytes = 0;
    EXPECT_FALSE(JobPackage::SampleImageBytes(uint64_t{1} << 32, uint64_t{1} << 32, {max, max}, max, bytes));
}

}  // namespace create_job_work_item_test
