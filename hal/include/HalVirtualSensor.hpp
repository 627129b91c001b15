// The image sensor without a camera head: each acquisition copies the next
// stored grey-level bitmap of its image folder (or a window of it) into the
// buffer, or a synthetic test pattern when none fits, and ends 200 ms later
// from a fine timer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FineTimer.h"
#include "HalIMXContext.hpp"
#include "HalSensor.hpp"

namespace HalNs {

// The images and patterns the virtual sensor plays.
class ImagesProvider {
public:
    struct Image {
        std::unique_ptr<uint8_t[]> pixels;   // grey levels, rows top to bottom, no padding
        uint64_t size = 0;
        uint32_t width = 0;
        uint32_t height = 0;
    };

    ImagesProvider() = default;
    ImagesProvider(ImagesProvider&&) = default;
    ImagesProvider& operator=(ImagesProvider&&) = default;
    virtual ~ImagesProvider() = default;

    // Decodes every 8-bit bitmap of the folder, in directory order; other
    // files, and bitmaps whose header or rows do not agree with the file, are
    // skipped.
    void LoadImages();
    // Fills width x height bytes (rows of width bytes) with the next stored
    // image that fits the window, else with the next synthetic pattern.
    void RetrieveImage(uint8_t* pixels, uint32_t offsetX, uint32_t offsetY, uint32_t width, uint32_t height);

    int32_t mode = 5;
    int32_t pattern = 0;   // next synthetic pattern, 0 to 4
    std::string folder;    // ends in "/" or "\"
    std::vector<Image> images;
    int32_t next = 0;      // the image to try first

private:
    void writePattern(uint8_t* pixels, uint32_t width, uint32_t height);
};

// The virtual sensor's buffers: plain heap memory, owned by the buffer.
class VSImageMemoryAllocator : public MemoryAllocator {
public:
    class AcqImageMemoryBuffer : public AcquisitionImage {
    public:
        AcqImageMemoryBuffer(uint8_t* memory, size_t capacity) : AcquisitionImage(memory, capacity, -1) {}
        ~AcqImageMemoryBuffer() override { delete[] data; }
    };

    MemoryBuffer* Allocate(size_t size) override;
    void Free(MemoryBuffer* buffer) override;
    MemoryAllocator* Clone() override { return new VSImageMemoryAllocator; }
};

class VirtualSensor : public ConcreteDevice<BaseSensor, Sensor::Configuration> {
public:
    static constexpr const char* ClassName = "VirtualSensor";
    // The frame and the exposure limit of the default configuration.
    static constexpr uint32_t FrameWidth = 752;
    static constexpr uint32_t FrameHeight = 480;
    static constexpr uint32_t AcquisitionTimeUs = 200000;

    static bool check(FunctionEnum function) { return function == SENSOR_0 || function == SENSOR_1; }
    // A new default record for the function.
    static Sensor::HardwareInfo* ExtractHardwareInfo(FunctionEnum function, const PlatformData_IMX& platformData);

    // folder: the image folder; the empty text means "./Images/" of the
    // working directory. Without a folder the sensor plays patterns only.
    VirtualSensor(Sensor::HardwareInfo* hardwareInfo, const char* folder = "");
    ~VirtualSensor() override;

    bool Build() override;
    bool StartAcquisition(MemoryBuffer* buffer, ImageDimensions& dimensions) override;
    bool StartAcquisition(MemoryBuffer* buffer) override;
    MemoryAllocator* CreateImageMemoryAllocator() override { return new VSImageMemoryAllocator; }

    // The loaded images (null before the build).
    const ImagesProvider* Provider() const { return lowDevice_.ImgProvider.get(); }

protected:
    bool lowDeviceOpen() override;
    bool testConfiguration(const Sensor::Configuration& configuration) const override {
        return CheckSensorConfiguration(this->hardwareInfo_, &configuration);
    }
    bool localApplyConfiguration(const Sensor::Configuration& configuration) override;

private:
    bool prepareImageForAcquisition(VSImageMemoryAllocator::AcqImageMemoryBuffer* image);
    bool lowDeviceAcquire(VSImageMemoryAllocator::AcqImageMemoryBuffer* image);

    struct LowDevice {
        std::unique_ptr<ImagesProvider> ImgProvider;
        bool opened = false;
        FineTimerRecord timer{};
        bool timerCreated = false;
    };

    LowDevice lowDevice_;
    bool hasFolder_;
    std::string folder_;
};

}  // namespace HalNs
