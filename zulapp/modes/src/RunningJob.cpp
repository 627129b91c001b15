// Loading the running job: the bank's values and the environment's devices
// and labels resolved into the running mode's settings.
#include "RunningJob.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "ChainClassifier.hpp"
#include "Gos.h"
#include "InputBlocks.hpp"
#include "JobInputs.hpp"
#include "LogPrint.h"
#include "SceneMapCost.hpp"
#include "SensorWindow.hpp"
#include "Supervisor.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;

namespace running_job {
namespace {

// Turns a bank and an environment into a running mode that is ready to start, or only checks that
// the two fit together. LoadRunningJob first copies the values of both, compares the estimated
// latency with the assertion delay, and resolves labels and inputs. It then binds the model,
// places the window, fills the settings and makes the mode. Failures come back as states:
// BankUnreadable where the bank's own data is at fault, NotConfigured where the environment or a
// device does not provide what the job needs.
constexpr const char* RunningJobModule = "RunningJob";

OutputActions ScheduleOf(const SharedPtr<Label>& label) {
    // A null label yields an empty schedule, so nothing is switched for it.
    return label ? BuildOutputSchedule(label->outputActions) : OutputActions();
}

// Caps instead of wrapping: 5000000000 becomes 4294967295, where a plain cast would give 705032704
// and pass for a real size.
uint32_t ToU32(uint64_t value) { return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value); }

// The bank's scene maps and the acquisition's window, for the estimate.
class BankCosts final : public IProcessingCostSource {
public:
    BankCosts(BankAccessorBase& source, const ModelParameters& trained, const SharedPtr<Acquisition>& acquisition,
              const Latencies& latencies)
        : bank(source), model(trained), windows(acquisition), costs(latencies.encodingPerPath) {}
    int64_t JobStorageCost(const ProcessingTimingModel& timing, uint64_t divisor, uint64_t, uint64_t) override {
        const uint64_t cost = EstimateProcessingDelay(RowColumn{timing.k, timing.n}, divisor, costs,
                                                      bank.BeginSamples(), bank.EndSamples());
        return cost == SceneMapCost::NoEstimate ? -1 : static_cast<int64_t>(cost);
    }
    void ComputeAcquisitionWindow(uint64_t& width, uint64_t& height) override {
        ExternalInterfaceData::IAcquisitionWindows::Window window;
        // The estimate takes anchor 0,0 instead of the bank's; WindowFor moves it in to half the
        // area, so the window lies as near the upper left corner as it fits.
        if (!windows.WindowFor(model.trainParameters, model.shapeRows, model.shapeColumns, RowColumn{0, 0},
                               window)) {
            LogPrint("Running job: no acquisition window for the latency estimate");
        }
        width = window.size.column;
        height = window.size.row;
    }

private:
    // These references borrow from the arguments and locals of EstimatePipelineLatency, so a
    // BankCosts must not outlive that call.
    BankAccessorBase& bank;
    const ModelParameters& model;
    AcquisitionWindows windows;
    const SceneMapCost::PathCosts& costs;
};

}  // namespace
}  // namespace running_job

// Turns each action into two events in microseconds: delay 10 and hold 5 give on at 10000 and off
// at 15000. Actions without an output are skipped, and the result is sorted by time across all
// actions.
OutputActions BuildOutputSchedule(const std::vector<OutputAction>& actions) {
    OutputActions schedule;
    for (const OutputAction& action : actions) {
        if (!action.output) {
            continue;
        }
        // Widened before the product: a delay of 5000000 ms gives 5000000000 us, which 32 bits
        // cannot hold.
        const uint64_t on = uint64_t{action.delay} * 1000;
        // A negative hold would switch off before on: the pulse is empty.
        const int64_t offMs = int64_t{action.delay} + action.hold;
        // With delay 10 and hold -3 the end would be 7, before the start; off then becomes 10000,
        // equal to on.
        const uint64_t off = offMs > int64_t{action.delay} ? static_cast<uint64_t>(offMs) * 1000 : on;
        schedule.push_back(TimedOutputAction{on, true, action.output});
        schedule.push_back(TimedOutputAction{off, false, action.output});
    }
    // Equal times keep their order by output only; the state is not compared.
    std::stable_sort(schedule.begin(), schedule.end(), [](const TimedOutputAction& a, const TimedOutputAction& b) {
        if (a.offsetUs != b.offsetUs) {
            return a.offsetUs < b.offsetUs;
        }
        // std::less gives a defined order even for pointers to unrelated outputs. Two events of
        // one output at one time compare equal and keep their insertion order, which leaves an
        // empty pulse as on, then off.
        return std::less<const Output*>()(a.output.Get(), b.output.Get());
    });
    return schedule;
}

bool AcquisitionWindows::WindowFor(const TrainParameters& parameters, uint64_t rows, uint64_t columns,
                                   const RowColumn& anchor, Window& window) {
    RowColumn size;
    RowColumn origin;
    RowColumn half;
    // Asked with the largest anchor just to learn half; size and origin are not used afterwards.
    if (!acquisition || !ComputeClassificationArea(parameters, rows, columns, RowColumn{UINT32_MAX, UINT32_MAX}, size,
                                                   origin, half)) {
        return false;
    }
    // An anchor too near the upper or left edge moves in: row 10 with half 60 becomes 60.
    // LoadRunningJob does not do this for the bank's own anchor.
    const RowColumn placed{std::max(anchor.row, half.row), std::max(anchor.column, half.column)};
    AcquisitionConfiguration configuration = acquisition->GetDefaultConfiguration();
    RowColumn fieldOfView;
    RowColumn roi;
    RowColumn anchorPosition;
    uint32_t width = 0;
    uint32_t height = 0;
    if (!ComputeAcquisitionWindow(acquisition, parameters, rows, columns, placed, configuration, fieldOfView, roi,
                                  anchorPosition) ||
        !acquisition->GetImageSize(configuration, width, height)) {
        return false;
    }
    window.size = RowColumn{configuration.height, configuration.width};
    window.image = RowColumn{height, width};
    window.fieldOfView = fieldOfView;
    return true;
}

uint32_t EstimatePipelineLatency(BankAccessorBase& bank, const SharedPtr<Acquisition>& acquisition, const Latencies& latencies,
                                 uint64_t paths) {
    SharedPtr<ModelParameters> model;
    if (!bank.GetChain(model) || !model) {
        // UINT32_MAX stands for no estimate. It exceeds any ordinary delay, so in LoadRunningJob a
        // failed estimate ends as a latency warning, not as an error.
        return UINT32_MAX;
    }
    const SharedPtr<ProcessingTimingModel> timing = MakeShared<ProcessingTimingModel>(ProcessingTimingModel{
        model->cellColumns, model->cellRows, model->featureBlocks, model->featureRemainder,
        model->supportVectorCount, model->supportVectorBlocks, model->supportVectorRemainder});
    if (!timing) {
        RaiseConditionViolation("objInstanced() == true", running_job::RunningJobModule, __LINE__);
    }
    // The coefficients in the order the defaults document lists them.
    const ProcessingCoefficients coefficients{{latencies.fixed, latencies.acquisitionRowCoefficient,
                                               latencies.acquisitionColumnCoefficient, latencies.acquisitionFixed,
                                               latencies.normalFeatures, latencies.oddFeatures, latencies.normalSv,
                                               latencies.oddSv, latencies.processingFixed,
                                               latencies.gaussianNormalVertical, latencies.gaussianOddVertical,
                                               latencies.gaussianHorizontal, latencies.gaussianHorizontalFixed}};
    running_job::BankCosts source(bank, *model, acquisition, latencies);
    const int32_t milliseconds = ProcessingTimeEstimator(timing).Estimate(coefficients, paths, 0, 0, source);
    return milliseconds < 0 ? UINT32_MAX : static_cast<uint32_t>(milliseconds);
}

// With a null mode this is a check alone: values are read, references resolved and the latency
// estimated, but no classifier or mode is made. Otherwise *mode is written as the last step of the
// build, and a failing return leaves it untouched.
int32_t LoadRunningJob(const RunningJobSite& site, BankAccessorBase& bank,
                       const SharedPtr<EnvironmentAccessorBase>& environment,
                       SharedPtr<MinDelayRunningOperativeMode>* mode, bool* environmentUnreadable,
                       const RunningJobVariant& variant) {
    // Missing parts of the site are errors of the caller and raise; damaged or unsuitable data
    // further down is logged and returned as a state.
    if (!environment || !site.supervisor || site.defaults == nullptr) {
        RaiseConditionViolation("objInstanced() == true", running_job::RunningJobModule, __LINE__);
    }
    Supervisor& supervisor = *site.supervisor;
    // NotConfigured has several causes; this flag singles out an unreadable environment.
    if (environmentUnreadable != nullptr) {
        *environmentUnreadable = false;
    }

    // The environment's values. An unreadable one leaves the job not
    // configured (a damaged store must not stop the device from booting).
    int32_t environmentDelay = 0;
    int32_t illuminatorMode = 0;
    EnvironmentAccessorBase::Range<OutputInstance> outputBegin, outputEnd;
    EnvironmentAccessorBase::Range<SharedPtr<Label>> labelBegin, labelEnd;
    EnvironmentInputs environmentInputs;
    if (!environment->GetAssertionDelayInMs(environmentDelay) || !environment->GetOutputs(outputBegin, outputEnd) ||
        !environmentInputs.Read(*environment) || !environment->GetLabels(labelBegin, labelEnd) ||
        !environment->GetIlluminatorMode(illuminatorMode)) {
        LogPrint("Running job: the environment cannot be read");
        if (environmentUnreadable != nullptr) {
            *environmentUnreadable = true;
        }
        return NotConfigured;
    }

    // The bank's values, in this order; the first failure ends the load.
    // Copies: a commit may renew the bank's cache once its lock is free.
    std::vector<JobInput> jobInputs;
    std::vector<JobLabel> jobLabels;
    std::string unclassifiedName;
    std::string unknownName;
    SharedPtr<ModelParameters> model;
    NullableInt bankDelay;
    RowColumn anchor;
    BankPhotometry photometry;
    int32_t readingDistance = 0;
    if (!bank.GetInputs(jobInputs) || !bank.GetLabels(jobLabels) ||
        !bank.GetUnclassifiedName(unclassifiedName) || !bank.GetUnknownName(unknownName) || !bank.GetChain(model) ||
        !model || !bank.GetAssertionDelayInMs(bankDelay) || !bank.GetSensorAnchor(anchor) ||
        !bank.GetPhotometry(photometry) || !bank.GetReadingDistance(readingDistance)) {
        LogPrint("Running job: bank %lu cannot be read", static_cast<unsigned long>(bank.BankId()));
        return BankUnreadable;
    }
    // A bank delay of 0 is a value and wins over the environment's: 0 against 50 gives 0, which
    // also skips the latency check below. Only an empty one falls back.
    const uint32_t delay = static_cast<uint32_t>(bankDelay.has_value() ? *bankDelay : environmentDelay);

    const uint64_t processingMask = supervisor.data.processingMask;
    bool latencyWarning = false;
    if (site.defaults->jobConsistencyCheckPipelineLatency && delay != 0) {
        // The number of set bits in the mask is passed as the number of paths: 0xE has three, so
        // paths is 3.
        const uint32_t latency = EstimatePipelineLatency(bank, supervisor.acquisition, site.defaults->latencies,
                                                         static_cast<uint64_t>(std::popcount(processingMask)));
        // An estimate of 120 ms against a delay of 100 ms warns; 100 against 100 does not. The
        // load goes on in either case.
        latencyWarning = latency > delay;
        if (latencyWarning) {
            LogPrint("Running job: estimated latency %u ms exceeds the assertion delay of %u ms", latency, delay);
        }
    }

    // The job's references into the environment. A name the environment
    // does not define leaves the job not configured rather than half run.
    std::vector<ResolvedLabel> resolved;
    if (!ResolveLabelReference(bank, *environment, resolved)) {
        LogPrint("Running job: bank %lu names a label the environment does not define",
                 static_cast<unsigned long>(bank.BankId()));
        return NotConfigured;
    }
    // Shared by both cursors, so inputs that fall through in either branch below add up to the one
    // number read at the end.
    const SharedPtr<FallthroughCounter> counter = FallthroughCounter::Create();
    const SharedPtr<EnvironmentInputs> inputs =
        MakeShared<EnvironmentInputs>(static_cast<EnvironmentInputs&&>(environmentInputs));
    if (!counter || !inputs) {
        RaiseConditionViolation("objInstanced() == true", running_job::RunningJobModule, __LINE__);
    }
    // The cursors below point into this vector, so it must neither grow nor go away while an
    // iterator is in use.
    const std::vector<InputDescriptor> descriptors = InputDescriptors(jobInputs);
    const FallthroughInputCursor first{descriptors.data(), inputs, counter};
    const FallthroughInputCursor last{descriptors.data() + descriptors.size(), inputs, counter};
    const InputConfigurationIterator firstInput = MakeInputConfigurationIterator(first, site.supervisor);
    const InputConfigurationIterator lastInput = MakeInputConfigurationIterator(last, site.supervisor);

    if (mode == nullptr) {
        // The consistency check: every input resolved and fitted, counted
        // when it falls through.
        for (InputConfigurationIterator it = firstInput; it != lastInput; ++it) {
            InputBlockEntry entry;
            // The first input that fails ends the check; the ones after it are not looked at.
            if (it.ResolveEntry(entry) != InputBlockResult::Ok) {
                return NotConfigured;
            }
        }
    } else {
        const SharedPtr<Acquisition>& acquisition = supervisor.acquisition;
        if (!acquisition) {
            LogPrint("Running job: no acquisition component");
            return NotConfigured;
        }
        SharedPtr<ClassificationChain> chain;
        const ChainBindResult bound = ClassificationChain::Bind(model, ResolvedLabels(resolved), -1, chain);
        if (bound != ChainBindResult::Bound) {
            LogPrint("Running job: the model of bank %lu is refused (%d)", static_cast<unsigned long>(bank.BankId()),
                     static_cast<int>(bound));
            return BankUnreadable;
        }
        RowColumn area;
        RowColumn origin;
        RowColumn half;
        const TrainParameters& parameters = model->trainParameters;
        // Unlike WindowFor this takes the bank's anchor as it stands: one that leaves no room is
        // refused, not moved.
        if (!ComputeClassificationArea(parameters, model->shapeRows, model->shapeColumns, anchor, area, origin, half)) {
            LogPrint("Running job: the anchor of bank %lu leaves no room for its window",
                     static_cast<unsigned long>(bank.BankId()));
            return BankUnreadable;
        }
        InputBlockList blocks;
        // A mode that triggers itself registers with no input.
        const InputBlockResult built =
            variant.triggerInputs ? BuildInputBlocks(firstInput, lastInput, blocks) : InputBlockResult::Ok;
        // A refused registration counts against the bank; the other failures are reported as
        // inputs the environment lacks and give NotConfigured.
        if (built == InputBlockResult::RegistrationRefused) {
            return BankUnreadable;
        }
        if (built != InputBlockResult::Ok) {
            std::string names;
            for (const JobInput& input : jobInputs) {
                names.append(names.empty() ? "" : ", ").append(input.name);
            }
            LogPrint("Running job: the inputs of bank %lu (%s) are not all inputs of the environment (%d); the job "
                     "cannot be triggered",
                     static_cast<unsigned long>(bank.BankId()), names.c_str(), static_cast<int>(built));
            return NotConfigured;
        }
        if (variant.triggerInputs && jobInputs.empty()) {
            LogPrint("Running job: bank %lu has no trigger input: only a continuous run triggers it",
                     static_cast<unsigned long>(bank.BankId()));
        }

        // The middle of the range, one step below ImageStreamPriority: 50 with priorities 1 to 99.
        const uint32_t middle = (GOS_task_get_min_priority() + GOS_task_get_max_priority()) / 2;
        const SharedPtr<ThreadPool> pool =
            supervisor.GetSharedThreadPool(GOS_task_get_priority_class() | middle, processingMask);
        if (!pool) {
            LogPrint("Running job: no processing pool on the CPUs of mask 0x%llx",
                     static_cast<unsigned long long>(processingMask));
            return NotConfigured;
        }
        const SharedPtr<ChainClassifier> classifier = MakeShared<ChainClassifier>(chain, pool);
        // Prepared during the load, so a failure shows before a mode exists and not at the first
        // trigger.
        if (!classifier || !classifier->Prepare()) {
            RaiseConditionViolation("objInstanced() == true", running_job::RunningJobModule, __LINE__);
        }

        MinDelaySettings settings;
        // The defaults come first and the lines below replace single fields; the rest keep the
        // acquisition's defaults. Gains, exposure and distance come from the bank, the illuminator
        // mode from the environment.
        settings.configuration = acquisition->GetDefaultConfiguration();
        settings.configuration.analogGain = static_cast<uint32_t>(photometry.gain);
        settings.configuration.digitalGain = static_cast<uint32_t>(photometry.gainIncreasing);
        settings.configuration.exposureTime = static_cast<uint32_t>(photometry.exposureTime);
        settings.configuration.readingDistance = static_cast<uint32_t>(readingDistance);
        settings.configuration.illuminatorMode = static_cast<uint32_t>(illuminatorMode);
        // The classification reads from the augmentation margin on: the
        // window starts there and covers the cell-rounded shape and border.
        const RowColumn margin{parameters.AugmentationRows(), parameters.AugmentationColumns()};
        // The margin lies on both sides of the area: with origin 100, area 80 and margin 8 the
        // window starts at 108 and measures 64.
        settings.origin = Point2D{origin.row + margin.row, origin.column + margin.column};
        settings.size = Index2D{area.row - 2 * margin.row, area.column - 2 * margin.column};
        settings.sensorAnchor = anchor;
        // The extra time is added after the latency check, so the warning compares the estimate
        // with the plain delay.
        settings.assertionDelayMs = delay + supervisor.data.extraProcessingTime;
        // labels and labelActions grow together in the order of resolved, which the chain was
        // bound with, so one index serves for both.
        for (const ResolvedLabel& label : resolved) {
            settings.labels.push_back(label.label);
            settings.labelActions.push_back(running_job::ScheduleOf(label.label));
        }
        (void)FindLabelByName(unclassifiedName, *environment, settings.unclassifiedLabel);
        (void)FindLabelByName(unknownName, *environment, settings.unknownLabel);
        // A name the environment does not define is no error here, unlike the references resolved
        // above; a null label simply gets an empty schedule.
        settings.unclassifiedActions = running_job::ScheduleOf(settings.unclassifiedLabel);
        settings.unknownActions = running_job::ScheduleOf(settings.unknownLabel);
        settings.bufferCount = variant.bufferCount;
        settings.processingVariant = variant.processingVariant;
        settings.classifier = classifier;
        settings.chainHeadValues = {running_job::ToU32(model->shapeRows), running_job::ToU32(model->shapeColumns)};
        settings.chainTailValues = {
            running_job::ToU32(model->supportVectorCount),    running_job::ToU32(model->cellRows),
            running_job::ToU32(model->cellColumns),           running_job::ToU32(model->featureBlocks),
            running_job::ToU32(model->featureRemainder),      running_job::ToU32(model->supportVectorBlocks),
            running_job::ToU32(model->supportVectorRemainder)};

        MinDelayRunningOperativeMode::Sources sources;
        // Adds nothing for a variant without trigger inputs, as the blocks were not built then.
        for (int i = 0; i < blocks.Count(); ++i) {
            sources.push_back(blocks.Get(i));
        }
        // The settings and sources are moved from and must not be used afterwards. The mode gets
        // the site's token; for the device state that is the one its outputs are owned with.
        SharedPtr<MinDelayRunningOperativeMode> made = MakeShared<MinDelayRunningOperativeMode>(
            static_cast<MinDelaySettings&&>(settings), static_cast<MinDelayRunningOperativeMode::Sources&&>(sources),
            site.token);
        if (!made || !made->IsInstanced() || !made->SetBufferHoldMs(variant.bufferHoldMs)) {
            RaiseConditionViolation("objInstanced() == true", running_job::RunningJobModule, __LINE__);
        }
        // Built before it is handed out, so the caller does not receive a half-made mode.
        made->Build(supervisor);
        *mode = made;
    }
    // Counted while the inputs were checked or built. A fall-through and a latency excess give the
    // same state; only the log tells them apart.
    if (counter->Get() > 0) {
        LogPrint("Running job: %lu input(s) of bank %lu fall through", static_cast<unsigned long>(counter->Get()),
                 static_cast<unsigned long>(bank.BankId()));
        return LoadedWithWarning;
    }
    return latencyWarning ? LoadedWithWarning : Loaded;
}

}  // namespace ORK710_NS
