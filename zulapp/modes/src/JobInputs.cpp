// A job's input list as input blocks.
#include "JobInputs.hpp"

namespace ORK710_NS {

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

bool EnvironmentInputs::GetInputs(const EnvironmentInputInstance*& begin, const EnvironmentInputInstance*& end) {
    begin = instances.data();
    end = instances.data() + instances.size();
    return true;
}

std::vector<InputDescriptor> Descriptors(const JobInput* begin, const JobInput* end) {
    std::vector<InputDescriptor> descriptors;
    for (const JobInput* it = begin; it != end; ++it) {
        InputDescriptor d;
        d.ref = VivedOzuzoveDezezazudNs::String(it->name);
        d.hasDelay = it->delay.has_value();
        d.delay = it->delay.value_or(0);
        d.hasActiveState = it->activeState.has_value();
        d.activeState = it->activeState.value_or(0);
        d.hasLineType = it->electricalSetup.has_value();
        d.lineType = it->electricalSetup.value_or(0);
        d.hasDebouncing = it->debouncingTime.has_value();
        d.debouncing = it->debouncingTime.value_or(0);
        descriptors.push_back(d);
    }
    return descriptors;
}

InputBlockResult BuildJobInputBlocks(EnvironmentAccessorBase& environment, const std::vector<JobInput>& inputs,
                                     const SharedPtr<IFinalizationQueue>& supervisor, InputBlockList& blocks) {
    const SharedPtr<EnvironmentInputs> instances = VivedOzuzoveDezezazudNs::MakeShared<EnvironmentInputs>();
    const SharedPtr<FallthroughCounter> counter = FallthroughCounter::Create();
    if (!instances || !counter) {
        return InputBlockResult::EnvironmentUnreadable;
    }
    if (!instances->Read(environment)) {
        return InputBlockResult::EnvironmentUnreadable;
    }
    const std::vector<InputDescriptor> descriptors = Descriptors(inputs.data(), inputs.data() + inputs.size());
    const FallthroughInputCursor first{descriptors.data(), instances, counter};
    const FallthroughInputCursor last{descriptors.data() + descriptors.size(), instances, counter};
    return BuildInputBlocks(MakeInputConfigurationIterator(first, supervisor),
                            MakeInputConfigurationIterator(last, supervisor), blocks);
}

}  // namespace ORK710_NS
