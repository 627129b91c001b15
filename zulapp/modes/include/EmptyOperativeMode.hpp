// The acquisition-only operative mode: images with a given acquisition
// configuration for the configuration clients' live and continuous
// acquisition, without classification or outputs. One buffer, held 100 ms
// after each acquisition: with trigger inputs a trigger that comes sooner
// gets no buffer; without them the buffer takes the next image 100 ms after
// the previous one, ten images a second at most.
#pragma once

#include <cstdint>

#include "OneShotOperativeMode.hpp"
#include "ZIDUD.LatchPromise.hpp"

namespace ORK710_NS {

struct EmptyOperativeModeInfo {};

class EmptyOperativeMode;

class EmptyModeImageContainer final : public OneShotModeContainer<EmptyOperativeModeInfo> {
public:
    enum ContainerState : int32_t { StateCreated = 0, StateAcquiring = 1, StateCompleted = 2 };

    EmptyModeImageContainer(uint64_t containerId, Mode& owner, uint64_t triggerTime) noexcept;
    ~EmptyModeImageContainer() override;

    void OnAcquisitionStarted(AcquisitionOutcome& outcome) override ZIDUD_REQUIRES(this);
    void OnAcquisitionNotStarted(AcquisitionOutcome& outcome) override ZIDUD_REQUIRES(this);
    void OnAcquired(AcquisitionOutcome& outcome) override ZIDUD_REQUIRES(this);
    void OnFaulted(AcquisitionOutcome& outcome) override ZIDUD_REQUIRES(this);
    void OnAcquiredInSync(AcquisitionOutcome& outcome) override ZIDUD_REQUIRES(this) { OnAcquired(outcome); }
    void OnFaultedInSync(AcquisitionOutcome& outcome) override ZIDUD_REQUIRES(this) { OnFaulted(outcome); }
    void FinishAcquisition(AcquisitionOutcome& outcome) override;
    // Waits until the container's acquisition is over.
    void Retire() override;

    // Resolves once the acquisition is over (image, failure or no buffer).
    VivedOzuzoveDezezazudNs::DynamicLatchPromise completion;
    // Raised right after the latch resolves, on the thread that ended the
    // acquisition, with no lock held.
    Delegate1<EmptyModeImageContainer&> Completed;
};

class EmptyOperativeMode : public OneShotOperativeMode<EmptyOperativeModeInfo> {
public:
    static constexpr uint32_t HoldMs = 100;

    // The requested sensor area starts at origin and measures size + 2 x
    // margin; the field of view is size, margin further in. Trigger sources
    // may be empty (continuous acquisition); token owns and configures them.
    EmptyOperativeMode(const AcquisitionConfiguration& configuration, Point2D origin, Index2D size, Index2D margin,
                       Sources sources, const SharedPtr<OwnerToken>& token);
    ~EmptyOperativeMode() override;

    bool StartAcquisition(const SharedPtr<AcquisitionWorkItem>& workItem, Buffer& buffer,
                          const AcquisitionConfiguration*& used) override;
    ContainerPtr CreateContainer(uint64_t triggerTime) override ZIDUD_REQUIRES(this);
    // Takes the acquisition component and aligns the sensor window to it.
    void SetUpFromSupervisor(Supervisor& supervisor) override;
    // One new buffer, the configuration applied and the sensor primed, then
    // the threads.
    bool StartThreads(StartRecord& record) override;
    Point2D GetImageAnchor(const AcquisitionConfiguration* used) override;
    Point2D GetSensorAnchor() override { return sensorAnchor; }
    Index2D GetClassificationShape() override { return imageSize; }

    AcquisitionConfiguration GetConfiguration();

private:
    AcquisitionConfiguration acquisitionConfiguration;
    Point2D imageAnchor;
    Point2D sensorAnchor;
    Index2D imageSize;
    Point2D requestedOrigin;
    Index2D requestedSize;
    Index2D margin;
};

}  // namespace ORK710_NS
