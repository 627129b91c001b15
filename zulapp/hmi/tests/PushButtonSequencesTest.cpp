// The push-button sequences on the panel's test rig: the training of the
// running job walks the bank's labels under one shared quota and commits a
// new model; every other end leaves the store byte for byte as it was
// (mdb_dump before and after) and gives the running state back.
#include <chrono>
#include <functional>
#include <thread>

#include "Acquisition.hpp"
#include "FilesPaths.hpp"
#include "FocusSetupTestSupport.hpp"
#include "HMITestSupport.hpp"
#include "JobStorage.hpp"
#include "ReservedArea.hpp"
#include "RunningDeviceState.hpp"
#include "SensorWindow.hpp"
#include "StorageTestSupport.h"
#include "ThreadPoolTestSupport.h"
#include "ZIDUD.Timer.hpp"

namespace push_button_sequences_test {

using namespace hmitest;

namespace {

// MediumWhileBusy: a medium hold made during the busy wait that follows.
enum Press { Short, Medium, Long, Stop, MediumWhileBusy };

// What one panel turn showed.
struct Turn {
    std::vector<bool> steady;  // per scripted press: the wait before it was steady
    std::string blink;         // the LEDs at the end of the last feedback blink
    uint64_t failed = 0;       // failure blinks of the thread
};

// Replaces the first occurrence of what in text.
void Replace(std::string& text, const std::string& what, const std::string& with) {
    const size_t at = text.find(what);
    ASSERT_NE(at, std::string::npos) << what;
    text.replace(at, what.size(), with);
}

// The sample lens, with a hook the focus reaches as it asks for the
// positions of a pass.
class FocusLens final : public ImageSetupTest::SampleLens {
public:
    std::vector<int32_t> GetSamplesForAutofocus(int32_t from, int32_t to, int32_t count) override {
        if (onRequest) {
            onRequest();
        }
        return SampleLens::GetSamplesForAutofocus(from, to, count);
    }
    std::function<void()> onRequest;
};

class PushButtonTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A sensor large enough for the job's window around its anchor.
        panel.rig.sensorColumns = 320;
        panel.rig.sensorRows = 240;
        panel.rig.focusLens = &lens;
        std::string defaults = storagetest::SimulatedDefaults();
        const std::string max = "maxnumberofimages=\"200\"";
        Replace(defaults, max, "maxnumberofimages=\"" + std::to_string(maxImages) + "\"");
        // The defaults show Good on the green spot and Bad on the red one,
        // so the press waits have LEDs to blink.
        for (const auto& [what, with] : edits) {
            Replace(defaults, what, with);
        }
        panel.defaults = defaults;
        ASSERT_TRUE(panel.SetUp());
        // Beeps with the button released are not a hold menu's: they are
        // counted with the images the sensor had started by then.
        panel.fakeBeeper->onBeep = [this] {
            if (!panel.button->GetValue()) {
                startsAtReadyBeep = panel.rig.sensor->starts.load();
                readyBeeps.fetch_add(1);
            }
        };
        // Small cells and margins: the stored samples and the set-up images
        // both hold the job's padded window, and a training takes little time.
        DeviceInformation information;
        information.numberOfBanks = 32;
        information.fovRow = 40;
        information.fovCol = 60;
        information.minExposureTime = 10;
        information.maxExposureTime = 20000;
        information.minFocusDistance = 100;
        information.maxFocusDistance = 300;
        TrainParameters& train = information.trainParameters;
        train.xCellSize = train.yCellSize = 20;
        train.xAugmentationStepCount = train.yAugmentationStepCount = 1;
        train.xAugmentationStep = train.yAugmentationStep = 2;
        ReservedArea::Publish(information);
        running = panel.rig.storage->runningState.DynamicCast<IDeviceState>();
        ASSERT_TRUE(panel.CommitRemotes({}));
        ASSERT_TRUE(panel.rig.StoreBank(6, modestest::BankSpec{NullableInt(0), {"INPUT_1"}, labels, {100, 100}}));
        ASSERT_TRUE(panel.rig.State().SwitchCurrentBank(6, nullptr, SharedPtr<OwnerToken>()));
        SharedPtr<IDeviceState> previous;
        ASSERT_TRUE(panel.rig.supervisor->SwitchCurrentState(running, previous, MakeShared<OwnerToken>()));
        panel.clock.display = ScriptClock::Display::Stepped;
        ASSERT_TRUE(panel.StartParked());
        // The running job's (none when its bank does not run).
        inputOwner = panel.rig.supervisor->GetInput(HalNs::INPUT_1)->GetOwner();
    }
    void TearDown() override { panel.TearDown(); }

    std::string Dump() {
        std::string dump;
        for (const char* suffix : {"ENV", "IMAGES", "MAPS"}) {
            dump += storagetest::Peer(std::string("mdb_dump -s '6.") + suffix + "'", FilesPaths::JobsFolderPath());
        }
        return dump;
    }

    // A panel turn opened by a hold (Medium: the training, Long: the
    // set-up), then the scripted presses; Stop asks the panel to stop at
    // that press wait.
    Turn Run(Press opening, const std::vector<Press>& presses, bool stopAtFirstBusyWait = false) {
        Turn turn;
        if (!panel.hmi->IsStarted()) {
            EXPECT_TRUE(panel.StartParked());
        }
        const uint64_t failedBefore = panel.hmi->FailedTurns();
        size_t menu = 0;  // hold menus begun: the opening one, then one per press
        int level = 0;
        bool stopping = false;
        std::thread stopper;
        panel.clock.onSleep = [&](long) { turn.blink = panel.LedStates(); };
        panel.clock.onWait = [&](size_t, long timeout) {
            if (stopping) {
                return;
            }
            if (timeout == HMI::BusyStepUs && stopAtFirstBusyWait) {
                stopping = true;
                stopper = std::thread([&] { (void)panel.hmi->Stop(); });
                return;
            }
            if (timeout == HMI::BusyStepUs) {
                if (menu >= 1 && menu <= presses.size() && presses[menu - 1] == MediumWhileBusy &&
                    !panel.button->GetValue()) {
                    level = 0;
                    panel.button->Press();
                    return;
                }
                if (onBusy) {
                    onBusy();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return;
            }
            if (timeout == -1 || timeout == HMI::BlinkStepUs) {
                if (menu == 0 || panel.button->GetValue()) {
                    return;
                }
                if (menu > presses.size()) {
                    ADD_FAILURE() << "a press wait beyond the script";
                    stopping = true;
                    stopper = std::thread([&] { (void)panel.hmi->Stop(); });
                    return;
                }
                level = 0;
                turn.steady.push_back(timeout == -1);
                if (presses[menu - 1] == Stop) {
                    stopping = true;
                    stopper = std::thread([&] { (void)panel.hmi->Stop(); });
                    return;
                }
                panel.button->Press();
                return;
            }
            if (timeout == HMI::BeepUs) {
                return;
            }
            // A release wait of a hold menu.
            const Press press = menu == 0 ? opening : presses[menu - 1];
            const int releaseAt = press == Short ? 0 : press == Medium || press == MediumWhileBusy ? 2 : 4;
            if (level++ == releaseAt) {
                panel.button->Release();
                ++menu;
            }
        };
        panel.button->Press();
        EXPECT_TRUE(runtimetest::Eventually([&] { return menu > 0; }));
        // The panel's token goes first, then the device and the store it held.
        EXPECT_TRUE(runtimetest::Eventually([&] {
            return !panel.hmi->GetPanelToken() && !panel.rig.supervisor->GetOwner() && !panel.rig.storage->GetOwner();
        }));
        if (stopper.joinable()) {
            stopper.join();
        }
        // The thread is back in its idle display, or ended by the stop.
        EXPECT_TRUE(runtimetest::Eventually([&] { return stopping || panel.clock.DisplayWaits() > 0; }));
        panel.clock.onWait = nullptr;
        panel.clock.onSleep = nullptr;
        panel.button->Release();
        turn.failed = panel.hmi->FailedTurns() - failedBefore;
        return turn;
    }

    // The inputs, the running state and the owners are back.
    void ExpectDeviceBack() {
        EXPECT_EQ(panel.rig.supervisor->GetInput(HalNs::INPUT_1)->GetOwner().Get(), inputOwner.Get());
        EXPECT_EQ(panel.rig.supervisor->GetCurrentState().Get(), running.Get());
        EXPECT_TRUE(running->IsStarted());
        EXPECT_FALSE(panel.hmi->GetHmiState()->IsStarted());
        EXPECT_FALSE(panel.rig.supervisor->GetOwner());
        EXPECT_FALSE(panel.rig.storage->GetOwner());
    }

    uint64_t Samples() {
        SharedPtr<Bank> bank;
        EXPECT_TRUE(panel.rig.storage->Load(6, bank));
        return bank ? bank->SamplesCount() : 0;
    }

    SharedPtr<Bank> RunningBank() {
        return panel.rig.State().GetSnapshot().bank;
    }

    FocusLens lens;
    std::atomic<int> readyBeeps{0};
    std::atomic<int> startsAtReadyBeep{-1};
    // Called at every busy wait of a turn the script does not end there.
    std::function<void()> onBusy;
    SharedPtr<OwnerToken> inputOwner;
    uint64_t maxImages = 200;
    // Further changes of the defaults document.
    std::vector<std::pair<std::string, std::string>> edits;
    std::vector<std::string> labels{"Good", "Bad"};
    PanelRig panel;
    SharedPtr<IDeviceState> running;
};

constexpr const char* SuccessBlink = "0100000";
constexpr const char* AbortBlink = "0010000";

TEST_F(PushButtonTest, TrainingAddsSamplesUnderTheQuotaAndCommits) {
    ASSERT_TRUE(RunningBank());
    const std::string stored = Dump();
    // Two samples of Good, none of Bad, then the training.
    const Turn turn = Run(Medium, {Short, Short, Long, Long});
    EXPECT_EQ(turn.failed, 0u);
    EXPECT_EQ(turn.blink.substr(0, 7), SuccessBlink);
    EXPECT_EQ(turn.steady, (std::vector<bool>{false, false, false, false}));
    EXPECT_EQ(Samples(), 4u);
    EXPECT_NE(Dump(), stored);
    ExpectDeviceBack();
    const SharedPtr<Bank> after = RunningBank();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->SamplesCount(), 4u) << "the running state runs the new bank";
    SharedPtr<ModelParameters> model;
    EXPECT_TRUE(after->GetChain(model) && model);
}

TEST_F(PushButtonTest, TrainingFromStoredSamplesAloneCommits) {
    const std::string stored = Dump();
    const Turn turn = Run(Medium, {Long, Long});
    EXPECT_EQ(turn.failed, 0u);
    EXPECT_EQ(turn.blink.substr(0, 7), SuccessBlink);
    EXPECT_EQ(Samples(), 2u);
    EXPECT_NE(Dump(), stored) << "a new chain";
    ExpectDeviceBack();
}

TEST_F(PushButtonTest, TrainingEndsLeaveTheStoreAsItWas) {
    struct Case {
        const char* name;
        std::vector<Press> presses;
        const char* blink;
        bool stopped;
    } cases[] = {
        {"medium hold at the first label", {Medium}, AbortBlink, false},
        {"medium hold at the second label after a sample", {Short, Long, Medium}, AbortBlink, false},
        {"stop at a press wait", {Short, Stop}, nullptr, true},
    };
    const std::string stored = Dump();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Turn turn = Run(Medium, c.presses);
        EXPECT_EQ(turn.failed, 0u);
        if (c.blink != nullptr) {
            EXPECT_EQ(turn.blink.substr(0, 7), c.blink);
        }
        EXPECT_EQ(panel.hmi->ThreadRunning(), !c.stopped);
        EXPECT_TRUE(Dump() == stored) << "nothing uncommitted reaches the store";
        ExpectDeviceBack();
    }
}

TEST_F(PushButtonTest, MediumHoldDuringTrainingAbortsIt) {
    // Work that holds every worker of the panel's pool until the gate
    // opens: the training's work waits behind it, so that the training is
    // still running when the hold comes.
    const SharedPtr<ThreadPool> pool = panel.hmi->GetThreadPool();
    ASSERT_TRUE(pool);
    runtimetest::Gate gate;
    runtimetest::Work holding;
    holding.gate = &gate;
    std::vector<SharedPtr<ConcreteThreadPoolWorkItem>> held;
    for (uint64_t i = 0; i < pool->GetThreadCount(); ++i) {
        held.push_back(MakeShared<ConcreteThreadPoolWorkItem>(&holding.function));
        ASSERT_TRUE(held.back() && pool->TryEnqueue(SharedPtr<ThreadPoolWorkItem>(held.back())));
    }
    ASSERT_TRUE(runtimetest::Eventually(
        [&] { return holding.started.load() == static_cast<int>(pool->GetThreadCount()); }));
    const std::string stored = Dump();
    // Long holds at both labels start the training; a medium hold aborts it.
    const Turn turn = Run(Medium, {Long, Long, MediumWhileBusy});
    gate.Open();
    EXPECT_EQ(turn.failed, 0u);
    EXPECT_EQ(turn.blink.substr(0, 7), AbortBlink);
    EXPECT_TRUE(Dump() == stored) << "no new chain";
    ExpectDeviceBack();
    EXPECT_TRUE(runtimetest::Eventually(
        [&] { return holding.finished.load() == static_cast<int>(pool->GetThreadCount()); }));
}

class FullBankTest : public PushButtonTest {
protected:
    void SetUp() override {
        maxImages = 2;
        PushButtonTest::SetUp();
    }
};

TEST_F(FullBankTest, EveryLabelSteadyAndShortPressesIgnored) {
    const Turn turn = Run(Medium, {Short, Long, Short, Long});
    EXPECT_EQ(turn.steady, (std::vector<bool>{true, true, true, true}));
    EXPECT_EQ(turn.failed, 0u);
    EXPECT_EQ(turn.blink.substr(0, 7), SuccessBlink);
    EXPECT_EQ(Samples(), 2u);
    ExpectDeviceBack();
}

class SharedQuotaTest : public PushButtonTest {
protected:
    void SetUp() override {
        maxImages = 3;
        PushButtonTest::SetUp();
    }
};

TEST_F(SharedQuotaTest, SamplesOfOneLabelUseUpTheQuotaOfTheNext) {
    // Room for one sample: Good takes it, its display turns steady, a
    // further press is ignored, and Bad starts steady.
    const Turn turn = Run(Medium, {Short, Short, Long, Short, Long});
    EXPECT_EQ(turn.steady, (std::vector<bool>{false, true, true, true, true}));
    EXPECT_EQ(turn.failed, 0u);
    EXPECT_EQ(Samples(), 3u);
    ExpectDeviceBack();
}

TEST_F(PushButtonTest, AutoSetupStoresANewJobInTheRunningSlot) {
    const std::string stored = Dump();
    // Start, leave Good with its automatic sample, one sample of Bad
    // (required), leave it: the training.
    const Turn turn = Run(Long, {Short, Long, Long, Short, Long});
    EXPECT_EQ(turn.failed, 0u);
    EXPECT_EQ(turn.steady, (std::vector<bool>{false, false, false, false, false}));
    EXPECT_EQ(readyBeeps.load(), 0) << "no ready beep without triggers for the set-up";
    ExpectDeviceBack();
    SharedPtr<Bank> bank;
    ASSERT_TRUE(panel.rig.storage->Load(6, bank) && bank);
    std::string name;
    RowColumn anchor;
    RowColumn shape;
    EXPECT_TRUE(bank->GetName(name));
    EXPECT_EQ(name, "Vorpad Generated");
    EXPECT_EQ(bank->SamplesCount(), 2u);
    EXPECT_TRUE(bank->GetShape(shape));
    EXPECT_EQ(shape, (RowColumn{40, 60}));
    EXPECT_TRUE(bank->GetSensorAnchor(anchor));
    RowColumn usable;
    RowColumn border;
    ASSERT_TRUE(ComputeUsableSensorArea(panel.rig.acquisition, ReservedArea::TrainParams(), shape, usable, border));
    EXPECT_EQ(anchor, (RowColumn{border.row + (usable.row - 40) / 2, border.column + (usable.column - 60) / 2}));
    // The photometry and reading distance found, as the running job now
    // acquires with them.
    BankPhotometry photometry;
    int32_t distance = 0;
    EXPECT_TRUE(bank->GetPhotometry(photometry) && bank->GetReadingDistance(distance));
    EXPECT_GE(distance, 100);
    EXPECT_LE(distance, 300);
    const AcquisitionConfiguration current = panel.rig.acquisition->GetCurrentConfiguration();
    EXPECT_EQ(photometry, (BankPhotometry{static_cast<int32_t>(current.analogGain),
                                          static_cast<int32_t>(current.digitalGain),
                                          static_cast<int32_t>(current.exposureTime)}));
    EXPECT_EQ(current.readingDistance, static_cast<uint32_t>(distance));
    EXPECT_NE(photometry.exposureTime, 1000) << "not the stored job's";
    SharedPtr<ModelParameters> model;
    EXPECT_TRUE(bank->GetChain(model) && model);
    const SharedPtr<Bank> runs = RunningBank();
    ASSERT_TRUE(runs);
    EXPECT_TRUE(runs->GetName(name));
    EXPECT_EQ(name, "Vorpad Generated") << "the running state runs the new job";
}

TEST_F(PushButtonTest, AutoSetupEndsLeaveTheStoreAsItWas) {
    struct Case {
        const char* name;
        std::vector<Press> presses;
        bool stopAtBusy;
        std::vector<bool> steady;
        bool stopped;
        std::vector<AcquisitionTest::Outcome> acquisitions;  // the sensor's next outcomes
        uint64_t failed;
        int lensAnswers = INT32_MAX;  // the lens's sample lists before it has none
        // The sensor's next outcomes once the focus asks for its first pass.
        std::vector<AcquisitionTest::Outcome> focusAcquisitions = {};
    } cases[] = {
        // A long hold at the start prompt does nothing.
        {"medium hold at the start prompt", {Long, Medium}, false, {false, false}, false, {}, 0},
        {"medium hold at the second label", {Short, Long, Medium}, false, {false, false, false}, false, {}, 0},
        {"stop during the photometry", {Short}, true, {false}, true, {}, 0},
        // The photometry ends Failed: a failure, nothing written.
        {"photometry without a setting", {Short}, false, {false}, false, {AcquisitionTest::Outcome::Fail}, 1},
        // A lens that offers no focus position: the focus cannot start.
        {"lens without focus positions", {Short}, false, {false}, false, {}, 1, 0},
        // The focus's first image fails: the focus ends Failed, a failure.
        {"focus without a reading distance", {Short}, false, {false}, false, {}, 1, INT32_MAX,
         {AcquisitionTest::Outcome::Fail}},
    };
    const std::string stored = Dump();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (AcquisitionTest::Outcome outcome : c.acquisitions) {
            panel.rig.sensor->Push(outcome);
        }
        lens.answers = c.lensAnswers;
        bool focusAsked = false;
        if (!c.focusAcquisitions.empty()) {
            lens.onRequest = [&] {
                if (!focusAsked) {
                    focusAsked = true;
                    for (AcquisitionTest::Outcome outcome : c.focusAcquisitions) {
                        panel.rig.sensor->Push(outcome);
                    }
                }
            };
        }
        const Turn turn = Run(Long, c.presses, c.stopAtBusy);
        lens.answers = INT32_MAX;
        lens.onRequest = nullptr;
        EXPECT_EQ(focusAsked, !c.focusAcquisitions.empty());
        EXPECT_EQ(turn.failed, c.failed);
        if (!c.steady.empty()) {
            EXPECT_EQ(turn.steady, c.steady);
        }
        if (!c.stopped && c.failed == 0) {
            EXPECT_EQ(turn.blink.substr(0, 7), AbortBlink);
        }
        EXPECT_EQ(panel.hmi->ThreadRunning(), !c.stopped);
        EXPECT_TRUE(Dump() == stored) << "nothing uncommitted reaches the store";
        ExpectDeviceBack();
    }
}

class QuotaTableTest : public PushButtonTest {
protected:
    void SetUp() override {
        maxImages = 4;
        edits = {{"<labelinstance ref=\"Bad\" openness=\"0.500000000\"/>",
                  "<labelinstance ref=\"Bad\" openness=\"0.500000000\"/>"
                  "<labelinstance ref=\"Unclassified\" openness=\"0.500000000\"/>"}};
        PushButtonTest::SetUp();
    }
};

TEST_F(QuotaTableTest, LabelsKeepSamplesBackForRequiredLabels) {
    // minnumclasses 2, four samples, three labels. Good holds the automatic
    // sample and keeps one back for Bad: two presses, then steady. Bad needs
    // one sample before a long hold counts, then steady. Unclassified has
    // nothing left and is left without sample: the training.
    const Turn turn = Run(Long, {Short, Short, Short, Short, Long, Long, Short, Long, Long});
    EXPECT_EQ(turn.steady, (std::vector<bool>{false, false, false, true, true, false, false, true, true}));
    EXPECT_EQ(turn.failed, 0u);
    SharedPtr<Bank> bank;
    ASSERT_TRUE(panel.rig.storage->Load(6, bank) && bank);
    EXPECT_EQ(bank->SamplesCount(), 4u);
    ExpectDeviceBack();
}

class FewImagesTest : public PushButtonTest {
protected:
    void SetUp() override {
        maxImages = 1;
        PushButtonTest::SetUp();
    }
};

TEST_F(FewImagesTest, LimitsStopAtZeroWhenTheDefaultsAllowTooFewSamples) {
    // Good can be left with its automatic sample; Bad, required, can take
    // none: it stays steady, long holds do not leave it, a medium hold aborts.
    const std::string stored = Dump();
    const Turn turn = Run(Long, {Short, Short, Long, Short, Long, Medium});
    EXPECT_EQ(turn.steady, (std::vector<bool>{false, true, true, true, true, true}));
    EXPECT_EQ(turn.blink.substr(0, 7), AbortBlink);
    EXPECT_TRUE(Dump() == stored);
    ExpectDeviceBack();
}

class UnknownLabelTest : public PushButtonTest {
protected:
    void SetUp() override {
        labels = {"Good", "Nope"};
        PushButtonTest::SetUp();
    }
};

TEST_F(UnknownLabelTest, TrainingFailsBeforeAnyWait) {
    const std::string stored = Dump();
    const Turn turn = Run(Medium, {});
    EXPECT_TRUE(turn.steady.empty());
    EXPECT_EQ(turn.failed, 1u);
    EXPECT_TRUE(Dump() == stored);
    ExpectDeviceBack();
}

class SetupTriggersTest : public PushButtonTest {
protected:
    void SetUp() override {
        // The trigger inputs' delays run on the system timer, as in the program.
        ASSERT_TRUE(VivedOzuzoveDezezazudNs::GetSystemTimer() ||
                    VivedOzuzoveDezezazudNs::InitializeSystemTimer() == 0);
        edits = {{"usetriggersforsetup=\"False\"", "usetriggersforsetup=\"True\""}};
        PushButtonTest::SetUp();
    }
};

TEST_F(SetupTriggersTest, AutoSetupBeepsThenTheFirstSampleWaitsForATrigger) {
    // After the photometry and the focus, one beep; no image starts until
    // the trigger that follows it. Every busy wait after the beep gives a
    // trigger, so that each sample's image can come.
    std::vector<int> startsAtTrigger;
    onBusy = [&] {
        if (readyBeeps.load() > 0) {
            startsAtTrigger.push_back(panel.rig.sensor->starts.load());
            panel.rig.trigger->Pulse();
        }
    };
    const Turn turn = Run(Long, {Short, Long, Long, Short, Long});
    onBusy = nullptr;
    EXPECT_EQ(turn.failed, 0u);
    EXPECT_EQ(readyBeeps.load(), 1);
    EXPECT_FALSE(panel.fakeBeeper->IsEnabled());
    EXPECT_GT(startsAtReadyBeep.load(), 0) << "the photometry and the focus come first";
    ASSERT_FALSE(startsAtTrigger.empty());
    EXPECT_EQ(startsAtTrigger.front(), startsAtReadyBeep.load()) << "the first sample waited for its trigger";
    SharedPtr<Bank> bank;
    ASSERT_TRUE(panel.rig.storage->Load(6, bank) && bank);
    EXPECT_EQ(bank->SamplesCount(), 2u);
    ExpectDeviceBack();
}

}  // namespace

}  // namespace push_button_sequences_test
