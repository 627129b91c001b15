// A job's trigger inputs as the input blocks read them: the environment's
// input list and the job's input references turned into descriptors.
#pragma once

#include <vector>

#include "Environment.hpp"
#include "EnvironmentRecords.hpp"
#include "IFinalizationQueue.hpp"
#include "InputBlocks.hpp"

namespace ORK710_NS {

// The environment's inputs, copied so that they outlive the accessor.
class EnvironmentInputs final : public IInputEnvironment {
public:
    // False when the environment's input list cannot be read.
    bool Read(EnvironmentAccessorBase& environment);
    bool GetInputs(const EnvironmentInputInstance*& begin, const EnvironmentInputInstance*& end) override;

private:
    std::vector<EnvironmentInputInstance> instances;
};

// One descriptor per job input, in order; an absent optional value is
// marked absent in its descriptor.
std::vector<InputDescriptor> InputDescriptors(const std::vector<JobInput>& inputs);

// The input blocks of a job's inputs, in list order, each resolved against
// the environment's inputs with fall-through counting; false when the
// environment's inputs cannot be read or an input is unknown or refused.
bool BuildJobInputBlocks(EnvironmentAccessorBase& environment, const std::vector<JobInput>& inputs,
                         const SharedPtr<IFinalizationQueue>& finalization, InputBlockList& blocks);

}  // namespace ORK710_NS
