// The partition synchronisations of the classification stages: what a stage
// context is named after, and the cancellation flag the stage loops poll.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace ORK710_NS {

// A run's cancellation: nonzero stops the stages before their next partition.
using CancelFlag = std::atomic<uint8_t>;

// The nonzero flag of cancel, or 0 when there is none or it is clear.
inline uint8_t CancelRequested(const CancelFlag* cancel) noexcept {
    return cancel != nullptr ? cancel->load(std::memory_order_acquire) : 0;
}

class IPartitionSync {
public:
    virtual ~IPartitionSync() = default;
    virtual const std::string& GetName() const = 0;
};

// A serial run: one thread takes every partition in order, nothing to claim.
class SingleThreadSync : public virtual IPartitionSync {
public:
    const std::string& GetName() const override;
    ~SingleThreadSync() override = default;
};

}  // namespace ORK710_NS
