// Acquisition overhead from the start of an acquisition to its Acquired state,
// exposure excluded: a scripted sensor that ends each acquisition as soon as it
// is asked to. Beside it, the bare sensor round (start, end, raw callback) that
// every acquisition costs anyway; the ratio is what the component adds.
#include <benchmark/benchmark.h>

#include <memory>

#include "Acquisition.hpp"
#include "AcquisitionTestDevices.hpp"
#include "Gos.h"
#include "ThreadPoolTestSupport.h"
#include "TimerBio.h"

namespace {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::MakeShared;

using runtimetest::EnsureRuntime;

struct Rig {
    Rig() {
        auto* info = new HalNs::Sensor::HardwareInfo;
        info->AllowedGain = {1, 16, 1};
        sensor = std::make_unique<AcquisitionTest::ScriptedSensor>(info);
        (void)sensor->Build();
        (void)illuminator.Build();
        acquisition = MakeShared<Acquisition>(sensor.get(), &illuminator, nullptr, 500u);
    }
    std::unique_ptr<AcquisitionTest::ScriptedSensor> sensor;
    AcquisitionTest::RecordingIlluminator illuminator;
    SharedPtr<Acquisition> acquisition;
};

// Start to Acquired through the component, the end reported on the calling
// thread: buffer, work item, locks, image handler and settlement.
void BM_AcquisitionStartToAcquired(benchmark::State& state) {
    if (!EnsureRuntime()) {
        state.SkipWithError("operating-system layer not initialised");
        return;
    }
    Rig rig;
    if (!rig.acquisition || !rig.acquisition->Start()) {
        state.SkipWithError("acquisition did not start");
        return;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    (void)rig.acquisition->GetImageSize(rig.acquisition->GetCurrentConfiguration(), width, height);
    for (auto _ : state) {
        rig.sensor->Push(AcquisitionTest::Outcome::Never);
        SharedPtr<AcquisitionWorkItem> item = MakeShared<AcquisitionWorkItem>();
        if (!rig.acquisition->StartAcquisition(item, rig.acquisition->CreateImageBuffer(width, height))) {
            state.SkipWithError("acquisition refused");
            break;
        }
        rig.sensor->EndHeld(HalNs::Acquired);
        if (item->ReadState() != AcquisitionState::Acquired) {
            state.SkipWithError("not acquired");
            break;
        }
        benchmark::DoNotOptimize(item->ReadImage());
    }
    (void)rig.acquisition->Stop();
}
BENCHMARK(BM_AcquisitionStartToAcquired);

// The same with the end reported on the sensor's own completion thread, as
// the hardware does, and the caller waiting for the final state.
void BM_AcquisitionStartToAcquiredHandOff(benchmark::State& state) {
    if (!EnsureRuntime()) {
        state.SkipWithError("operating-system layer not initialised");
        return;
    }
    Rig rig;
    if (!rig.acquisition || !rig.acquisition->Start()) {
        state.SkipWithError("acquisition did not start");
        return;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    (void)rig.acquisition->GetImageSize(rig.acquisition->GetCurrentConfiguration(), width, height);
    for (auto _ : state) {
        SharedPtr<AcquisitionWorkItem> item = MakeShared<AcquisitionWorkItem>();
        if (!rig.acquisition->StartAcquisition(item, rig.acquisition->CreateImageBuffer(width, height)) ||
            item->Wait(10000000) != VivedOzuzoveDezezazudNs::PromiseWaitResult::Resolved) {
            state.SkipWithError("acquisition failed");
            break;
        }
    }
    (void)rig.acquisition->Stop();
}
BENCHMARK(BM_AcquisitionStartToAcquiredHandOff)->UseRealTime();

// The bare sensor round: a kept buffer, start, end, a raw callback.
void CountCallback(HalNs::AcquisitionEventEnum, HalNs::IAcquisitionImage*, void* context) {
    ++*static_cast<int64_t*>(context);
}

void BM_BareSensorRound(benchmark::State& state) {
    if (!EnsureRuntime()) {
        state.SkipWithError("operating-system layer not initialised");
        return;
    }
    Rig rig;
    int64_t calls = 0;
    (void)rig.sensor->SetAcquisitionCallback(&CountCallback, &calls);
    std::unique_ptr<HalNs::MemoryAllocator> allocator(rig.sensor->CreateImageMemoryAllocator());
    HalNs::MemoryBuffer* buffer = allocator->Allocate(rig.sensor->GetNeededAcqImageBufferSize(64, 48));
    for (auto _ : state) {
        rig.sensor->Push(AcquisitionTest::Outcome::Never);
        if (!rig.sensor->StartAcquisition(buffer)) {
            state.SkipWithError("sensor refused");
            break;
        }
        rig.sensor->EndHeld(HalNs::Acquired);
    }
    benchmark::DoNotOptimize(calls);
    allocator->Free(buffer);
}
BENCHMARK(BM_BareSensorRound);

}  // namespace
