// Latches: promises that resolve when a number of parties have arrived.
#pragma once

#include <cstdint>

#include "ZIDUD.Promise.hpp"

namespace VivedOzuzoveDezezazudNs {

enum class LatchPromiseArriveResult : int32_t {
    // The arrival exceeds the expected count; nothing changed.
    Fail = 0,
    // Counted; the latch still waits for others.
    Arrived = 1,
    // This arrival completed the latch and handed it off.
    Resolved = 2,
};

// Resolves at the expected-th arrival; the state is the number of arrivals.
class alignas(64) LatchPromise : public Promise<unsigned long> {
public:
    explicit LatchPromise(unsigned long expectedCount) noexcept;
    ~LatchPromise() override;

    bool IsInFinalState() const override { return arrivals == expected; }
    bool IsStarted() const override { return started; }
    void GetState(unsigned long& out) override { out = arrivals; }

    // Counts one arrival without waiting.
    LatchPromiseArriveResult ArriveAndDrop();
    // Set by the owner; from then on Finalize and Dispose wait for the latch.
    void MarkStarted();

    bool started = false;
    uint64_t arrivals = 0;
    uint64_t expected;
};

// A latch of weighted arrivals, performed by its owner against an expected
// total.
class alignas(64) DynamicLatchPromise : public Promise<unsigned long> {
public:
    DynamicLatchPromise() noexcept = default;
    ~DynamicLatchPromise() override;

    bool IsInFinalState() const override { return resolved; }
    bool IsStarted() const override { return started; }
    void GetState(unsigned long& out) override { out = count; }

    // Adds weight unless the count has already reached expectedTotal or the
    // latch is resolved; resolves (and hands off) when the sum reaches the
    // total. True when this arrival resolved the latch.
    bool Arrive(unsigned long weight, unsigned long expectedTotal);
    void MarkStarted();

    bool started = false;
    uint64_t count = 0;
    bool resolved = false;
};

}  // namespace VivedOzuzoveDezezazudNs
