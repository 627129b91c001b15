// One pooled image buffer of an operative mode. It wraps the sensor memory
// the acquisitions write into and decides when that memory may take the next
// image: not while a holder counts in refCount, and not while a consumer's
// sharing agent still reads it. A buffer that only consumers share can be
// taken back by cancelling their agents.
//
// Lock order: container, then buffer, then an agent's promise.
#pragma once

#include <cstdint>
#include <deque>

#include "IOperativeMode.hpp"
#include "ZIDUD.Delegate.hpp"

namespace ORK710_NS {

class Buffer : public SafeObject {
public:
    using SharingAgentPtr = IContainer::SharingAgentPtr;

    // The buffer's state record; both fields change under the buffer's lock.
    struct State {
        uint64_t acquisitionTimestamp = UINT64_MAX;  // UINT64_MAX: not taken
        uint64_t refCount = 0;
    };

    explicit Buffer(const SharedPtr<AcquisitionImageBuffer>& memory) noexcept;
    ~Buffer() override;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // Takes a free buffer (no holder, no agent) for the trigger at timestamp.
    bool TryRecycle(uint64_t timestamp);
    // Takes a buffer without holders; its agents are cancelled when force is
    // set. False when one of them cannot be cancelled now: the agents this
    // attempt cancelled already leave the buffer, the others stay.
    bool TryAcquire(bool force, uint64_t timestamp);
    // Drops one holder; the last one frees the buffer unless agents share it.
    void Release();

    // Queues the agents that are not final yet.
    template <class It>
    void AddSharingAgents(It first, It last) ZIDUD_REQUIRES(this) {
        for (; first != last; ++first) {
            addSharingAgent(*first);
        }
    }
    // Buffer lock held on entry, after refCount was lowered: unlocks, and
    // raises BufferReleased when the buffer became free.
    void UnlockAndNotify() ZIDUD_RELEASE();

    State ReadState() const;
    int PendingAgentCount() const;
    // The memory for Acquisition::StartAcquisition.
    const SharedPtr<AcquisitionImageBuffer>& GetImage() const { return image; }

    // Raised outside the buffer's lock each time the buffer becomes free.
    Delegate1<Buffer&> BufferReleased;

    State state ZIDUD_GUARDED_BY(this);

private:
    void addSharingAgent(const SharingAgentPtr& agent) ZIDUD_REQUIRES(this);
    void agentSharingInFinalState(VivedOzuzoveDezezazudNs::PromiseBase& agent);

    std::deque<SharingAgentPtr> agents ZIDUD_GUARDED_BY(this);
    ZIDUD_INSTANCE_DELEGATE(Buffer, 1, agentHandler, agentSharingInFinalState, VivedOzuzoveDezezazudNs::PromiseBase&);
    SharedPtr<AcquisitionImageBuffer> image;
};

}  // namespace ORK710_NS
