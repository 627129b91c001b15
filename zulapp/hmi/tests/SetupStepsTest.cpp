// The set-up steps, composed by a small training sequence that a medium
// hold starts on the front-panel thread: every way out of it returns its
// result, gives the inputs and the running state back, and leaves the
// store as it was (mdb_dump before and after).
#include <functional>
#include <thread>

#include "Acquisition.hpp"
#include "AcquisitionTestDevices.hpp"
#include "Environment.hpp"
#include "FilesPaths.hpp"
#include "HMITestSupport.hpp"
#include "JobStorage.hpp"
#include "SetupSequence.hpp"
#include "StorageTestSupport.h"

namespace setup_steps_test {

using namespace hmitest;

namespace {

using AcquisitionTest::Outcome;

// Presses on the running bank's labels, a long hold to train: the shape of
// the push-button training, over the shared steps.
class StepsSequence final : public IPanelSequences {
public:
    int TrainRunningJob(HMI& hmi, const SharedPtr<RunningDeviceState>& running) override {
        SetupSequence s(hmi, running);
        s.ReadEnvironment();
        if (!s.TakeInputs()) {
            // The client gives its input back before the running job starts
            // again (a running job cannot start without its inputs).
            if (afterRefusal) {
                afterRefusal();
            }
            return Done(s.Exit(FunctionFailed));
        }
        inHmiState = hmi.GetSupervisor()->GetCurrentState().Get() ==
                     SharedPtr<IDeviceState>(hmi.GetHmiState()).Get();
        runningStopped = !running->IsStarted();
        SharedPtr<BankUpdate> update;
        if (!hmi.GetJobStorage()->ModifyBank(6, update) || !update) {
            return Done(s.Exit(FunctionFailed));
        }
        s.provider = update;
        RowColumn shape;
        if (!update->GetLabels(s.effectiveLabels) || !update->GetShape(shape)) {
            return Done(s.Exit(FunctionFailed));
        }
        s.effectiveLabels.resize(std::min(s.effectiveLabels.size(), labelsKept));
        const SharedPtr<Acquisition> acquisition = hmi.GetAcquisition();
        if (!acquisition->GetImageSize(acquisition->GetCurrentConfiguration(), s.imageWidth, s.imageHeight)) {
            return Done(s.Exit(FunctionFailed));
        }
        for (;;) {
            long menu = 0;
            int result = FunctionCompleted;
            if (!s.PressStep(s.LabelLeds(s.effectiveLabels[0].name), false, menu, result)) {
                return Done(s.Exit(result));
            }
            if (menu == HMI::MenuMedium) {
                return Done(s.Exit(FunctionCompleted, SetupSequence::Feedback::Abort));
            }
            if (menu == HMI::MenuLong) {
                break;
            }
            AcquisitionImagePtr image;
            switch (s.Acquire(image)) {
                case HMI::WorkDone:
                    break;
                case HMI::WorkCancelledByUser:
                    return Done(s.Exit(FunctionCompleted, SetupSequence::Feedback::Abort));
                case HMI::PanelStopping:
                    return Done(s.Exit(FunctionStopped));
                default:
                    return Done(s.Exit(FunctionFailed));
            }
            s.StoreSample(0, image);
            images += image ? 1 : 0;
            presses = static_cast<int>(s.Presses(0));
        }
        SharedPtr<ModelParameters> model;
        int result = FunctionCompleted;
        SetupSequence::Feedback feedback = SetupSequence::Feedback::None;
        if (!s.Train(shape, model, result, feedback)) {
            return Done(s.Exit(result, feedback));
        }
        if (!update->SetChain(*model) || !s.Commit()) {
            return Done(s.Exit(FunctionFailed));
        }
        return Done(s.Exit(FunctionCompleted, SetupSequence::Feedback::Success));
    }
    int AutoSetupNewJob(HMI&, const SharedPtr<RunningDeviceState>&) override { return FunctionCompleted; }

    int Done(int value) {
        result = value;
        ++ended;
        return value;
    }

    size_t labelsKept = 2;
    std::function<void()> afterRefusal;
    std::atomic<int> ended{0};
    std::atomic<int> result{-1};
    std::atomic<int> images{0};
    std::atomic<int> presses{0};
    std::atomic<bool> inHmiState{false};
    std::atomic<bool> runningStopped{false};
};

class SetupStepsTest : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        running = panel.rig.storage->runningState.DynamicCast<IDeviceState>();
        ASSERT_TRUE(panel.CommitRemotes({}));
        ASSERT_TRUE(panel.rig.StoreBank(6, modestest::BankSpec{NullableInt(0)}));
        ASSERT_TRUE(panel.rig.State().SwitchCurrentBank(6, nullptr, SharedPtr<OwnerToken>()));
        SharedPtr<IDeviceState> previous;
        ASSERT_TRUE(panel.rig.supervisor->SwitchCurrentState(running, previous, MakeShared<OwnerToken>()));
        panel.clock.display = ScriptClock::Display::Stepped;
        panel.hmi->SetPanelSequences(sequence);
        ASSERT_TRUE(panel.StartParked());
    }

    std::string Dump() {
        std::string dump;
        for (const char* suffix : {"ENV", "IMAGES", "MAPS"}) {
            dump += storagetest::Peer(std::string("mdb_dump -s '6.") + suffix + "'", FilesPaths::JobsFolderPath());
        }
        return dump;
    }

    StepsSequence sequence;
    SharedPtr<IDeviceState> running;
};

TEST_F(SetupStepsTest, EveryExitGivesTheDeviceBack) {
    enum Script { Hold, Short, Stop, Fail };
    struct Case {
        const char* name;
        std::vector<Script> presses;  // the medium hold that starts the turn comes first
        std::vector<Outcome> acquisitions;
        size_t labels;
        bool foreignInput;
        int result;
        const char* blink;  // the LED lit at the end of a feedback blink
        int images;
    } cases[] = {
        {"inputs held by another client", {}, {}, 2, true, FunctionFailed, "00100000", 0},
        {"medium hold at the press", {Hold}, {}, 2, false, FunctionCompleted, "00100000", 0},
        {"stop during the press wait", {Stop}, {}, 2, false, FunctionStopped, nullptr, 0},
        {"press wait failed", {Fail}, {}, 2, false, FunctionFailed, "00100000", 0},
        {"acquisition without image, then a refused training", {Short, Short}, {Outcome::Fail, Outcome::Deliver},
         1, false, FunctionFailed, "00100000", 1},
        // The set-up image (the sensor's 64 x 48) cannot hold the job's
        // padded window: the training ends without a model.
        {"training without a model", {Short}, {Outcome::Deliver}, 2, false, FunctionFailed, "00100000", 1},
    };
    const std::string before = Dump();
    ASSERT_NE(before.find("DATA=END"), std::string::npos) << before;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!panel.hmi->IsStarted()) {
            ASSERT_TRUE(panel.StartParked());
        }
        sequence.ended = 0;
        sequence.images = 0;
        sequence.labelsKept = c.labels;
        const SharedPtr<Input> input1 = panel.rig.supervisor->GetInput(HalNs::INPUT_1);
        const SharedPtr<OwnerToken> foreign = MakeShared<OwnerToken>();
        sequence.afterRefusal = nullptr;
        if (c.foreignInput) {
            panel.rig.State().OutputToken()->Release(SharedPtr<IOwningInitiziator>(input1));
            ASSERT_TRUE(foreign->TryOwn(SharedPtr<IOwningInitiziator>(input1)));
            sequence.afterRefusal = [&] {
                EXPECT_EQ(input1->GetOwner().Get(), foreign.Get()) << "the panel took nothing";
                foreign->ReleaseAll();
            };
        }
        for (Outcome outcome : c.acquisitions) {
            panel.rig.sensor->Push(outcome);
        }
        // The hold menu's release waits: the turn's own (released at level
        // 2), then one menu per scripted press.
        size_t menu = 0;
        int level = 0;
        std::thread stopper;
        std::vector<std::string> blink;
        panel.clock.onSleep = [&](long) { blink.push_back(panel.LedStates()); };
        bool stopping = false;
        panel.clock.onWait = [&](size_t, long timeout) {
            if (stopping) {
                return;
            }
            if (timeout == -1 || timeout == HMI::BlinkStepUs) {
                // A press wait: the next scripted press, then the long hold.
                if (menu > c.presses.size() + 1 || panel.button->GetValue()) {
                    return;
                }
                level = 0;
                if (menu > 0 && menu <= c.presses.size() && c.presses[menu - 1] == Stop) {
                    stopping = true;
                    stopper = std::thread([&] { (void)panel.hmi->Stop(); });
                    return;
                }
                if (menu > 0 && menu <= c.presses.size() && c.presses[menu - 1] == Fail) {
                    stopping = true;
                    panel.clock.failNext = true;
                    return;
                }
                panel.button->Press();
                return;
            }
            if (timeout == HMI::BeepUs || timeout == HMI::BusyStepUs) {
                return;
            }
            // A release wait of the hold menu: the turn's own (menu 0, a
            // medium hold), a scripted press, or the final long hold.
            const Script script = menu == 0 ? Hold : menu <= c.presses.size() ? c.presses[menu - 1] : Stop;
            const int releaseAt = script == Hold ? 2 : script == Short ? 0 : 4;
            if (level++ == releaseAt) {
                panel.button->Release();
                ++menu;
            }
        };
        panel.button->Press();
        ASSERT_TRUE(runtimetest::Eventually([&] { return sequence.ended.load() == 1; }));
        // The panel's token goes first, then the device and the store it held.
        ASSERT_TRUE(runtimetest::Eventually([&] {
            return !panel.hmi->GetPanelToken() && !panel.rig.supervisor->GetOwner() && !panel.rig.storage->GetOwner();
        }));
        if (stopper.joinable()) {
            stopper.join();
        }
        panel.clock.onWait = nullptr;
        panel.clock.onSleep = nullptr;
        panel.button->Release();

        EXPECT_EQ(sequence.result.load(), c.result);
        EXPECT_EQ(sequence.images.load(), c.images);
        if (c.blink != nullptr) {
            ASSERT_FALSE(blink.empty());
            EXPECT_EQ(blink.back().substr(0, 7), std::string(c.blink).substr(0, 7));
        } else {
            EXPECT_TRUE(blink.empty());
        }
        if (!c.foreignInput) {
            EXPECT_TRUE(sequence.inHmiState.load());
            EXPECT_TRUE(sequence.runningStopped.load());
        }
        // The inputs and the running state are back.
        EXPECT_EQ(panel.rig.supervisor->GetCurrentState().Get(), running.Get());
        EXPECT_TRUE(running->IsStarted());
        EXPECT_FALSE(panel.hmi->GetHmiState()->IsStarted());
        EXPECT_FALSE(panel.rig.supervisor->GetOwner());
        EXPECT_FALSE(panel.rig.storage->GetOwner());
        EXPECT_EQ(input1->GetOwner().Get(), panel.rig.State().OutputToken().Get()) << "the running job's again";
        EXPECT_TRUE(Dump() == before) << "nothing uncommitted reaches the store";
    }
}

}  // namespace

}  // namespace setup_steps_test
