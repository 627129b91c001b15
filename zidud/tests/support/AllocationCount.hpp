// Heap allocations counted by interposing the C allocator, which operator new
// and the class library's aligned allocations both end in. Link the object
// library zul_allocation_count into a test or benchmark program to use it;
// sanitizer builds, whose runtimes own the allocator, count nothing.
#pragma once

#include <cstdint>

namespace ZulTest {

// Whether this build counts allocations at all.
bool CountsAllocations();

// Allocations counted since the last reset, in every thread.
void ResetAllocationCount();
uint64_t AllocationCount();

// Counting is on while either switch is on: the first for every thread, the
// second for the calling thread only.
void CountAllocationsEverywhere(bool on);
void CountAllocationsInThisThread(bool on);

// Counts everywhere for its lifetime, from zero.
class CountedAllocations {
public:
    CountedAllocations() {
        ResetAllocationCount();
        CountAllocationsEverywhere(true);
    }
    ~CountedAllocations() { CountAllocationsEverywhere(false); }
    CountedAllocations(const CountedAllocations&) = delete;
    CountedAllocations& operator=(const CountedAllocations&) = delete;
    uint64_t Count() const { return AllocationCount(); }
};

}  // namespace ZulTest
