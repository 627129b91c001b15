// The front panel: the front button, the five panel LEDs, the two spot LEDs,
// the pointer LED and the internal beeper. Start takes every panel output
// with the panel's own token "Generic Owner", configures the beeper, follows
// the job store's environment changes and starts "vOrpadThread"; the running
// state hands it every analysis container so that the panel can show
// triggers and labels. The operations below the lifecycle are the panel's
// vocabulary (LED patterns, press waits, the hold menu, waits that the user
// may interrupt) and its device-state switches.
//
// Lock order: the HMI's object lock before the job store's subscriber-set
// locks and before an LED's lock; no front-panel lock is held across a wait.
// Every wait carries a token of the panel's wait-token source, so that Stop
// ends it; every wait and sleep goes through the panel clock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "CrossThreadSynchronizer.hpp"
#include "DeviceStates.hpp"
#include "IRunningStateHMI.hpp"
#include "IServiceComponent.hpp"
#include "Input.hpp"
#include "Output.hpp"
#include "PanelClock.hpp"
#include "PulseContainer.hpp"
#include "TriggerLedsDriver.hpp"
#include "ZIDUD.CancellablePromise.hpp"
#include "ZIDUD.Threading.hpp"

namespace ORK710_NS {

class Supervisor;
class JobStorage;
class HMI;
class RunningDeviceState;
class Acquisition;
class Environment;
class ThreadPool;
class AcquisitionImageHandler;

// A label result shown on the panel: its index (its rank among the results
// of one display tick) and its description.
struct PanelLabel {
    // The classification's index of the unknown result, and the rank of the
    // unclassified result, which has no index.
    static constexpr uint64_t UnknownIndex = 0xFFFFFFFFu;
    static constexpr uint64_t UnclassifiedRank = UnknownIndex + 1;

    uint64_t index = 0;
    SharedPtr<Label> label;
};

// The result of a push-button sequence.
enum FunctionResult : int { FunctionCompleted = 0, FunctionStopped = 1, FunctionFailed = 2 };

// The push-button sequences a panel turn starts by the hold-menu result,
// each given the running state and returning a FunctionResult. The panel's
// own call the HMI's members; a test may set others.
class IPanelSequences {
public:
    virtual ~IPanelSequences() = default;
    virtual int TrainRunningJob(HMI& hmi, const SharedPtr<RunningDeviceState>& running) = 0;
    virtual int AutoSetupNewJob(HMI& hmi, const SharedPtr<RunningDeviceState>& running) = 0;
};

// A list of LED references: the panel's own LEDs, begin and end.
struct LedList {
    SharedPtr<Led>* first = nullptr;
    SharedPtr<Led>* last = nullptr;
    bool Contains(const Led* led) const;
    bool Empty() const { return first == last; }
};

class HMI final : public SafeObject,
                  public OwnableBase<HMI>,
                  public IServiceComponent,
                  public IRunningStateHMI {
public:
    // Slot order of the eight LEDs.
    enum Slot : int {
        SlotTrigger = 0,
        SlotGoodRead = 1,
        SlotStatus = 2,
        SlotReady = 3,
        SlotCom = 4,
        SlotGreenSpot = 5,
        SlotRedSpot = 6,
        SlotPointer = 7,
        SlotCount = 8,
    };
    static const int32_t LedFunctions[SlotCount];
    static constexpr int32_t BeeperNumber = 1;
    static constexpr int32_t ButtonNumber = 7;
    static constexpr uint32_t BeeperVolume = 1;
    static constexpr uint32_t BeeperFrequency = 1550000;
    static constexpr int ThreadStackSize = 0x20000;

    // Timing constants, microseconds.
    static constexpr long BlinkStepUs = 166000;
    static constexpr int BlinkSteps = 5;
    static constexpr long BusyStepUs = 500000;
    static constexpr long MenuLevelWaitUs = 750000;
    static constexpr long MenuLevelWaitStepUs = 50000;
    static constexpr long MenuOddLevelWaitUs = 800000;
    static constexpr long BeepUs = 50000;

    // Idle display timing, in display ticks of DisplayTickUs.
    static constexpr long DisplayTickUs = 33000;
    static constexpr uint64_t BlinkPeriodTicks = 10;
    static constexpr uint64_t TriggerHoldTicks = 5;
    static constexpr uint64_t LabelHoldTicks = 5;
    static constexpr uint64_t IdlePhaseTicks = 15;
    // RunIdleDisplay results.
    enum IdleResult : int { IdlePressed = 0, IdleStopping = 1, IdleFailed = 2 };

    // Hold-menu results.
    enum MenuResult : long { MenuFailed = -2, MenuStopped = -1, MenuShort = 1, MenuMedium = 3, MenuLong = 5 };
    // WaitWithAbort results.
    enum AbortResult : int { WorkDone = 0, WorkCancelledByUser = 1, PanelStopping = 2, WaitFailed = 3 };

    static constexpr uint32_t OwnershipRank = 1;
    using SafeObject::Lock;
    using SafeObject::Unlock;
    VivedOzuzoveDezezazudNs::Threading::Mutex& OwnershipMutex() noexcept { return ownershipMutex; }

    HMI();
    ~HMI() override;
    HMI(const HMI&) = delete;
    HMI& operator=(const HMI&) = delete;

    // The panel's waits and sleeps; the real clock unless a test sets its
    // own (before Start; the clock must outlive the panel's use of it).
    void SetPanelClock(IPanelClock& panelClock);

    void Build(const SharedPtr<Supervisor>& root) override;
    bool IsStarted() override;
    // False when started already.
    bool Start() override;
    // False when not started.
    bool Stop() override;

    bool PushAnalysisContainer(const SharedPtr<IAnalysisContainer>& container,
                               const SharedPtr<OwnerToken>& token) override;
    // The containers' label event: within one display tick the highest
    // index wins; no value and 0xFFFFFFFF are ignored.
    void ImageContainerLabelReached(IAnalysisContainer& container, const std::optional<uint32_t>& label);
    // The job store's environment events: the panel's side of the handshake.
    void EnvironmentChanging(JobStorage& storage, const SharedPtr<Environment>& environment);
    void EnvironmentChanged(JobStorage& storage, const SharedPtr<Environment>& environment);

    // What the display tick takes: the containers pushed and the pending
    // label since the last call, both cleared.
    void TakeTickResults(uint64_t& pushed, std::optional<PanelLabel>& label);

    // The panel turn: a new panel token takes the Supervisor and the job
    // store (false when another client owns them); ReleasePanel shows the
    // idle LEDs and gives everything the token owns back.
    bool TakePanel();
    void ReleasePanel();

    // Device-state switches, under the panel token.
    void EnterHmiState();
    void RestoreState(const SharedPtr<IDeviceState>& state);
    template <class It>
    void RestoreInputsAndState(It first, It last, const SharedPtr<IDeviceState>& state) {
        std::vector<SharedPtr<IEventSource>> sources;
        for (; first != last; ++first) {
            sources.push_back(SharedPtr<IEventSource>(*first));
        }
        RestoreSourcesAndState(sources, state);
    }

    // The front-panel thread's idle display: the status on the LEDs, one
    // tick every DisplayTickUs, until a watched input is pressed (pressed
    // then holds its watcher, the release pending).
    int RunIdleDisplay(const SharedPtr<OwnerToken>& inputToken, SharedPtr<PulseContainer>& pressed);
    // The sequences of the panel turns (the panel's own unless set; the
    // object must outlive the panel's use of it).
    void SetPanelSequences(IPanelSequences& sequences);
    // The push-button sequences themselves.
    int TrainRunningJob(const SharedPtr<RunningDeviceState>& running);
    int AutoSetupNewJob(const SharedPtr<RunningDeviceState>& running);
    // The set-up steps' vocabulary. CollectLabelLeds adds the panel LEDs
    // that show one LED of a label; AcquireSetupImage acquires one image of
    // width x height on the trigger inputs [first, last) (none: at once):
    // 0 acquired (image empty when the item ended without one), 1 aborted
    // by the user, 2 stop requested, 3 failed.
    void CollectLabelLeds(HalNs::FunctionEnum led, int32_t spot, std::vector<SharedPtr<Led>>& list);
    int AcquireSetupImage(uint32_t width, uint32_t height, const SharedPtr<IEventSource>* first,
                          const SharedPtr<IEventSource>* last, SharedPtr<AcquisitionImageHandler>& image);
    // The automatic set-up's waits: a set-up item awaited in slices of
    // BusyStepUs with the busy animation stepping between them (counter goes
    // on across calls), and the ready beep of BeepUs. WorkDone (the item
    // ended / the beep sounded), PanelStopping (stop requested) or
    // WaitFailed; an item not ended is cancelled and has ended on return.
    int WaitForSetupItem(VivedOzuzoveDezezazudNs::CancellablePromiseBase& item, uint64_t& counter);
    int ReadyBeep();
    // What a sequence works with.
    SharedPtr<Supervisor> GetSupervisor() { return supervisor; }
    SharedPtr<Acquisition> GetAcquisition() { return acquisition; }
    SharedPtr<JobStorage> GetJobStorage() { return jobStorage; }
    SharedPtr<Environment> GetEnvironment();
    SharedPtr<ThreadPool> GetThreadPool();
    // True once Stop has signalled the panel's wait token.
    bool StopRequested();

    // Panel turns that ended in a failure feedback.
    uint64_t FailedTurns();
    // False once the front-panel thread has ended (stopped, or a watcher or
    // a wait failed, or a sequence reported a stop).
    bool ThreadRunning();

    // The panel vocabulary (front-panel thread).
    void ShowLeds(const LedList& onList, const LedList& keepList);
    void BlinkLeds(const LedList& list);
    uint64_t StepBusyAnimation(uint64_t counter);
    bool WaitForPress(const LedList& blinkList, const LedList& litSet, PanelTriggerLeds* triggerLeds,
                      SharedPtr<PulseContainer>& pressed);
    bool WaitForPress(const LedList& blinkList, const LedList& litFirst, const LedList& litSecond,
                      PanelTriggerLeds* triggerLeds, SharedPtr<PulseContainer>& pressed);
    int WaitWithAbort(const SharedPtr<VivedOzuzoveDezezazudNs::CancellablePromiseBase>& workItem);
    long RunHoldMenu(const SharedPtr<PulseContainer>& pressed);

    // The front-panel thread's environment set-up: the panel's input token
    // owns exactly the remotes' inputs, configured as the environment says.
    void SetUpRemotes(const SharedPtr<OwnerToken>& inputToken);
    // The thread's half of the handshake once its display wait ended by the
    // synchronizer's token: false when the panel is stopping.
    bool AcknowledgeEnvironmentChange(const SharedPtr<CrossThreadSynchronizer>& current,
                                      const SharedPtr<OwnerToken>& inputToken);

    // Accessors for the sequences and the thread.
    SharedPtr<Led> GetLedSlot(int slot);
    SharedPtr<OwnerToken> GetOutputToken();
    SharedPtr<OwnerToken> GetPanelToken();
    SharedPtr<CrossThreadSynchronizer> GetSynchronizer();
    SharedPtr<HMIDeviceState> GetHmiState() { return hmiState; }
    // Environment generations seen by the front-panel thread's set-up.
    uint64_t SetUpPasses();

private:
    using Watchers = std::vector<SharedPtr<PulseContainer>>;

    void VorpadThreadBody(const RawPtr& argument);
    // One panel turn on a granted press; false when the thread must end.
    bool RunPanelTurn(const SharedPtr<PulseContainer>& pressed, const SharedPtr<Led>& status);
    void DisplayTick(int32_t spot, int32_t aiming);
    void ClearDisplayStateLocked() ZIDUD_REQUIRES(this);
    void RestoreSourcesAndState(const std::vector<SharedPtr<IEventSource>>& sources,
                                const SharedPtr<IDeviceState>& state);
    // Switches one slot with the output token (empty slot: contract check).
    void SwitchSlot(const SharedPtr<Led>& led, bool on, const SharedPtr<OwnerToken>& token);
    void SwitchList(const LedList& list, bool on, const SharedPtr<OwnerToken>& token);
    // The press watchers of the button (unless locked) and the remotes;
    // false (every watcher cancelled) when one cannot be started.
    bool MakeWatchers(Watchers& watchers);
    static void CancelWatchers(Watchers& watchers);
    bool WaitForPressOn(const LedList& blinkList, const LedList* litLists, int litCount,
                        PanelTriggerLeds* triggerLeds, SharedPtr<PulseContainer>& pressed);
    SharedPtr<VivedOzuzoveDezezazudNs::WaitTokenSource> GetWaitTokenSource();
    bool AimingLit() ZIDUD_REQUIRES(this);

    IPanelClock* clock;
    // Serialises changes of ownership (OwnableBase); the owner itself is under the object lock.
    VivedOzuzoveDezezazudNs::Threading::Mutex ownershipMutex;
    bool started ZIDUD_GUARDED_BY(this) = false;
    uint64_t pushedContainers ZIDUD_GUARDED_BY(this) = 0;
    std::optional<PanelLabel> pendingLabel ZIDUD_GUARDED_BY(this);
    uint64_t triggerHold ZIDUD_GUARDED_BY(this) = 0;
    uint64_t labelHold ZIDUD_GUARDED_BY(this) = 0;
    std::optional<PanelLabel> shownLabel ZIDUD_GUARDED_BY(this);
    uint64_t idleTicks ZIDUD_GUARDED_BY(this) = 0;
    uint64_t blinkTicks ZIDUD_GUARDED_BY(this) = 0;
    uint64_t setUpPasses ZIDUD_GUARDED_BY(this) = 0;
    uint64_t failedTurns ZIDUD_GUARDED_BY(this) = 0;
    bool threadRunning ZIDUD_GUARDED_BY(this) = false;
    IPanelSequences* sequences ZIDUD_GUARDED_BY(this) = nullptr;
    // Filled by Build, read without the lock afterwards.
    SharedPtr<Led> leds[SlotCount];
    SharedPtr<Beeper> beeper;
    SharedPtr<Input> button;
    SharedPtr<VivedOzuzoveDezezazudNs::Threading::Thread> thread ZIDUD_GUARDED_BY(this);
    SharedPtr<CrossThreadSynchronizer> synchronizer ZIDUD_GUARDED_BY(this);
    SharedPtr<VivedOzuzoveDezezazudNs::WaitTokenSource> waitTokenSource ZIDUD_GUARDED_BY(this);
    SharedPtr<ThreadPool> threadPool ZIDUD_GUARDED_BY(this);
    SharedPtr<Supervisor> supervisor;
    SharedPtr<Acquisition> acquisition;
    SharedPtr<JobStorage> jobStorage;
    SharedPtr<Environment> environment ZIDUD_GUARDED_BY(this);
    ZIDUD_INSTANCE_DELEGATE(HMI, 2, environmentChangingHandler, EnvironmentChanging, JobStorage&,
                            const SharedPtr<Environment>&);
    ZIDUD_INSTANCE_DELEGATE(HMI, 2, environmentChangedHandler, EnvironmentChanged, JobStorage&,
                            const SharedPtr<Environment>&);
    ZIDUD_INSTANCE_DELEGATE(HMI, 2, imageContainerLabelReached, ImageContainerLabelReached, IAnalysisContainer&,
                            const std::optional<uint32_t>&);
    SharedPtr<OwnerToken> ownToken ZIDUD_GUARDED_BY(this);
    SharedPtr<OwnerToken> outputToken ZIDUD_GUARDED_BY(this);
    ZIDUD_INSTANCE_DELEGATE(HMI, 1, vorpadThreadTarget, VorpadThreadBody, const RawPtr&);
    SharedPtr<HMIDeviceState> hmiState;
};

// Lets every Supervisor made from now on create its front panel.
void InstallHMI();

}  // namespace ORK710_NS
