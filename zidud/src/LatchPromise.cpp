// Latch promises.
#include "ZIDUD.LatchPromise.hpp"

namespace VivedOzuzoveDezezazudNs {

// Counts arrivals under the object lock and, when the required number is reached, hands the lock
// over, locks the state and notifies. One latch fixes its count at construction; the other takes a
// weight and the total with each arrival.
LatchPromise::LatchPromise(unsigned long expectedCount) noexcept : expected(expectedCount) {}

LatchPromise::~LatchPromise() {
    if (IsInstanced()) {
        DisposeForDestruction();
    }
}

void LatchPromise::MarkStarted() {
    SafeObjectLock lock(*this);
    started = true;
}

LatchPromiseArriveResult LatchPromise::ArriveAndDrop() {
    SafeObjectLock lock(*this);
    // An arrival after the last expected one fails, and so does the first when expected is 0.
    if (arrivals >= expected) {
        return LatchPromiseArriveResult::Fail;
    }
    ++arrivals;
    if (arrivals < expected) {
        return LatchPromiseArriveResult::Arrived;
    }
    // The hand-off releases the lock.
    lock.PassOn();
    LockState();
    Notify();
    return LatchPromiseArriveResult::Resolved;
}

DynamicLatchPromise::~DynamicLatchPromise() {
    if (IsInstanced()) {
        DisposeForDestruction();
    }
}

void DynamicLatchPromise::MarkStarted() {
    SafeObjectLock lock(*this);
    started = true;
}

bool DynamicLatchPromise::Arrive(unsigned long weight, unsigned long expectedTotal) {
    SafeObjectLock lock(*this);
    if (count + 1 > expectedTotal || resolved) {
        return false;
    }
    count += weight;
    // An arrival that overshoots the total still completes the latch.
    if (count < expectedTotal) {
        return false;
    }
    // Set before the hand-off, so a later arrival cannot complete the latch again, even with a
    // larger total.
    resolved = true;
    lock.PassOn();
    LockState();
    Notify();
    return true;
}

}  // namespace VivedOzuzoveDezezazudNs
