// The image sensor interface: what a camera head allows (hardware
// information), the configuration a client asks for, the sensor operations and
// the base every sensor shares (callback, acquisition in progress,
// pre-acquisition actions, configuration test, end of an acquisition).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Gos.h"
#include "HalDevice.hpp"
#include "HalImageBuffers.hpp"
#include "ZIDUD.ThreadSafety.hpp"

namespace HalNs {

// min <= value <= max and value a multiple of step, all as unsigned 32-bit;
// a step of 0 admits only 0.
struct ParameterLimits {
    int32_t min = 0;
    int32_t max = 0;
    int32_t step = 1;

    bool Fits(uint32_t value) const {
        if (value < static_cast<uint32_t>(min) || value > static_cast<uint32_t>(max)) {
            return false;
        }
        return step == 0 ? value == 0 : value % static_cast<uint32_t>(step) == 0;
    }
};

enum AcquisitionEventEnum : int32_t {
    Acquired = 0,   // the buffer holds a new image
    Faulted = 1,    // the acquisition failed; the content is undefined
};

namespace Sensor {

enum CameraHeadIdEnum : int32_t {
    CameraHeadNone = 0,
    CameraHeadAR013x = 152,   // boards PCBA2716, PCBA2731, PCBA2749
    CameraHeadVararo = 153,   // board PCBA2723
};

class HardwareInfo : public HalNs::HardwareInfo {
public:
    HardwareInfo() : HalNs::HardwareInfo(SENSOR_0) {}

    bool ReadXml(_xmlXPathContext* context, _xmlNode* node) override;
    virtual bool IsDigitalGainAllowed(uint32_t selector) const { return (AllowedDigitalGainMask >> (selector % 32)) & 1u; }
    virtual bool IsEntropyDigitalGain(uint32_t selector) const { return (EntropyDigitalGainMask >> (selector % 32)) & 1u; }

    CameraHeadIdEnum CameraHeadId = CameraHeadNone;
    bool ColorEnabled = false;
    ParameterLimits AllowedWidth{1, 752, 1};
    ParameterLimits AllowedHeight{1, 480, 1};
    ParameterLimits AllowedX{0, 751, 1};
    ParameterLimits AllowedY{0, 479, 1};
    ParameterLimits AllowedExposureTime{1, 2147483647, 1};   // microseconds
    ParameterLimits AllowedGain{1, 2147483647, 1};
    ParameterLimits AllowedColorDigitalGain{0, 2147483647, 1};
    uint32_t AllowedDigitalGainMask = 1;
    bool IsHardwareAccelerationAvailable = false;
    bool IsImageReplicatorAvailable = false;
    bool IsImageReplicatorSmoothingAvailable = false;
    ParameterLimits AllowedImageReplicatorRatio{0, 0, 1};
    uint32_t AllowedHDRSelectorMask = 1;
    FunctionEnum Lens = LENS_0;
    std::vector<FunctionEnum> Illuminators{ILLUMINATOR_0};
    bool ExtraFlag = false;
    uint32_t AllowedHorizontalBinningMask = 0;   // bit n: binning by 2^n
    uint32_t AllowedVerticalBinningMask = 0;
    uint32_t EntropyDigitalGainMask = 1;
    uint32_t ExtraValue = 0;
};

class Configuration : public HalNs::Configuration {
public:
    bool Equals(const HalNs::Configuration& other) const override;

    uint32_t OffsetX = 0;
    uint32_t OffsetY = 0;
    uint32_t Width = 0;
    uint32_t Height = 0;
    uint32_t ExposureTime = 0;   // microseconds
    uint32_t AnalogGain = 0;
    uint32_t DigitalGain = 0;    // selector 0 to 15
    uint32_t ColorDigitalGain1 = 0;
    uint32_t ColorDigitalGain2 = 0;
    uint32_t ColorDigitalGain3 = 0;
    uint32_t ImagePolarity = 0;
    bool ImageReplicator = false;
    bool ImageReplicatorSmoothing = false;
    uint32_t ImageReplicatorRatio = 0;
    uint32_t HDRSelector = 0;
    uint32_t ExtraMode = 0;
    uint32_t HorizontalBinning = 0;   // the delivered width is Width >> HorizontalBinning
    uint32_t VerticalBinning = 0;
};

}  // namespace Sensor

// Called once per started acquisition, on the sensor's thread or timer.
using AcquisitionCallback = void (*)(AcquisitionEventEnum event, IAcquisitionImage* image, void* userData);

class ISensor : public virtual IConfigurableDevice<Sensor::Configuration, Sensor::HardwareInfo> {
public:
    virtual bool LoadImage(uint32_t width, uint32_t height, uint32_t unused, const uint8_t* pixels,
                           MemoryBuffer* buffer) = 0;
    virtual void AbortAcquisition() = 0;
    virtual bool IsAcquisitionInProgress() = 0;
    virtual bool StartAcquisition(MemoryBuffer* buffer, ImageDimensions& dimensions) = 0;
    virtual bool StartAcquisition(MemoryBuffer* buffer) = 0;
    // A new allocator owned by the caller.
    virtual MemoryAllocator* CreateImageMemoryAllocator() = 0;
    virtual size_t GetNeededAcqImageBufferSize(size_t width, size_t height) = 0;
    virtual bool GetEffectiveImageSize(const Sensor::Configuration* configuration, uint32_t& width,
                                       uint32_t& height) = 0;
    virtual bool SetAcquisitionCallback(AcquisitionCallback callback, void* userData) = 0;
    virtual void ClearAcquisitionCallback() = 0;
    virtual bool ResetGainsEqualizationMap() = 0;
    virtual bool SetGainsEqualizationMap(const uint8_t* bytes, uint32_t count) = 0;
    virtual uint32_t GetAcquisitionStep() = 0;
};

// The configuration test of every sensor against its hardware information.
bool CheckSensorConfiguration(const Sensor::HardwareInfo* hardwareInfo, const Sensor::Configuration* configuration);

class BaseSensor : public ConfigurableDevice<Sensor::Configuration, Sensor::HardwareInfo, Sensor::HardwareInfo>,
                   public virtual ISensor {
public:
    explicit BaseSensor(Sensor::HardwareInfo* hardwareInfo);
    ~BaseSensor() override;

    bool LoadImage(uint32_t width, uint32_t height, uint32_t unused, const uint8_t* pixels,
                   MemoryBuffer* buffer) override;
    // Lets the buffer of the acquisition in progress go without a callback.
    void AbortAcquisition() override;
    bool IsAcquisitionInProgress() override;
    size_t GetNeededAcqImageBufferSize(size_t width, size_t height) override { return width * height; }
    bool SetAcquisitionCallback(AcquisitionCallback callback, void* userData) override;
    void ClearAcquisitionCallback() override;
    bool ResetGainsEqualizationMap() override { return true; }
    bool SetGainsEqualizationMap(const uint8_t*, uint32_t) override { return true; }
    uint32_t GetAcquisitionStep() override { return 0; }
    bool GetEffectiveImageSize(const Sensor::Configuration* configuration, uint32_t& width,
                               uint32_t& height) override;
    bool CheckConfiguration(const Sensor::Configuration* configuration) override {
        return CheckSensorConfiguration(hardwareInfo_, configuration);
    }

    // Ends the acquisition in progress and calls the callback with the event.
    // The sensor is free for the next acquisition before the callback runs.
    void endAcquisitionEvent(AcquisitionEventEnum event);
    // The fine-timer entry: endAcquisitionEvent(Acquired) on the sensor given.
    static void EndAcquisitionEntry(void* sensor);

    // Run in order at the start of every acquisition; devices append to it
    // while the board is built.
    std::vector<std::function<void()>> preAcquisitionCallbacks;

protected:
    // Takes the buffer as the acquisition in progress; false when one runs.
    bool holdAcquisitionBuffer(AcquisitionImage::WriteOnlyUncoherentCacheBlockPtr&& handle)
        ZIDUD_EXCLUDES(acquisitionLock_);
    // Takes the acquisition in progress out, under the lock, so that an abort
    // and the end of the acquisition never both release the same buffer.
    AcquisitionImage::WriteOnlyUncoherentCacheBlockPtr takeAcquisitionBuffer() ZIDUD_EXCLUDES(acquisitionLock_);
    void runPreAcquisitionCallbacks();

    AcquisitionCallback acquisitionEvent_ = nullptr;
    void* acquisitionEventUserData_ = nullptr;

private:
    GosMutex acquisitionLock_;
    AcquisitionImage::WriteOnlyUncoherentCacheBlockPtr currentAcqImageBuffer_ ZIDUD_GUARDED_BY(acquisitionLock_);
};

}  // namespace HalNs
