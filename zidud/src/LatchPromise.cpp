// Latch promises.
#include "ZIDUD.LatchPromise.hpp"

namespace VivedOzuzoveDezezazudNs {

LatchPromise::LatchPromise(unsigned long expectedCount) noexcept : expected(expectedCount) {}

LatchPromise::~LatchPromise() {
    if (IsInstanced()) {
        DisposeForDestruction();
    }
}

void LatchPromise::MarkStarted() {
    Lock();
    started = true;
    Unlock();
}

LatchPromiseArriveResult LatchPromise::ArriveAndDrop() {
    Lock();
    if (arrivals >= expected) {
        Unlock();
        return LatchPromiseArriveResult::Fail;
    }
    ++arrivals;
    if (arrivals == expected) {
        LockState();
        Notify();
        return LatchPromiseArriveResult::Resolved;
    }
    Unlock();
    return LatchPromiseArriveResult::Arrived;
}

DynamicLatchPromise::~DynamicLatchPromise() {
    if (IsInstanced()) {
        DisposeForDestruction();
    }
}

void DynamicLatchPromise::MarkStarted() {
    Lock();
    started = true;
    Unlock();
}

bool DynamicLatchPromise::Arrive(unsigned long weight, unsigned long expectedTotal) {
    Lock();
    if (count + 1 > expectedTotal || resolved) {
        Unlock();
        return false;
    }
    count += weight;
    // An arrival that overshoots the total still completes the latch.
    if (count < expectedTotal) {
        Unlock();
        return false;
    }
    resolved = true;
    LockState();
    Notify();
    return true;
}

}  // namespace VivedOzuzoveDezezazudNs
