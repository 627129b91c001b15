// The back-up tests' device: the packages tests' simulated camera with an
// acquisition over a scripted sensor, a one-worker pool, the finalization
// queue and small training parameters; banks stored directly or applied from
// job packages (and so trained), key/value entries and environment values;
// the stores as mdb_dump prints them; and back-up manifests written by hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ApplyBackUpWorkItem.hpp"
#include "ApplyJobWorkItem.hpp"
#include "CreateBackUpWorkItem.hpp"
#include "Environment.hpp"
#include "FilesPaths.hpp"
#include "JobPackageTestSupport.hpp"
#include "PackagesTestSupport.h"
#include "PoolGate.hpp"
#include "RunningJob.hpp"
#include "ThreadPoolTestSupport.h"
#include "TrainingTestSupport.hpp"

namespace backuptest {

using namespace ORK710_NS;
using packagestest::Entries;
using packagestest::JobPackageSpec;
using packagestest::PoolGate;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::ImageGeometry;
using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseCancelResult;
using VivedOzuzoveDezezazudNs::PromiseSource;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::ZipArchive;
using BState = ApplyBackUpState;

// A wait for trainings of the small parameters on a loaded machine.
constexpr long kTrainingUs = 10L * 60 * 1'000'000;
// The border margin of the device in every test.
constexpr RowColumn kMargin{3, 5};
// The anchor and shape of directly stored banks (storagetest::MakeModel's shape).
constexpr RowColumn kAnchor{200, 300};
constexpr RowColumn kShape{100, 130};

// The pixel of sample k of a bank at (r, c): every sample differs.
inline uint8_t Pixel(uint64_t bank, uint64_t k, uint64_t r, uint64_t c) {
    return static_cast<uint8_t>(bank * 11 + k * 37 + r * 7 + c * 3);
}

inline std::string Text(const SharedPtr<BytesBuffer>& bytes) {
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->UnderlyingBuffer()),
                               static_cast<size_t>(bytes->GetLength()))
                 : std::string();
}

// A back-up manifest written by hand: "jobdata" elements from job package
// specs (their own header children left out), an environment element and
// key elements, each given as text.
struct BackUpSpec {
    std::string schema = "2.0.0";
    std::string model = "Zul 628-105";
    std::vector<JobPackageSpec> jobs;
    std::string environment = "<environmentdata startupbank=\"4\" spot=\"1\"/>";
    std::vector<std::pair<std::string, std::string>> values;  // key, value

    static std::string JobData(const JobPackageSpec& job) {
        std::string text = job.Manifest();
        text = text.substr(text.find("<jobdata"));
        const size_t from = text.find("<schemaversion>");
        const size_t to = text.find("</modelName>") + std::string("</modelName>").size();
        text.erase(from, to - from);
        return text.substr(0, text.rfind("</jobdata>") + std::string("</jobdata>").size());
    }

    std::string Manifest() const {
        std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Configuration>";
        if (!schema.empty()) text += "<schemaversion>" + schema + "</schemaversion>";
        if (!model.empty()) text += "<modelName>" + model + "</modelName>";
        for (const JobPackageSpec& job : jobs) text += JobData(job);
        text += environment;
        for (const auto& [key, value] : values) text += "<keyvaluedata key=\"" + key + "\"/>";
        return text + "</Configuration>\n";
    }

    // The samples (once per name), the values, then the manifest.
    Entries Make() const {
        Entries entries;
        std::set<std::string> names;
        for (const JobPackageSpec& job : jobs) {
            for (size_t k = 0; k < job.labels.size(); ++k) {
                const std::string name = std::to_string(job.bank) + "_" + std::to_string(k) + ".raw";
                if (names.insert(name).second) entries.emplace_back(name, job.Sample(k));
            }
        }
        for (const auto& [key, value] : values) entries.emplace_back(key + ".buf", value);
        entries.emplace_back("package.manifest", Manifest());
        return entries;
    }
};

class BackUpCamera : public packagestest::SimulatedCamera {
protected:
    void SetUp() override {
        SimulatedCamera::SetUp();
        if (HasFatalFailure()) return;
        DeviceInformation device = packagestest::SimulatedDevice();
        device.trainParameters = trainingtest::Small();
        ReservedArea::Publish(device);
        ASSERT_TRUE(sensor.acquisition);
        GetSupervisor().acquisition = sensor.acquisition;
        ASSERT_TRUE(GetSupervisor().StartFinalizationQueue());
        pool = runtimetest::MakeStartedPool(1, "BackUpPool");
        ASSERT_TRUE(pool);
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

    JobStorage& Store() { return *storage->storage; }
    const SharedPtr<Supervisor>& GetSupervisorShared() { return storage->supervisor; }

    // The sensor window of a directly stored bank (MakeModel at kAnchor).
    ExternalInterfaceData::IAcquisitionWindows::Window DirectWindow() {
        const SharedPtr<ModelParameters> model = storagetest::MakeModel(0.75f);
        ExternalInterfaceData::IAcquisitionWindows::Window window;
        AcquisitionWindows windows(sensor.acquisition);
        EXPECT_TRUE(model && windows.WindowFor(model->trainParameters, kShape.row, kShape.column, kAnchor, window));
        return window;
    }

    // Commits a bank of MakeModel's chain with one sample per label, each of
    // the window's image size and anchored where it places the field of view.
    bool StoreBank(uint64_t slot, const std::vector<int32_t>& labels, const std::string& name) {
        const auto window = DirectWindow();
        SharedPtr<BankFill> fill = Store().FillBank(slot, kAnchor, kShape, BankPhotometry{3, 1, 1200}, 250);
        if (!fill || !storagetest::WriteRequiredKeys(Store(), *fill, name)) return false;
        for (uint64_t k = 0; k < labels.size(); ++k) {
            ImageGeometry geometry;
            geometry.lineLength = static_cast<int64_t>(window.image.column);
            geometry.lines = static_cast<int64_t>(window.image.row);
            const SharedPtr<ImageHandler> image = MakeShared<ImageHandler>(geometry);
            if (!image || !image->IsUsable()) return false;
            for (uint64_t r = 0; r < window.image.row; ++r) {
                for (uint64_t c = 0; c < window.image.column; ++c) {
                    image->UnderlyingBuffer()[r * window.image.column + c] = Pixel(slot, k, r, c);
                }
            }
            if (fill->AddSample(labels[k], window.fieldOfView, *image) == ~uint64_t{0}) return false;
        }
        return static_cast<bool>(fill->Commit(nullptr));
    }

    // A job package spec for slot whose samples have the geometry this
    // device's acquisition gives its field of view, so that the bank it
    // makes is backed up with the same geometry.
    JobPackageSpec TrainableSpec(uint64_t slot, const std::string& name, uint32_t seed) {
        JobPackageSpec spec;
        spec.bank = slot;
        spec.name = name;
        const RowColumn sensorAnchor{spec.anchor.row + kMargin.row, spec.anchor.column + kMargin.column};
        ExternalInterfaceData::IAcquisitionWindows::Window window;
        AcquisitionWindows windows(sensor.acquisition);
        EXPECT_TRUE(windows.WindowFor(trainingtest::Small(), spec.shape.row, spec.shape.column, sensorAnchor, window));
        spec.width = window.image.column;
        spec.height = window.image.row;
        spec.fovAnchor = RowColumn{window.fieldOfView.row + kMargin.row, window.fieldOfView.column + kMargin.column};
        // Another order of labels per seed: the banks differ.
        for (size_t k = 0; k < spec.labels.size(); ++k) spec.labels[k] = static_cast<uint32_t>((k + seed) % 2);
        return spec;
    }

    // Applies a job package (fill, training, commit) into its bank.
    bool ApplyJob(const JobPackageSpec& spec) {
        SharedPtr<ApplyJobWorkItem> item = MakeShared<ApplyJobWorkItem>();
        const SharedPtr<ZipArchive> package = packagestest::OpenZip(packagestest::ZipBytes(spec.Make()));
        if (item->Start(storage->supervisor, sensor.acquisition, storage->storage, pool, SharedPtr<OwnerToken>(),
                        SharedPtr<OwnerToken>(), true, spec.bank, kMargin,
                        Store().Defaults().defaultEnvironmentOptions.defaultJobOptions, package) != 0) {
            return false;
        }
        return item->Wait(kTrainingUs) == PromiseWaitResult::Resolved &&
               item->ReadState() == ApplyPackageState::Completed;
    }

    // Adds or replaces each key's value in one commit.
    bool PutValues(const std::vector<std::pair<std::string, std::string>>& values) {
        SharedPtr<KeyValueUpdate> update = Store().ModifyKeyValue();
        if (!update) return false;
        for (const auto& [key, value] : values) {
            // A stored value is replaced by a removal and an addition.
            (void)update->RemoveValue(key);
            if (!update->AddValue(key, storagetest::Bytes(value))) return false;
        }
        return static_cast<bool>(update->Commit(nullptr));
    }

    // Every key's current value.
    std::map<std::string, std::string> Values() {
        std::map<std::string, std::string> values;
        const SharedPtr<KeyValue> view = Store().GetKeyValue();
        if (!view) return values;
        const EntryIterator end = view->EndEntries();
        for (EntryIterator it = view->BeginEntries(); it && end && *it != *end; ++*it) {
            SharedPtr<BytesBuffer> value;
            EXPECT_TRUE((**it).GetValue(value));
            values[(**it).Key()] = Text(value);
        }
        return values;
    }

    // Start-up bank 4, the front panel locked, illuminator mode 1, set-up
    // triggers, spot 1 and aiming 1.
    bool SetEnvironment() {
        SharedPtr<EnvironmentUpdate> update = Store().ModifyEnvironment();
        if (!update) return false;
        update->SetStartUpBank(4);
        update->SetVorpadLock(true);
        update->SetIlluminatorMode(1);
        update->SetUseTriggersForSetup(true);
        update->SetSpotConfiguration(1);
        update->SetAimingConfiguration(1);
        return static_cast<bool>(update->Commit(nullptr));
    }

    // The stored environment as its document.
    std::string EnvironmentXml() {
        const SharedPtr<Environment> environment = Store().GetEnvironment();
        SharedPtr<BytesBuffer> text;
        EXPECT_TRUE(environment && ExternalInterfaceData::WriteEnvironmentXml(*environment, text));
        return Text(text);
    }

    // The stores as mdb_dump -a prints them (lmdb-utils as the reader).
    std::string DumpKeyValue() { return storagetest::Peer("mdb_dump -a", root + "AppData/KeyValue"); }
    std::string DumpEnvironment() { return storagetest::Peer("mdb_dump -a", root + "AppData/Environment"); }
    std::string DumpJobs() { return storagetest::Peer("mdb_dump -a", FilesPaths::JobsFolderPath()); }

    // The bank's name; empty for a slot without bank.
    std::string BankName(uint64_t slot) {
        SharedPtr<Bank> bank;
        std::string name;
        if (!Store().Load(slot, bank) || !bank || !bank->GetName(name)) return std::string();
        return name;
    }

    // The archive's bytes in a file below the root; its path.
    std::string Save(const SharedPtr<ZipArchive>& archive, const std::string& name) {
        const SharedPtr<BytesBuffer> bytes = archive ? archive->GetBuffer() : SharedPtr<BytesBuffer>();
        EXPECT_TRUE(bytes);
        const std::string path = root + name;
        std::ofstream out(path, std::ios::binary);
        if (bytes) out.write(reinterpret_cast<const char*>(bytes->UnderlyingBuffer()), bytes->GetLength());
        return path;
    }

    // A token that owns the job storage, as a configuration session's does.
    SharedPtr<OwnerToken> SessionToken() {
        SharedPtr<OwnerToken> token = MakeShared<OwnerToken>();
        EXPECT_TRUE(token->TryOwn(SharedPtr<IOwningInitiziator>(storage->storage)));
        return token;
    }

    packagestest::SensorRig sensor;
    SharedPtr<ThreadPool> pool;
};

}  // namespace backuptest
