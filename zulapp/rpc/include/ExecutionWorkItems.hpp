// The work items that carry one call of the configuration service through
// its connection's thread pool: made by the processor's Process, run by a
// worker, which lets the driver execute the method and complete the call.
// The item holds the driver uncounted (the driver outlives its calls: its
// output thread ends only when none is in flight) and the processor counted.
#pragma once

#include "ThreadPoolWorkItem.hpp"

namespace ORK710_NS {

template <class Driver, class Processor, int CompletionLine>
class alignas(64) ThriftMethodExecutionWorkItemBase : public ThreadPoolWorkItem {
public:
    using ProcessorType = Processor;
    // The contract line of a completion that does not find the item in flight.
    static constexpr int CompletionCheckLine = CompletionLine;

    ThriftMethodExecutionWorkItemBase(Driver* owner, const SharedPtr<Processor>& call) noexcept
        : driver(owner), processor(call) {}

    WorkItemExecutionResult::scope Execute() final {
        driver->ExecuteCall(*this);
        return WorkItemExecutionResult::Completed;
    }

    Driver* const driver;
    const SharedPtr<Processor> processor;
};

// The 114 methods without a call context.
template <class Driver, class Processor>
class ThriftTwoWayMethodExecutionWorkItem final
    : public ThriftMethodExecutionWorkItemBase<Driver, Processor, 725> {
public:
    using ThriftMethodExecutionWorkItemBase<Driver, Processor, 725>::ThriftMethodExecutionWorkItemBase;
};

// GetKeepAliveMs, DumpProfileData, EndSession and SetNetworkConfiguration.
template <class Driver, class Processor>
class ThriftTwoWayMethodWithContextExecutionWorkItem final
    : public ThriftMethodExecutionWorkItemBase<Driver, Processor, 707> {
public:
    using ThriftMethodExecutionWorkItemBase<Driver, Processor, 707>::ThriftMethodExecutionWorkItemBase;
};

}  // namespace ORK710_NS
