// A gate item that holds a pool's one worker until it is opened (or the
// gate goes): work queued behind it waits in the pool's queue.
#pragma once

#include "ThreadPoolTestSupport.h"

namespace packagestest {

struct PoolGate {
    explicit PoolGate(const VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::ThreadPool>& pool) {
        work.gate = &gate;
        work.ignoreCancellation = true;
        item = VivedOzuzoveDezezazudNs::MakeShared<ORK710_NS::ConcreteThreadPoolWorkItem>(&work.function);
        queued = item && pool->TryEnqueue(item);
    }
    ~PoolGate() {
        gate.Open();
        if (item) (void)item->Wait(runtimetest::kGenerousUs);
    }
    bool Running() { return runtimetest::Eventually([this] { return work.started.load() == 1; }); }

    runtimetest::Gate gate;
    runtimetest::Work work;
    VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::ConcreteThreadPoolWorkItem> item;
    bool queued = false;
};

}  // namespace packagestest
