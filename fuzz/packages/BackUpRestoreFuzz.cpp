// Restores the input as a back-up package onto a store in a temporary folder:
// the input is the package when it opens as a ZIP archive, else the text of
// its manifest. The start runs as in the program, with force on for inputs
// of odd length; a started restore runs its parts to the end. A bank's
// application fills and then stops at the training, which refuses at once
// (the published training parameters name a pattern variant the stages have
// no form for), so no bank is committed; the environment and key/value steps
// commit what the package holds. Whatever the input, the start answers one
// of its codes, a refused start stays NotStarted, a started restore ends
// Completed or Failed, the held bank keeps its samples, and no modification
// of the three stores is left open.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ApplyBackUpWorkItem.hpp"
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

constexpr uint64_t Held = 3;
constexpr RowColumn Margin{3, 5};

struct Device {
    std::string root = storagetest::NewRoot();
    std::unique_ptr<storagetest::StartedStorage> storage;
    packagestest::SensorRig sensor;
    SharedPtr<ThreadPool> pool;
    SharedPtr<OwnerToken> token = MakeShared<OwnerToken>();
    uint64_t samples = 0;

    bool Make() {
        DeviceInformation device;
        if (!packagestest::ReadSimulatedDevice(ZUL_SIM_TREES, device)) return false;
        device.trainParameters.pixelType = 2;

        storage = std::make_unique<storagetest::StartedStorage>(root);
        if (!storage->storage->IsStarted() || !sensor.acquisition) return false;
        // After the store, whose set-up publishes a device of its own.
        ReservedArea::Publish(device);
        storage->supervisor->jobStorage = storage->storage;
        storage->supervisor->acquisition = sensor.acquisition;
        pool = runtimetest::MakeStartedPool(1, "FuzzBackUp");
        if (!pool || !storage->supervisor->StartFinalizationQueue()) return false;
        // The configuration session's token holds the store throughout.
        if (!token->TryOwn(SharedPtr<IOwningInitiziator>(storage->storage))) return false;

        SharedPtr<BankFill> fill =
            storage->storage->FillBank(Held, RowColumn{1, 2}, RowColumn{16, 16}, BankPhotometry{1, 0, 100}, 10);
        if (!fill) return false;
        for (int32_t label : {0, 1}) {
            if (fill->AddSample(label, RowColumn{1, 1}, *StripeTexture(label, 20, 20, 5)) == ~uint64_t{0}) return false;
        }
        if (!storagetest::WriteRequiredKeys(*storage->storage, *fill, "kept") || !fill->Commit(token)) return false;
        samples = HeldSamples();
        return samples == 2;
    }

    uint64_t HeldSamples() {
        SharedPtr<Bank> bank;
        return storage->storage->Load(Held, bank) && bank ? bank->SamplesCount() : 0;
    }

    // Every store's writer is free: a modification of each opens.
    bool WritersFree() {
        JobStorage& store = *storage->storage;
        SharedPtr<BankUpdate> bank;
        if (!store.ModifyBank(Held, bank) || !bank) return false;
        bank->Abandon();
        return store.ModifyEnvironment() && store.ModifyKeyValue();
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
    SharedPtr<ApplyBackUpWorkItem> item = MakeShared<ApplyBackUpWorkItem>();
    const int32_t code =
        item->Start(device.storage->supervisor, device.pool, device.token, size % 2 == 1, Margin, package);
    if (code != 0 && code != 2 && code != 7 && code != 8) std::abort();
    if (code == 0) {
        (void)item->Wait(-1);
        const ApplyBackUpState::scope state = item->ReadState();
        if (state != ApplyBackUpState::Completed && state != ApplyBackUpState::Failed) std::abort();
    } else if (item->ReadState() != ApplyBackUpState::NotStarted) {
        std::abort();
    }
    item.Reset();
    if (device.HeldSamples() != device.samples || !device.WritersFree()) std::abort();
    return 0;
}
