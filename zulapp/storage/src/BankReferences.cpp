// A bank's label and input references resolved against the environment.
#include "Bank.hpp"

#include "Environment.hpp"
#include "LogPrint.h"

namespace ORK710_NS {

bool FindLabelByName(const std::string& name, EnvironmentAccessorBase& environment, SharedPtr<Label>& label) {
    EnvironmentAccessorBase::Range<SharedPtr<Label>> begin;
    EnvironmentAccessorBase::Range<SharedPtr<Label>> end;
    if (!environment.GetLabels(begin, end)) {
        return false;
    }
    for (auto it = begin; it != end; ++it) {
        // Empty entries are passed over, and of several labels with the same name the first one
        // wins.
        if (*it && (*it)->name == name) {
            label = *it;
            return true;
        }
    }
    return false;
}

bool ResolveLabelReference(BankAccessorBase& bank, EnvironmentAccessorBase& environment,
                           std::vector<ResolvedLabel>& resolved) {
    // A copy: a commit may refresh the bank meanwhile.
    std::vector<JobLabel> labels;
    if (!bank.GetLabels(labels)) {
        return false;
    }
    // Collected apart, so one undefined label fails the whole call and leaves the caller's list as
    // it was.
    std::vector<ResolvedLabel> result;
    for (const JobLabel& label : labels) {
        ResolvedLabel pair;
        if (!FindLabelByName(label.name, environment, pair.label)) {
            LogPrint("Storage: bank %llu names label \"%s\", which the environment does not define",
                     static_cast<unsigned long long>(bank.BankId()), label.name.c_str());
            return false;
        }
        // The label itself comes from the environment, its openness from the bank's own reference.
        pair.openness = label.openness;
        result.push_back(pair);
    }
    resolved = std::move(result);
    return true;
}

bool ResolveInputReference(const JobInput& jobInput, EnvironmentAccessorBase& environment, InputInstance& resolved) {
    EnvironmentAccessorBase::Range<InputInstance> begin;
    EnvironmentAccessorBase::Range<InputInstance> end;
    if (!environment.GetInputs(begin, end)) {
        return false;
    }
    for (auto it = begin; it != end; ++it) {
        if (jobInput.name == FunctionName(it->function)) {
            // The environment's input is the starting point, so whatever the bank does not
            // override keeps the environment's value.
            resolved = *it;
            // A value set in the bank wins, even 0: with 50 in the environment, a bank delay of 20
            // gives 20, and an unset one gives 50.
            resolved.delay = jobInput.delay.value_or(it->delay);
            resolved.activeState = jobInput.activeState.value_or(it->activeState);
            resolved.electricalSetup = jobInput.electricalSetup.value_or(it->electricalSetup);
            resolved.debouncingTime = jobInput.debouncingTime.value_or(it->debouncingTime);
            return true;
        }
    }
    // No input has that function name; resolved is left untouched.
    return false;
}

}  // namespace ORK710_NS
