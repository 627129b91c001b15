// One acquisition of one image: the acquisition configuration record, the
// work item (a promise over the acquisition state whose result is the image),
// the owner of the acquisition buffer and the image laid over that buffer.
#pragma once

#include <cstdint>
#include <memory>

#include "HalImageBuffers.hpp"
#include "ZIDUD.ImageHandler.hpp"
#include "ZIDUD.Promise.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.StatePromise.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::SharedPtr;

// Window, binning, gains, exposure, focus and illumination of one
// acquisition; copied by value into work items and images.
struct AcquisitionConfiguration {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t horizontalBinning = 0;   // the image is width >> horizontalBinning wide
    uint32_t verticalBinning = 0;     // and height >> verticalBinning high
    uint32_t analogGain = 0;          // the sensor's own units
    uint32_t digitalGain = 0;         // index 0 to 15, factor index + 1
    uint32_t exposureTime = 0;        // microseconds; also the illuminator's pulse
    uint32_t readingDistance = 0;     // motorized lens focus; ignored without one
    uint32_t illuminatorMode = 2;

    bool operator==(const AcquisitionConfiguration&) const = default;
};

struct AcquisitionState {
    enum scope : int32_t {
        Idle = 0,        // created, not started
        Acquiring = 1,   // the sensor holds the buffer
        Acquired = 2,    // final: the result holds the image (or nothing for an empty image)
        Faulted = 3,     // final: the sensor reported a failure
        Aborted = 4,     // final: the acquisition component stopped meanwhile
    };
};

inline constexpr VivedOzuzoveDezezazudNs::PromiseStateCodes AcquisitionStateCodes{
    .final = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(AcquisitionState::Acquired, AcquisitionState::Faulted,
                                                            AcquisitionState::Aborted),
    .notStarted = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(AcquisitionState::Idle),
    .withResult = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(AcquisitionState::Acquired),
};

// One buffer of the sensor's allocator. While the sensor writes into it the
// memory is given up (null); whoever holds the buffer last returns the memory.
// The buffer shares the allocator, so that a buffer released after the
// acquisition component is gone (by a late completion, or an image kept
// longer) still returns its memory.
class AcquisitionImageBuffer : public VivedOzuzoveDezezazudNs::Object {
public:
    AcquisitionImageBuffer(HalNs::MemoryBuffer* buffer, std::shared_ptr<HalNs::MemoryAllocator> owner) noexcept
        : memory(buffer), allocator(std::move(owner)) {}
    ~AcquisitionImageBuffer() override;
    AcquisitionImageBuffer(const AcquisitionImageBuffer&) = delete;
    AcquisitionImageBuffer& operator=(const AcquisitionImageBuffer&) = delete;

    HalNs::MemoryBuffer* memory;
    std::shared_ptr<HalNs::MemoryAllocator> allocator;
};

// The acquired image over the buffer's memory (borrowed, not copied), with
// the configuration it was taken with. It keeps the buffer alive.
class AcquisitionImageHandler : public VivedOzuzoveDezezazudNs::ImageHandler {
public:
    AcquisitionImageHandler(const VivedOzuzoveDezezazudNs::ImageGeometry& geometry, uint8_t* pixels,
                            const SharedPtr<AcquisitionImageBuffer>& owningBuffer,
                            const AcquisitionConfiguration& taken) noexcept
        : ImageHandler(geometry, pixels, 2), buffer(owningBuffer), configuration(taken) {}
    ~AcquisitionImageHandler() override { buffer = SharedPtr<AcquisitionImageBuffer>(); }

    SharedPtr<AcquisitionImageBuffer> buffer;
    AcquisitionConfiguration configuration;
};

using AcquisitionImagePtr = SharedPtr<AcquisitionImageHandler>;

class AcquisitionWorkItem
    : public VivedOzuzoveDezezazudNs::StatePromise1<AcquisitionState::scope, AcquisitionImagePtr,
                                                    AcquisitionStateCodes> {
public:
    using FinalStateHandler =
        VivedOzuzoveDezezazudNs::BaseDelegate3<VivedOzuzoveDezezazudNs::Promise1<AcquisitionState::scope,
                                                                               AcquisitionImagePtr>&,
                                               AcquisitionState::scope, AcquisitionImagePtr&>;

    AcquisitionWorkItem() noexcept = default;
    ~AcquisitionWorkItem() override;

    void GetResult(AcquisitionImagePtr& out) override { out = image; }

    bool IsResolved();
    AcquisitionState::scope ReadState();
    AcquisitionImagePtr ReadImage();

    // Under the promise lock: the state now; a final state also gives the
    // image (when Acquired) and subscribes nothing, else the handler is
    // subscribed once. The caller acts on a final state returned here.
    void GetOrSubscribe(FinalStateHandler* handler, AcquisitionState::scope& stateOut, AcquisitionImagePtr& imageOut);
    // Faulted or Aborted; nothing when already final.
    void SetFinalState(AcquisitionState::scope finalState);
    // Acquired with the image (may be empty); nothing when already final.
    void Resolve(const AcquisitionImagePtr& acquired);

    // Written by the acquisition component under the item's lock.
    using StatePromise::state;
    SharedPtr<AcquisitionImageBuffer> buffer;
    AcquisitionImagePtr image;

private:
    void settle(AcquisitionState::scope finalState, const AcquisitionImagePtr* acquired);
};

}  // namespace ORK710_NS
