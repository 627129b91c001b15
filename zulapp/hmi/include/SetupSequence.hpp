// What one push-button sequence holds while it runs (its environment
// values, set-up inputs, trigger LEDs, acquisition settings, labels and the
// bank modifier it writes) and the steps the sequences share: the set-up
// inputs, the label LEDs, the press step, the set-up image, storing a
// sample, the training and the one exit. Runs on the front-panel thread
// during a panel turn; the panel token owns the device meanwhile.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "AcquisitionWorkItem.hpp"
#include "Bank.hpp"
#include "HMI.hpp"
#include "ModelParameters.hpp"

namespace ORK710_NS {

class SetupSequence {
public:
    enum class Feedback { None, Success, Abort };

    SetupSequence(HMI& hmi, const SharedPtr<RunningDeviceState>& running);
    ~SetupSequence();
    SetupSequence(const SetupSequence&) = delete;
    SetupSequence& operator=(const SetupSequence&) = delete;

    // Aiming, spot, default job options and illuminator mode, in this order
    // (an unreadable value is a broken expectation).
    void ReadEnvironment();
    // Enters the panel's device state and takes, configures and starts the
    // set-up inputs. False: the state is back and the sequence ends with
    // FunctionFailed.
    bool TakeInputs();
    // The LEDs that show a label of the environment, by its name.
    std::vector<SharedPtr<Led>> LabelLeds(const std::string& name);
    // Waits for a press with the label set (steady once its quota is
    // reached, blinking otherwise) and runs the hold menu. True: menu holds
    // 1, 3 or 5. False: result holds FunctionStopped or FunctionFailed.
    bool PressStep(const std::vector<SharedPtr<Led>>& labelSet, bool quotaReached, long& menu, int& result);
    // The set-up image on the trigger inputs: HMI::AcquireSetupImage's result.
    int Acquire(AcquisitionImagePtr& image);
    // Stores a sample of label index k (none for an empty image) and counts
    // the press either way.
    void StoreSample(int32_t k, const AcquisitionImagePtr& image);
    uint64_t Presses(int32_t k) const;
    // Trains over every sample of the provider. True: model holds the
    // model. False: the sequence ends with result (after the abort blink
    // for a user's cancel, which ends with FunctionCompleted).
    bool Train(const RowColumn& shape, SharedPtr<ModelParameters>& model, int& result, Feedback& feedback);
    // Commits the provider under the panel token; false when no bank comes back.
    bool Commit();
    // One label of the label walk: short presses take samples of label
    // index k while taken is below limit (steady display once it is
    // reached), a long hold leaves the label once taken reaches minimum.
    // True: the label was left. False: the sequence ends with result
    // (after the abort blink for a medium hold, FunctionCompleted).
    bool WalkLabel(int32_t k, uint64_t limit, uint64_t minimum, uint64_t& taken, int& result, Feedback& feedback);
    // An acquisition result other than 0 as the sequence's end.
    static void AcquisitionEnd(int acquired, int& result, Feedback& feedback);
    // The one exit: the feedback blink, the inputs and the running state
    // given back, the locals released (an uncommitted provider is dropped).
    int Exit(int result, Feedback feedback = Feedback::None);

    // The sequence's values.
    std::vector<SharedPtr<Led>> aimingSet;
    int32_t spot = 1;
    DefaultJobOptions options;
    int32_t illuminatorMode = 0;
    bool useTriggers = false;
    std::vector<SharedPtr<IEventSource>> inputBlocks;
    std::vector<SharedPtr<IEventSource>> triggerInputs;
    AcquisitionConfiguration setupConfiguration;
    RowColumn trainAnchor;
    uint32_t imageWidth = 0;
    uint32_t imageHeight = 0;
    std::vector<JobLabel> effectiveLabels;
    SharedPtr<BankModifierBase> provider;

private:
    HMI& hmi;
    SharedPtr<RunningDeviceState> running;
    SharedPtr<Environment> environment;
    SharedPtr<Led> successSet[1];
    SharedPtr<Led> abortSet[1];
    SharedPtr<Led> triggerLedSet[1];
    std::unique_ptr<PanelTriggerLeds> triggerLeds;
    std::vector<uint64_t> presses;
    bool stateEntered = false;
    bool inputsTaken = false;
};

}  // namespace ORK710_NS
