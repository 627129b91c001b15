// The front panel's clock: every wait and sleep of the panel goes through
// one of these, so that a test can play the panel's timeline faster (or
// step by step) while the panel keeps its own constants.
#pragma once

#include "ZIDUD.Promise.hpp"
#include "ZIDUD.WaitToken.hpp"

namespace ORK710_NS {

class IPanelClock {
public:
    virtual ~IPanelClock() = default;
    // A promise wait of timeoutUs microseconds (-1 without limit) that the
    // token ends.
    virtual VivedOzuzoveDezezazudNs::PromiseWaitResult WaitFor(VivedOzuzoveDezezazudNs::PromiseBase& promise,
                                                               long timeoutUs,
                                                               VivedOzuzoveDezezazudNs::WaitToken* token) = 0;
    // A sleep that nothing interrupts.
    virtual void Sleep(long microseconds) = 0;

protected:
    IPanelClock() noexcept = default;
};

// The real clock: the promise's own wait, and a sleep resumed for the time
// left after a signal.
IPanelClock& RealPanelClock();

}  // namespace ORK710_NS
