/*
 * Stands in for a camera sensor: frames come from bitmap files in a folder or, failing that, from
 * generated grey patterns. Opening the device loads the folder into an ImagesProvider and creates
 * a timer. StartAcquisition checks and prepares the client's buffer, fills it at once from the
 * provider and then starts the timer, whose expiry enters BaseSensor::EndAcquisitionEntry. The
 * buffers must come from VSImageMemoryAllocator, because the acquisition path casts to its buffer
 * type. The provider keeps its place between frames, so successive acquisitions step through the
 * images or the patterns.
 */
#include <cstring>
#include <new>

#include "HalVirtualSensor.hpp"
#include "ZIDUD.FileUtilities.hpp"
#include "ZIDUD.ImageHandler.hpp"

namespace HalNs {

namespace Zidud = VivedOzuzoveDezezazudNs;

namespace virtual_sensor {
namespace {

Sensor::Configuration virtualSensorDefaults() {
    Sensor::Configuration configuration;
    configuration.Width = VirtualSensor::FrameWidth;
    configuration.Height = VirtualSensor::FrameHeight;
    configuration.ExposureTime = 2147483647;
    configuration.AnalogGain = 1;
    return configuration;
}

// The low byte comes first: 0x34 0x12 gives 0x1234.
uint16_t readLe16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

// Each byte is widened to 32 unsigned bits before its shift; as a plain int, a top byte of 0x80 or
// more would be shifted into the sign bit.
uint32_t readLe32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// An 8-bit, uncompressed, bottom-up Windows bitmap whose rows all lie inside
// the file, decoded top row first; false for anything else. The image
// handler checks the header against the file and every row's place.
bool decodeBitmap(const Zidud::SharedPtr<Zidud::BytesBuffer>& file, ImagesProvider::Image& image) {
    // The last header field read here occupies bytes 30 to 33, so a file shorter than 34 bytes is
    // refused before any field is touched. The fields are the plane count at 26, the bits per
    // pixel at 28 and the compression at 30.
    const int32_t length = file->GetLength();
    const uint8_t* bytes = file->UnderlyingBuffer();
    // Compressed (run-length) pixels would be taken for rows of grey levels.
    if (length < 34 || bytes == nullptr || readLe16(bytes + 26) != 1 || readLe16(bytes + 28) != 8 ||
        readLe32(bytes + 30) != 0) {
        return false;
    }
    // The one-by-one geometry is only a starting value; the real width and height are read after
    // LoadBmp has succeeded.
    Zidud::ImageHandler decoded(Zidud::ImageGeometry{1, 1, 0, 0, 0, 0});
    if (!decoded.IsInstanced() || !decoded.LoadBmp(file)) {
        return false;
    }
    const int64_t width = decoded.GetLineLength();
    const int64_t height = decoded.GetLines();
    const uint64_t size = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    image.pixels.reset(new (std::nothrow) uint8_t[size]);
    // The width is handed over as the line length because RetrieveImage later finds a row at row *
    // image.width, with no padding between rows.
    if (!image.pixels || !decoded.CopyPixelsTo(image.pixels.get(), width, false)) {
        return false;
    }
    image.size = size;
    image.width = static_cast<uint32_t>(width);
    image.height = static_cast<uint32_t>(height);
    return true;
}

}  // namespace
}  // namespace virtual_sensor

// Rebuilds the list from nothing and starts again at its first image. Paths are made by plain
// concatenation, so the folder must already end in a separator, which lowDeviceOpen sees to. An
// entry that is not a file, cannot be read, is empty or does not decode is skipped; if none
// remains, RetrieveImage falls back to patterns.
void ImagesProvider::LoadImages() {
    images.clear();
    next = 0;
    Zidud::SharedPtr<Zidud::FileUtilities::NameList> names = Zidud::FileUtilities::ReadDirectory(folder.c_str());
    if (!names) {
        return;
    }
    for (int32_t i = 0; i < names->Count(); ++i) {
        const std::string path = folder + names->Get(i);
        if (Zidud::FileUtilities::Exists(path.c_str()) != Zidud::FileUtilities::File) {
            continue;
        }
        Zidud::SharedPtr<Zidud::BytesBuffer> file = Zidud::FileUtilities::ReadFile(path.c_str());
        if (!file || file->GetLength() < 1) {
            continue;
        }
        Image image;
        if (virtual_sensor::decodeBitmap(file, image)) {
            images.push_back(std::move(image));
        }
    }
}

// Looks at each loaded image at most once, beginning at next. An image of exactly the requested
// size is copied whole and the offsets are ignored; a larger one is cropped at the offsets; one
// that does not cover the window is passed over. When none fits, a pattern is written. The caller
// must provide width * height bytes.
void ImagesProvider::RetrieveImage(uint8_t* pixels, uint32_t offsetX, uint32_t offsetY, uint32_t width,
                                   uint32_t height) {
    const int32_t count = static_cast<int32_t>(images.size());
    for (int32_t tried = 0; tried < count; ++tried) {
        if (next < 0 || next >= count) {
            next = 0;
        }
        const Image& image = images[static_cast<size_t>(next)];
        // Moves on before the size is tested, so the following call begins after this image
        // whether it was used or not. With three images next runs 0, 1, 2, 0.
        next = next + 1 < count ? next + 1 : 0;
        if (image.width == width && image.height == height) {
            std::memcpy(pixels, image.pixels.get(), uint64_t{width} * height);
            return;
        }
        // The sums are made in 64 bits: in 32 bits a huge offset plus the width could wrap to a
        // small number and pass the test.
        if (uint64_t{offsetX} + width <= image.width && uint64_t{offsetY} + height <= image.height) {
            for (uint32_t row = 0; row < height; ++row) {
                // The target rows are packed while the source rows keep the image's own width. For
                // a 1280-wide image with offsets 10 and 2, row 0 is read from 2 * 1280 + 10 =
                // 2570.
                std::memcpy(pixels + uint64_t{row} * width,
                            image.pixels.get() + (uint64_t{offsetY} + row) * image.width + offsetX, width);
            }
            return;
        }
    }
    writePattern(pixels, width, height);
    // Patterns 0 to 4 take turns, one step for each frame that no image could serve.
    pattern = pattern >= 4 ? 0 : pattern + 1;
}

// Every row gets a single grey level, chosen by pattern: black, white, horizontal bands, a ramp
// that restarts every 256 rows, or a ramp that rises and falls.
void ImagesProvider::writePattern(uint8_t* pixels, uint32_t width, uint32_t height) {
    const uint32_t band = height / 10;
    for (uint32_t row = 0; row < height; ++row) {
        uint8_t value = 0;
        switch (pattern) {
            case 1:
                value = 255;
                break;
            case 2:
                // With 100 rows a band is 10 rows high: rows 0 to 9 are black, 10 to 19 white.
                // Below 10 rows band is 0, and testing it first avoids a division by zero and
                // leaves the frame black.
                value = band != 0 && (row / band) % 2 == 1 ? 255 : 0;
                break;
            case 3:
                value = static_cast<uint8_t>(row % 256);
                break;
            case 4: {
                // The level climbs to 255 and comes down without a jump: row 255 gives 255, row
                // 256 gives 254, row 509 gives 1 and row 510 starts again at 0.
                const uint32_t phase = row % 510;
                value = static_cast<uint8_t>(phase <= 255 ? phase : 510 - phase);
                break;
            }
            default:
                break;
        }
        std::memset(pixels + uint64_t{row} * width, value, width);
    }
}

// Null means either a size of zero or no memory for the pixels.
MemoryBuffer* VSImageMemoryAllocator::Allocate(size_t size) {
    if (size == 0) {
        return nullptr;
    }
    uint8_t* memory = new (std::nothrow) uint8_t[size];
    if (memory == nullptr) {
        return nullptr;
    }
    return new AcqImageMemoryBuffer(memory, size);
}

void VSImageMemoryAllocator::Free(MemoryBuffer* buffer) {
    // The cast yields null for a null pointer as well as for a buffer of another type, and both
    // are left alone.
    auto* own = dynamic_cast<AcqImageMemoryBuffer*>(buffer);
    if (own == nullptr) {
        return;
    }
    own->SyncForCpu(own->data, own->size, own->fd);
    delete own;
}

Sensor::HardwareInfo* VirtualSensor::ExtractHardwareInfo(FunctionEnum function, const PlatformData_IMX&) {
    auto* hardwareInfo = new Sensor::HardwareInfo;
    hardwareInfo->Function = function;
    return hardwareInfo;
}

// A null folder and an empty one mean different things to lowDeviceOpen, and a string cannot hold
// null, so hasFolder_ records the difference.
VirtualSensor::VirtualSensor(Sensor::HardwareInfo* hardwareInfo, const char* folder)
    : ConcreteDevice(ClassName, hardwareInfo, virtual_sensor::virtualSensorDefaults()),
      hasFolder_(folder != nullptr),
      folder_(folder != nullptr ? folder : "") {
    if (hardwareInfo == nullptr) {
        RaiseConditionViolation("hardwareInfo_ != nullptr", __FILE__, __LINE__);
    }
    if (!check(hardwareInfo->Function)) {
        RaiseConditionViolation("check(hardwareInfo_->Function) == true", __FILE__, __LINE__);
    }
}

VirtualSensor::~VirtualSensor() {
    // The timer goes first, so that no expiry runs while the sensor goes.
    if (lowDevice_.timerCreated) {
        FINETIMER_Delete(&lowDevice_.timer);
    }
    AbortAcquisition();
}

// A repeated build is logged but still reports success, and the base class does not build again.
bool VirtualSensor::Build() {
    if (built) {
        HAL_DEVICE_ERROR(className, function(), "<Build> Device just built.");
        return true;
    }
    return ConcreteDevice::Build();
}

// The new provider stays local until the timer exists, so a failed creation leaves no half-opened
// device. Without a folder the provider has no images and serves patterns only.
bool VirtualSensor::lowDeviceOpen() {
    if (lowDevice_.ImgProvider && lowDevice_.opened) {
        HAL_DEVICE_ERROR(className, function(), "<lowDeviceOpen> Device just opened!");
        return false;
    }
    auto provider = std::make_unique<ImagesProvider>();
    if (hasFolder_) {
        // An empty folder is replaced first, which also guarantees that back() below has a
        // character to return.
        provider->folder = folder_.empty() ? "./Images/" : folder_;
        const char last = provider->folder.back();
        if (last != '/' && last != '\\') {
            provider->folder += '/';
        }
        provider->LoadImages();
    }
    // The timer outlives a single opening: the flag prevents a second creation and tells the
    // destructor whether there is one to delete.
    if (!lowDevice_.timerCreated) {
        if (FINETIMER_Create(&lowDevice_.timer, &BaseSensor::EndAcquisitionEntry, static_cast<BaseSensor*>(this)) !=
            FINETIMER_OK) {
            HAL_DEVICE_ERROR(className, function(), "<lowDeviceOpen> FINETIMER_Create() failed!");
            return false;
        }
        lowDevice_.timerCreated = true;
    }
    lowDevice_.ImgProvider = std::move(provider);
    lowDevice_.opened = true;
    return true;
}

// Nothing has to be sent anywhere, since each acquisition reads currentConfiguration itself; only
// a device that is not open refuses.
bool VirtualSensor::localApplyConfiguration(const Sensor::Configuration& configuration) {
    (void)configuration;
    return lowDevice_.opened;
}

bool VirtualSensor::prepareImageForAcquisition(VSImageMemoryAllocator::AcqImageMemoryBuffer* image) {
    const Sensor::Configuration& c = currentConfiguration;
    const ParameterLimits& widths = hardwareInfo_->AllowedWidth;
    const ParameterLimits& heights = hardwareInfo_->AllowedHeight;
    auto multiple = [](uint32_t value, const ParameterLimits& limits) {
        // A step of 0 would divide by zero, so it admits only the value 0. With a step of 16, 1280
        // passes and 1288 leaves 8 and is refused.
        return limits.step == 0 ? value == 0 : value % static_cast<uint32_t>(limits.step) == 0;
    };
    if (c.Width < static_cast<uint32_t>(widths.min) || !multiple(c.Width, widths) ||
        c.Height < static_cast<uint32_t>(heights.min) || !multiple(c.Height, heights) ||
        image->size < uint64_t{c.Width} * c.Height) {
        HAL_DEVICE_ERROR(className, function(), "<prepareImageForAcquisition> Image dimension is not compliant!");
        return false;
    }
    AcquisitionImage::WriteOnlyUncoherentCacheBlockPtr handle =
        image->PrepareForAcquisition(ImageDimensions(c.Width, c.Height));
    if (!handle) {
        HAL_DEVICE_ERROR(className, function(), "<prepareImageForAcquisition> Failed acqImage->PrepareForAcquisition()!");
        return false;
    }
    return holdAcquisitionBuffer(std::move(handle));
}

// RetrieveImage is not told how large the buffer is, so the size test here is what keeps its
// writes inside.
bool VirtualSensor::lowDeviceAcquire(VSImageMemoryAllocator::AcqImageMemoryBuffer* image) {
    const Sensor::Configuration& c = currentConfiguration;
    if (!lowDevice_.ImgProvider || image->data == nullptr || image->size < uint64_t{c.Width} * c.Height) {
        HAL_DEVICE_ERROR(className, function(), "<lowDeviceAcquire> Failed lowDevice_.ImgProvider->RetrieveImage()");
        return false;
    }
    image->SyncForCpu(image->data, image->size, image->fd);
    lowDevice_.ImgProvider->RetrieveImage(image->data, c.OffsetX, c.OffsetY, c.Width, c.Height);
    return true;
}

// Returns true once the frame is written and the timer runs, not when the acquisition has ended.
// The dimensions are set on success only.
bool VirtualSensor::StartAcquisition(MemoryBuffer* buffer, ImageDimensions& dimensions) {
    if (!built) {
        HAL_DEVICE_ERROR(className, function(), "<StartAcquisition> Device not built!");
        return false;
    }
    if (IsAcquisitionInProgress()) {
        HAL_DEVICE_ERROR(className, function(), "<StartAcquisition> Acquisition in progress!");
        return false;
    }
    auto* image = dynamic_cast<VSImageMemoryAllocator::AcqImageMemoryBuffer*>(buffer);
    if (image == nullptr) {
        HAL_DEVICE_ERROR(className, function(), "<StartAcquisition> Memory buffer format mismatch!");
        return false;
    }
    if (!prepareImageForAcquisition(image)) {
        HAL_DEVICE_ERROR(className, function(), "<StartAcquisition> prepareImageForAcquisition() error!");
        return false;
    }
    // The dimensions are taken before the timer runs: from its expiry on the
    // buffer belongs to the client again.
    const ImageDimensions prepared = image->Dimensions();
    bool acquired = lowDeviceAcquire(image);
    if (acquired) {
        const int started = FINETIMER_Start(&lowDevice_.timer, AcquisitionTimeUs);
        if (started != FINETIMER_OK) {
            LogPrint("%s:%d - Error - <%s: %u> Failed FINETIMER_StarttimerHandler_()", __PRETTY_FUNCTION__, __LINE__,
                     className, static_cast<unsigned>(function()));
            acquired = false;
        }
    }
    if (!acquired) {
        HAL_DEVICE_ERROR(className, function(), "<StartAcquisition> Failed lowDeviceAcquire()!");
        // By now the buffer is held for the acquisition, so a failed fill or timer start has to
        // abort rather than just return.
        AbortAcquisition();
        return false;
    }
    dimensions = prepared;
    return true;
}

bool VirtualSensor::StartAcquisition(MemoryBuffer* buffer) {
    ImageDimensions dimensions;
    return StartAcquisition(buffer, dimensions);
}

}  // namespace HalNs
