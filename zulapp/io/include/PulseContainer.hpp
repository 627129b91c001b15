// Follows one pulse on one input (the transition into the active state and
// the one back out, as a button press and release) and exposes the two
// moments as promises that a waiter can wait on, subscribe to or combine.
// It reports order only: neither duration nor time stamps are kept.
#pragma once

#include <cstdint>

#include "Input.hpp"
#include "ZIDUD.Promise.hpp"

namespace ORK710_NS {

struct PulseEdgeState {
    enum scope : int32_t {
        Unbound = 0,  // the container has no input yet
        Bound = 1,    // the container watches an input
    };
};

class PulseContainer : public VivedOzuzoveDezezazudNs::SafeObject {
public:
    // One edge of the pulse: final once the edge was seen or the container
    // was cancelled; its state tells whether the container watched an input.
    class EdgePromise final : public VivedOzuzoveDezezazudNs::Promise<PulseEdgeState::scope> {
    public:
        EdgePromise() noexcept = default;
        ~EdgePromise() override;
        bool IsInFinalState() const override { return final; }
        bool IsStarted() const override { return bound; }
        void GetState(PulseEdgeState::scope& out) override {
            out = bound ? PulseEdgeState::Bound : PulseEdgeState::Unbound;
        }
        PulseEdgeState::scope ReadState() const;

    private:
        friend class PulseContainer;
        void Bind();
        // Final, and announced when notify is set; nothing when final already.
        void Settle(bool notify);

        bool bound = false;
        bool final = false;
    };

    PulseContainer() noexcept;
    // Waits for a transition being handed out by the input on another
    // thread: drop the last reference without holding a lock that the
    // input's other subscribers take.
    ~PulseContainer() override;

    // Watches the input; false for a container started, completed or
    // cancelled before, or for an empty input.
    bool Start(const SharedPtr<Input>& source);
    // Stops watching; the edges not yet seen become final and are announced
    // when the container was started. Always 3. An edge's subscriber may call
    // it on the delivering thread, which holds the container's lock already.
    int Cancel();

    EdgePromise& FirstEdge() { return firstEdge; }
    EdgePromise& SecondEdge() { return secondEdge; }

private:
    void edgeEvent(Input& source, TransitionTypeEnum kind, unsigned long timestamp);
    // Container lock held.
    void Unsubscribe();

    uint64_t phase = 0;  // 0 waits for the first edge, 1 for the second, 2 complete
    bool cancelled = false;
    SharedPtr<Input> input;
    ZIDUD_INSTANCE_DELEGATE(PulseContainer, 3, edgeEventDelegate, edgeEvent, Input&, TransitionTypeEnum,
                            unsigned long);
    const TransitionTypeEnum firstEdgeKind = EnteringExcitedState;
    EdgePromise firstEdge;
    EdgePromise secondEdge;
};

}  // namespace ORK710_NS
