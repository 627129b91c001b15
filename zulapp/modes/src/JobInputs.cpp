/*
 * Turns a job's inputs into input blocks, handing over both the job's own values and those of the
 * environment. BuildJobInputBlocks reads the environment's inputs into a list, converts the job's
 * inputs to descriptors and passes on a pair of cursors that share the list and one counter.
 */
#include "JobInputs.hpp"

namespace ORK710_NS {

// Entries are appended, so a second call adds to those already read; when GetInputs fails the list
// stays as it was.
bool EnvironmentInputs::Read(EnvironmentAccessorBase& environment) {
    EnvironmentAccessorBase::Range<InputInstance> begin;
    EnvironmentAccessorBase::Range<InputInstance> end;
    if (!environment.GetInputs(begin, end)) {
        return false;
    }
    for (auto it = begin; it != end; ++it) {
        instances.push_back(
            EnvironmentInputInstance{it->delay, it->input, it->activeState, it->electricalSetup, it->debouncingTime});
    }
    return true;
}

// The pointers lead into the vector and hold until it changes; with no inputs begin equals end.
bool EnvironmentInputs::GetInputs(const EnvironmentInputInstance*& begin, const EnvironmentInputInstance*& end) {
    begin = instances.data();
    end = instances.data() + instances.size();
    return true;
}

// An unset value becomes a false flag and a zero, so a delay set to 0 (true, 0) stays distinct
// from an absent one (false, 0).
std::vector<InputDescriptor> InputDescriptors(const std::vector<JobInput>& inputs) {
    std::vector<InputDescriptor> descriptors;
    descriptors.reserve(inputs.size());
    for (const JobInput& input : inputs) {
        InputDescriptor d;
        d.ref = VivedOzuzoveDezezazudNs::String(input.name);
        d.hasDelay = input.delay.has_value();
        d.delay = input.delay.value_or(0);
        d.hasActiveState = input.activeState.has_value();
        d.activeState = input.activeState.value_or(0);
        d.hasLineType = input.electricalSetup.has_value();
        d.lineType = input.electricalSetup.value_or(0);
        d.hasDebouncing = input.debouncingTime.has_value();
        d.debouncing = input.debouncingTime.value_or(0);
        descriptors.push_back(d);
    }
    return descriptors;
}

bool BuildJobInputBlocks(EnvironmentAccessorBase& environment, const std::vector<JobInput>& inputs,
                         const SharedPtr<IFinalizationQueue>& finalization, InputBlockList& blocks) {
    const SharedPtr<EnvironmentInputs> instances = VivedOzuzoveDezezazudNs::MakeShared<EnvironmentInputs>();
    const SharedPtr<FallthroughCounter> counter = FallthroughCounter::Create();
    if (!instances || !counter || !instances->Read(environment)) {
        return false;
    }
    const std::vector<InputDescriptor> descriptors = InputDescriptors(inputs);
    const SharedPtr<IInputEnvironment> list(instances);
    // The cursors point into descriptors, which must therefore outlive the BuildInputBlocks call.
    const FallthroughInputCursor first{descriptors.data(), list, counter};
    const FallthroughInputCursor last{descriptors.data() + descriptors.size(), list, counter};
    return BuildInputBlocks(MakeInputConfigurationIterator(first, finalization),
                            MakeInputConfigurationIterator(last, finalization), blocks) == InputBlockResult::Ok;
}

}  // namespace ORK710_NS
