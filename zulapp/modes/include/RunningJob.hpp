// The running job: a stored bank and the environment turned into the
// running mode that the camera executes on its own, or only checked for
// consistency. The result is the job state the running device state keeps.
#pragma once

#include <cstdint>
#include <vector>

#include "Acquisition.hpp"
#include "Bank.hpp"
#include "ClassificationChain.hpp"
#include "DefaultOptions.hpp"
#include "Environment.hpp"
#include "ExternalInterfaceData.hpp"
#include "MinDelayRunningOperativeMode.hpp"

namespace ORK710_NS {

enum RunningJobState : int32_t {
    Loaded = 0,
    // A bank value the mode needs could not be read or used.
    BankUnreadable = 1,
    // The bank id holds no bank.
    NoBank = 2,
    // No usable environment, the job names inputs or labels the environment
    // does not define, or the outputs could not be owned or configured.
    NotConfigured = 3,
    // Built, but an input falls through or the estimated latency exceeds
    // the assertion delay.
    LoadedWithWarning = 4,
};

// Where a job is loaded: the Supervisor's devices and settings, the
// defaults document and the token that owns the job's inputs and outputs.
struct RunningJobSite {
    SharedPtr<Supervisor> supervisor;
    const DefaultOptions* defaults = nullptr;
    SharedPtr<OwnerToken> token;
};

// The switch events of one label's output actions: on at delay, off at
// delay + hold (never before on), sorted by time, equal times by output.
OutputActions BuildOutputSchedule(const std::vector<OutputAction>& actions);

// The sensor windows of the acquisition component, for the latency
// estimate. The window size does not depend on the anchor: one too near the
// sensor's edge is moved in to where the window fits.
class AcquisitionWindows final : public ExternalInterfaceData::IAcquisitionWindows {
public:
    explicit AcquisitionWindows(const SharedPtr<Acquisition>& component) : acquisition(component) {}
    bool WindowFor(const TrainParameters& parameters, uint64_t rows, uint64_t columns, const RowColumn& anchor,
                   Window& window) override;

private:
    SharedPtr<Acquisition> acquisition;
};

// The pipeline latency of the bank's job (trigger to decision) with paths
// processing paths, in whole milliseconds rounded up: the classification of
// its model and scene maps, the acquisition of its window and the fixed
// rest. 0xFFFFFFFF when it cannot be estimated (no model, no samples, a
// sample without scene map), which is longer than any assertion delay.
uint32_t EstimatePipelineLatency(BankAccessorBase& bank, const SharedPtr<Acquisition>& acquisition, const Latencies& latencies,
                                 uint64_t paths);

// A job's labels, resolved against an environment, by index: what a model is
// bound with, for the running job and for a session's classification.
class ResolvedLabels final : public IChainLabelSource {
public:
    explicit ResolvedLabels(const std::vector<ResolvedLabel>& list) : labels(list) {}
    bool FindLabel(int32_t labelIndex, float& openness) const override {
        if (labelIndex < 0 || static_cast<size_t>(labelIndex) >= labels.size()) {
            return false;
        }
        openness = labels[static_cast<size_t>(labelIndex)].openness;
        return true;
    }

private:
    const std::vector<ResolvedLabel>& labels;
};

// How a configuration client's run of an edited job differs from the
// running job's mode: without trigger inputs the mode triggers itself; the
// buffers' hold period, processing variant and count are the mode's.
struct RunningJobVariant {
    bool triggerInputs = true;
    uint32_t bufferHoldMs = 0;
    int32_t processingVariant = 0;
    uint64_t bufferCount = UINT64_MAX;
};

// Builds the running mode of bank over environment (set up with the
// Supervisor, not started) into mode; with mode null only checks the job.
// Returns a RunningJobState; mode is set only for Loaded and
// LoadedWithWarning. bank must hold a bank. The bank and environment may be
// stored views or open modifications (a trial load with mode null).
// environmentUnreadable, when given, tells a NotConfigured that comes from
// an environment whose values cannot be read from the other causes.
int32_t LoadRunningJob(const RunningJobSite& site, BankAccessorBase& bank,
                       const SharedPtr<EnvironmentAccessorBase>& environment,
                       SharedPtr<MinDelayRunningOperativeMode>* mode, bool* environmentUnreadable = nullptr,
                       const RunningJobVariant& variant = RunningJobVariant());

}  // namespace ORK710_NS
