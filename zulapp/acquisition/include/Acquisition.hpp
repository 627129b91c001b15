// The acquisition component: the application's one way to the image sensor,
// the illuminator and the focus lens. It keeps the configuration in force,
// checks and applies configurations to the three devices together and runs
// one acquisition at a time, settled from the sensor's completion callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "AcquisitionWorkItem.hpp"
#include "HalDeviceKinds.hpp"
#include "HalIlluminator.hpp"
#include "HalMotorizedLens.hpp"
#include "HalSensor.hpp"
#include "IActiveComponent.hpp"
#include "ZIDUD.Delegate.hpp"
#include "ZIDUD.Threading.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::SafeObject;

// One achievable gain combination.
struct AcquisitionGainStep {
    uint32_t gain = 0;          // analogue gain
    uint32_t digitalGain = 0;   // digital gain index

    bool operator==(const AcquisitionGainStep&) const = default;
};

// Analogue gain, digital gain index and exposure time, in this order.
struct AcquisitionPhotometry {
    uint32_t analogGain = 0;
    uint32_t digitalGain = 0;
    uint32_t exposureTime = 0;
};

class Acquisition : public SafeObject, public IActiveComponent {
public:
    // How long Start waits for its dark warm-up image before it gives up.
    static constexpr long DefaultWarmUpTimeoutUs = 5000000;

    // The devices are not owned; the lens may be null. deviceMaxExposureTime
    // is the device information's longest exposure.
    Acquisition(HalNs::ISensor* sensor, HalNs::IIlluminator* illuminator, HalNs::ILens* lens,
                uint32_t deviceMaxExposureTime);
    ~Acquisition() override;
    Acquisition(const Acquisition&) = delete;
    Acquisition& operator=(const Acquisition&) = delete;

    bool IsStarted() override;
    // Registers the callback, takes one dark image to settle the sensor,
    // then applies the configuration in force with the light on.
    bool Start() override;
    // Unregisters the callback and aborts the acquisition in progress.
    bool Stop() override;

    bool IsConfigurationValid(const AcquisitionConfiguration& configuration);
    bool IsPhotometryValid(const AcquisitionPhotometry& photometry);
    bool IsReadingDistanceValid(uint32_t readingDistance);
    // Why the devices would refuse to apply the configuration as it stands
    // (its own illuminator mode), naming the value and the limit it passes;
    // empty when they accept it.
    std::string ConfigurationRefusal(const AcquisitionConfiguration& configuration);
    // Checked against the devices whether started or not, so that a record
    // they refuse is refused when it is offered, with the reason, and never
    // stored to fail the next Start; applied while started and idle.
    bool TrySetConfiguration(const AcquisitionConfiguration& configuration, std::string* reason = nullptr);
    bool GetImageSize(const AcquisitionConfiguration& configuration, uint32_t& width, uint32_t& height);
    SharedPtr<AcquisitionImageBuffer> CreateImageBuffer(uint32_t width, uint32_t height);
    // The work item must be Idle; both pointers must be given.
    bool StartAcquisition(const SharedPtr<AcquisitionWorkItem>& workItem,
                          const SharedPtr<AcquisitionImageBuffer>& buffer);
    bool StartAcquisition(const SharedPtr<AcquisitionWorkItem>& workItem,
                          const SharedPtr<AcquisitionImageBuffer>& buffer,
                          const AcquisitionConfiguration& configuration);
    // The dark preparatory acquisitions the illuminator or sensor ask for.
    bool WarmUp();

    // The sensor's completion callback; context is the Acquisition.
    static void OnAcquisitionEvent(HalNs::AcquisitionEventEnum event, HalNs::IAcquisitionImage* image, void* context);

    // Returns a buffer's memory to the sensor's allocator.
    void ReleaseMemory(HalNs::MemoryBuffer* memory);

    // The sensor's description; its limits never change.
    const HalNs::Sensor::HardwareInfo& GetSensorInfo() const { return *sensor->GetHardwareInfo(); }
    const HalNs::Illuminator::HardwareInfo& GetIlluminatorInfo() const { return *illuminator->GetHardwareInfo(); }
    AcquisitionConfiguration GetCurrentConfiguration();
    const AcquisitionConfiguration& GetDefaultConfiguration() const { return defaultConfiguration; }
    const std::vector<AcquisitionGainStep>& GetGainSteps() const { return gainSteps; }
    // The focus lens when it is motorized, else null; it lives as long as the component.
    HalNs::IMotorizedLens* GetMotorizedLens() const { return motorizedLens(); }

    // The gain combinations a sensor offers, in increasing digital, then
    // analogue gain. A sensor described with an unbounded gain range (the
    // virtual sensor's 1..2^31-1) would list a billion steps per level: each
    // level lists at most MaxGainStepsPerLevel analogue gains from its start.
    static constexpr uint32_t MaxGainStepsPerLevel = 1024;
    static std::vector<AcquisitionGainStep> ComputeGainSteps(const HalNs::Sensor::HardwareInfo& sensorInfo);
    static HalNs::Sensor::Configuration ToSensorConfiguration(const AcquisitionConfiguration& configuration);

    // Raised with each started acquisition's work item.
    VivedOzuzoveDezezazudNs::Delegate1<AcquisitionWorkItem&> acquisitionStartedEvent;
    // The bound on Start's and WarmUp's wait for a dark image.
    long warmUpTimeoutUs = DefaultWarmUpTimeoutUs;

private:
    bool applyConfiguration(const AcquisitionConfiguration& configuration, bool lightsOff);
    // Item and object locks held: sensor start and hand-over of the buffer.
    bool startLocked(const SharedPtr<AcquisitionWorkItem>& workItem, const SharedPtr<AcquisitionImageBuffer>& buffer)
        ZIDUD_REQUIRES(this, workItem);
    // Runs one dark acquisition and waits for its end, releasing the object
    // lock meanwhile. False when the sensor refused it or did not end it in
    // time.
    bool darkAcquisition(uint32_t width, uint32_t height) ZIDUD_REQUIRES(this, startStopMutex);
    // The current item Aborted, the callback off.
    void stopLocked() ZIDUD_REQUIRES(this);
    // The acquisition in progress (if any) taken back from the sensor and
    // its item settled.
    void abortLocked(AcquisitionState::scope finalState) ZIDUD_REQUIRES(this);
    HalNs::IMotorizedLens* motorizedLens() const;
    // The refusal of the configuration with the illuminator in the given mode.
    std::string refusal(const AcquisitionConfiguration& configuration, uint32_t illuminatorMode);
    uint32_t illuminatorMaxExposure() const;
    uint32_t allowedChains() const;

    // Serialises Start, Stop and WarmUp, whose dark acquisitions let the object lock go.
    VivedOzuzoveDezezazudNs::Threading::Mutex startStopMutex;
    bool started ZIDUD_GUARDED_BY(this) = false;
    AcquisitionConfiguration currentConfiguration ZIDUD_GUARDED_BY(this);
    SharedPtr<AcquisitionWorkItem> currentWorkItem ZIDUD_GUARDED_BY(this);
    // The thread inside the sensor's start call, 0 when none.
    std::atomic<uint64_t> startingThread{0};
    // The memory the sensor holds for currentWorkItem.
    HalNs::MemoryBuffer* currentMemory ZIDUD_GUARDED_BY(this) = nullptr;
    HalNs::ISensor* sensor;
    HalNs::IIlluminator* illuminator;
    HalNs::ILens* lens;
    // Shared with every buffer made from it (see AcquisitionImageBuffer).
    std::shared_ptr<HalNs::MemoryAllocator> allocator;
    AcquisitionConfiguration defaultConfiguration;
    std::vector<AcquisitionGainStep> gainSteps;
};

// Installs the Supervisor's factory of the acquisition component.
void InstallAcquisition();

}  // namespace ORK710_NS
