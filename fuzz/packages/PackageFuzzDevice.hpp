// The device the package fuzz targets apply their inputs to: a store in a
// temporary folder over the simulated camera's defaults, an acquisition over
// a scripted sensor, a one-worker pool, the finalization queue, and a bank
// of two samples in slot Held that the applications may replace. The
// published training parameters name a pattern variant the training stages
// have no form for, so a training refuses at once and nothing is committed
// to a bank. Made once per process; a set-up that fails aborts.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "JobPackageTestSupport.hpp"
#include "ReservedArea.hpp"
#include "StorageTestSupport.h"
#include "ThreadPoolTestSupport.h"
#include "TestPaths.hpp"

namespace packagesfuzz {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::ZipArchive;

constexpr uint64_t Held = 3;
constexpr RowColumn Margin{3, 5};

struct Device {
    std::string root = storagetest::NewRoot();
    std::unique_ptr<storagetest::StartedStorage> storage;
    packagestest::SensorRig sensor;
    SharedPtr<ThreadPool> pool;
    SharedPtr<OwnerToken> token = MakeShared<OwnerToken>();
    uint64_t samples = 0;

    bool Make(const char* poolName) {
        DeviceInformation device;
        if (!packagestest::ReadSimulatedDevice(testpaths::SourcePath("sim"), device)) return false;
        device.trainParameters.pixelType = 2;

        storage = std::make_unique<storagetest::StartedStorage>(root);
        if (!storage->storage->IsStarted() || !sensor.acquisition) return false;
        // After the store, whose set-up publishes a device of its own.
        ReservedArea::Publish(device);
        storage->supervisor->jobStorage = storage->storage;
        storage->supervisor->acquisition = sensor.acquisition;
        pool = runtimetest::MakeStartedPool(1, poolName);
        if (!pool || !storage->supervisor->StartFinalizationQueue()) return false;

        SharedPtr<BankFill> fill =
            storage->storage->FillBank(Held, RowColumn{1, 2}, RowColumn{16, 16}, BankPhotometry{1, 0, 100}, 10);
        if (!fill) return false;
        for (int32_t label : {0, 1}) {
            if (fill->AddSample(label, RowColumn{1, 1}, *StripeTexture(label, 20, 20, 5)) == ~uint64_t{0}) return false;
        }
        if (!storagetest::WriteRequiredKeys(*storage->storage, *fill, "kept") || !fill->Commit(nullptr)) return false;
        samples = HeldSamples();
        return samples == 2;
    }

    uint64_t HeldSamples() {
        SharedPtr<Bank> bank;
        return storage->storage->Load(Held, bank) && bank ? bank->SamplesCount() : 0;
    }

    // The jobs store's writer is free: the held bank can be modified.
    bool WriterFree() {
        SharedPtr<BankUpdate> update;
        if (!storage->storage->ModifyBank(Held, update) || !update) return false;
        update->Abandon();
        return true;
    }
};

// The device, made at the first call with a pool of that name.
inline Device& TheDevice(const char* poolName) {
    static Device* const device = [poolName] {
        Device* made = new Device;
        if (!made->Make(poolName)) std::abort();
        return made;
    }();
    return *device;
}

// The input as an archive when it opens as one, else as the text of the
// manifest of an archive that holds nothing else.
inline SharedPtr<ZipArchive> PackageOf(const uint8_t* data, size_t size) {
    SharedPtr<BytesBuffer> bytes =
        MakeShared<BytesBuffer>(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
    SharedPtr<ZipArchive> archive = MakeShared<ZipArchive>(bytes);
    if (archive && archive->IsInstanced()) return archive;
    return packagestest::OpenZip(packagestest::ZipBytes({{"package.manifest", std::string(data, data + size)}}));
}

}  // namespace packagesfuzz
