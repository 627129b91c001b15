// Wall time of a training of the running job: started from the panel (a
// medium hold, then a long hold on each label: the job is trained again
// from its stored samples and committed) against the same training started
// directly on a TrainWorkingItem over a modification of the same bank, with
// its model stored and committed the same way. Both runs share one rig and
// alternate, so that load hits both alike; the ratio is panel / direct.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "GosDesktop.h"
#include "HMITestSupport.hpp"
#include "JobStorage.hpp"
#include "ReservedArea.hpp"
#include "ShortRun.hpp"
#include "StorageTestSupport.h"
#include "TrainWorkingItem.hpp"

namespace {

using namespace hmitest;
using Clock = std::chrono::steady_clock;

constexpr uint64_t Slot = 6;
// Samples added to the two of the stored job.
constexpr uint32_t SampleCount = 78;

class Bench {
public:
    bool SetUp() {
        panel.rig.sensorColumns = 320;
        panel.rig.sensorRows = 240;
        if (!panel.SetUp()) {
            return false;
        }
        DeviceInformation information;
        information.numberOfBanks = 32;
        TrainParameters& train = information.trainParameters;
        train.xCellSize = train.yCellSize = 20;
        train.xAugmentationStepCount = train.yAugmentationStepCount = 3;
        train.xAugmentationStep = train.yAugmentationStep = 2;
        ReservedArea::Publish(information);
        if (!panel.CommitRemotes({}) || !panel.rig.StoreBank(Slot, modestest::BankSpec{NullableInt(0), {"INPUT_1"},
                                                                                        {"Good", "Bad"}, {100, 100}})) {
            return false;
        }
        // More samples of both labels, so that the training has work to do.
        SharedPtr<BankUpdate> update;
        if (!panel.rig.storage->ModifyBank(Slot, update) || !update) {
            return false;
        }
        for (uint32_t i = 0; i < SampleCount; ++i) {
            SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler> image = classificationtest::MakeImage(96, 72);
            classificationtest::Fill(image, 100u + i);
            (void)update->AddSample(static_cast<int32_t>(i % 2), RowColumn{0, 0}, *image);
        }
        if (!update->Commit(SharedPtr<OwnerToken>())) {
            return false;
        }
        update.Reset();
        running = panel.rig.storage->runningState.DynamicCast<IDeviceState>();
        SharedPtr<IDeviceState> previous;
        if (!panel.rig.State().SwitchCurrentBank(Slot, nullptr, SharedPtr<OwnerToken>()) ||
            !panel.rig.supervisor->SwitchCurrentState(running, previous, MakeShared<OwnerToken>())) {
            return false;
        }
        panel.clock.display = ScriptClock::Display::Stepped;
        return panel.StartParked();
    }
    void TearDown() { panel.TearDown(); }

    // A medium hold, then a long hold per label; the wall time of the turn.
    bool PanelTraining(double& seconds) {
        size_t menu = 0;
        int level = 0;
        const uint64_t failed = panel.hmi->FailedTurns();
        panel.clock.onWait = [&](size_t, long timeout) {
            if (timeout == HMI::BusyStepUs) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                return;
            }
            if (timeout == -1 || timeout == HMI::BlinkStepUs) {
                if (menu > 0 && menu <= 2 && !panel.button->GetValue()) {
                    level = 0;
                    panel.button->Press();
                }
                return;
            }
            if (timeout == HMI::BeepUs) {
                return;
            }
            if (level++ == (menu == 0 ? 2 : 4)) {
                panel.button->Release();
                ++menu;
            }
        };
        const Clock::time_point start = Clock::now();
        panel.button->Press();
        const bool ended = runtimetest::Eventually([&] { return menu > 2 && !panel.hmi->GetPanelToken(); });
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        panel.clock.onWait = nullptr;
        panel.button->Release();
        return ended && panel.hmi->FailedTurns() == failed;
    }

    // The same training on the work item, stored and committed.
    bool DirectTraining(double& seconds) {
        const Clock::time_point start = Clock::now();
        SharedPtr<BankUpdate> update;
        RowColumn shape;
        std::vector<JobLabel> labels;
        if (!panel.rig.storage->ModifyBank(Slot, update) || !update || !update->GetShape(shape) ||
            !update->GetLabels(labels)) {
            return false;
        }
        const SharedPtr<TrainWorkingItem> item = MakeShared<TrainWorkingItem>();
        uint64_t enqueued = 0;
        if (!item->TryStart(panel.rig.supervisor, panel.hmi->GetThreadPool(), shape, update->BeginSamplesModifier(),
                            update->EndSamplesModifier(), labels.begin(), labels.end(), ReservedArea::TrainParams(),
                            enqueued)) {
            return false;
        }
        (void)item->Wait(-1, nullptr);
        const SharedPtr<ModelParameters> model = item->ReadResult();
        const bool stored = model && update->SetChain(*model) && update->Commit(SharedPtr<OwnerToken>());
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return stored;
    }

    PanelRig panel;
    SharedPtr<IDeviceState> running;
};

void PanelAgainstDirectTraining(benchmark::State& state) {
    (void)GOSDESKTOP_InitFineTimer();
    Bench bench;
    if (!bench.SetUp()) {
        state.SkipWithError("the rig could not be set up");
        bench.TearDown();
        return;
    }
    double panelSeconds = 0;
    double directSeconds = 0;
    for (auto _ : state) {
        double p = 0;
        double d = 0;
        if (!bench.PanelTraining(p) || !bench.DirectTraining(d)) {
            state.SkipWithError("a training did not commit");
            break;
        }
        panelSeconds += p;
        directSeconds += d;
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0 && directSeconds > 0) {
        state.counters["panel_ms"] = 1000.0 * panelSeconds / n;
        state.counters["direct_ms"] = 1000.0 * directSeconds / n;
        state.counters["ratio"] = panelSeconds / directSeconds;
    }
    bench.TearDown();
}

BENCHMARK(PanelAgainstDirectTraining)->Unit(benchmark::kMillisecond)->Iterations(zulbench::FullOrShort<int64_t>(10, 1))->UseRealTime();

}  // namespace
