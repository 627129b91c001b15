// Applies the input as a job package to a bank of a store in a temporary
// folder: the input is the package when it opens as a ZIP archive, else the
// text of its manifest. The start and the fill run as in the program; the
// training then refuses at once (the published training parameters name a
// pattern variant the stages have no form for), so nothing is committed.
// Whatever the input, the work item ends final and never Completed, the job
// store is given back and its writer is free, and the destination bank keeps
// its sample count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ApplyJobWorkItem.hpp"
#include "JobPackageTestSupport.hpp"
#include "ReservedArea.hpp"
#include "StorageTestSupport.h"
#include "ThreadPoolTestSupport.h"

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::ZipArchive;

namespace {

constexpr uint64_t Destination = 3;
constexpr RowColumn Margin{3, 5};

struct Device {
    std::string root = storagetest::NewRoot();
    std::unique_ptr<storagetest::StartedStorage> storage;
    packagestest::SensorRig sensor;
    SharedPtr<ThreadPool> pool;
    SharedPtr<OwnerToken> token = MakeShared<OwnerToken>();
    uint64_t samples = 0;

    bool Make() {
        // The simulated camera's device information, with training
        // parameters the training core refuses before any work.
        DeviceInformation device;
        if (!packagestest::ReadSimulatedDevice(ZUL_SIM_TREES, device)) return false;
        device.trainParameters.pixelType = 2;

        storage = std::make_unique<storagetest::StartedStorage>(root);
        if (!storage->storage->IsStarted() || !sensor.acquisition) return false;
        // After the store, whose set-up publishes a device of its own.
        ReservedArea::Publish(device);
        storage->supervisor->jobStorage = storage->storage;
        storage->supervisor->acquisition = sensor.acquisition;
        pool = runtimetest::MakeStartedPool(1, "FuzzApply");
        if (!pool || !storage->supervisor->StartFinalizationQueue()) return false;

        // A bank the applications may replace.
        SharedPtr<BankFill> fill =
            storage->storage->FillBank(Destination, RowColumn{1, 2}, RowColumn{16, 16}, BankPhotometry{1, 0, 100}, 10);
        if (!fill) return false;
        for (int32_t label : {0, 1}) {
            if (fill->AddSample(label, RowColumn{1, 1}, *StripeTexture(label, 20, 20, 5)) == ~uint64_t{0}) return false;
        }
        if (!storagetest::WriteRequiredKeys(*storage->storage, *fill, "kept") || !fill->Commit(nullptr)) return false;
        samples = BankSamples();
        return samples == 2;
    }

    uint64_t BankSamples() {
        SharedPtr<Bank> bank;
        return storage->storage->Load(Destination, bank) && bank ? bank->SamplesCount() : 0;
    }

    bool WriterFree() {
        SharedPtr<BankUpdate> update;
        if (!storage->storage->ModifyBank(Destination, update) || !update) return false;
        update->Abandon();
        return true;
    }
};

Device& TheDevice() {
    static Device* const device = [] {
        Device* made = new Device;
        if (!made->Make()) std::abort();
        return made;
    }();
    return *device;
}

SharedPtr<ZipArchive> PackageOf(const uint8_t* data, size_t size) {
    SharedPtr<BytesBuffer> bytes =
        MakeShared<BytesBuffer>(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
    SharedPtr<ZipArchive> archive = MakeShared<ZipArchive>(bytes);
    if (archive && archive->IsInstanced()) return archive;
    return packagestest::OpenZip(packagestest::ZipBytes({{"package.manifest", std::string(data, data + size)}}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    Device& device = TheDevice();
    const SharedPtr<ZipArchive> package = PackageOf(data, size);
    if (!package) return 0;
    const DefaultJobOptions& defaults = device.storage->storage->Defaults().defaultEnvironmentOptions.defaultJobOptions;
    SharedPtr<ApplyJobWorkItem> item = MakeShared<ApplyJobWorkItem>();
    const int32_t code = item->Start(device.storage->supervisor, device.sensor.acquisition, device.storage->storage,
                                     device.pool, device.token, device.token, true, Destination, Margin, defaults,
                                     package);
    if (code < 0 || code > 3) std::abort();
    if (code == 0) {
        (void)item->Wait(-1);
        const ApplyPackageState::scope state = item->ReadState();
        if (state != ApplyPackageState::Failed && state != ApplyPackageState::Cancelled) std::abort();
    } else if (item->ReadState() != ApplyPackageState::NotStarted) {
        std::abort();
    }
    if (device.token->Owns(*device.storage->storage) || !device.WriterFree() ||
        device.BankSamples() != device.samples) {
        std::abort();
    }
    return 0;
}
