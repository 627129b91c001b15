// A job's input list as input blocks: the environment's input instances as
// the blocks read them, and the job's inputs as block descriptors. Shared by
// the running job and the front panel's set-up inputs.
#pragma once

#include <vector>

#include "Environment.hpp"
#include "InputBlocks.hpp"

namespace ORK710_NS {

// The environment's inputs as the input blocks read them.
class EnvironmentInputs final : public IInputEnvironment {
public:
    // False when the environment's input list cannot be read.
    bool Read(EnvironmentAccessorBase& environment);
    bool GetInputs(const EnvironmentInputInstance*& begin, const EnvironmentInputInstance*& end) override;

private:
    std::vector<EnvironmentInputInstance> instances;
};

std::vector<InputDescriptor> Descriptors(const JobInput* begin, const JobInput* end);

// The blocks of a job's input list over the environment's inputs, one
// registration per input in list order, configurations fitted with
// fall-through counting. All or nothing, as BuildInputBlocks.
InputBlockResult BuildJobInputBlocks(EnvironmentAccessorBase& environment, const std::vector<JobInput>& inputs,
                                     const SharedPtr<IFinalizationQueue>& supervisor, InputBlockList& blocks);

}  // namespace ORK710_NS
