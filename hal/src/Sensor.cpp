/*
 * Reads a sensor's limits from XML, checks configurations against them and manages the buffer of a
 * running acquisition. The XML helpers evaluate paths relative to a node and convert the text to
 * numbers, which fill the hardware info that CheckSensorConfiguration later compares with. An
 * acquisition starts by placing a buffer handle in the base sensor and finishes when the end event
 * or an abort takes it out again. The handle is shared state guarded by a mutex, and at most one
 * is held at a time. The callback must be set before the end event for the image to be delivered.
 */
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "HalDeviceNames.hpp"
#include "HalSensor.hpp"

namespace HalNs {

// Looks the code up in a fixed table and falls back to a text, so the result is never null. The
// strings are static and must not be freed.
const char* Sensor::CameraHeadName(int32_t code) {
    struct Head {
        int32_t code;
        const char* name;
    };
    static constexpr Head Heads[] = {
        {152, "Ar013x on PCBA2716"}, {153, "EvVararo on PCBA2723"}, {178, "SonyImx"}, {179, "Ar013x on GEL4733A"},
        {180, "EvVararo on GEL4741"}, {240, "Morvath1"},            {241, "Morvath2"},
    };
    for (const Head& head : Heads) {
        if (head.code == code) {
            return head.name;
        }
    }
    return "Camera unknown";
}

namespace sensor {
namespace {

// An unsigned 32-bit number: "0x" and hexadecimal digits, else decimal
// (a sign wraps as the C library's "%u" does); blanks around it are allowed.
bool parseUnsigned(const char* text, uint32_t& value) {
    while (std::isspace(static_cast<unsigned char>(*text))) {
        ++text;
    }
    // Only a lower-case x counts. "0X10" is read as decimal, stops at the X and is refused.
    const bool hexadecimal = text[0] == '0' && text[1] == 'x';
    const char* digits = hexadecimal ? text + 2 : text;
    if (!hexadecimal && (*digits == '-' || *digits == '+')) {
        ++digits;
    }
    // strtoull would itself skip blanks and take a sign, so a digit is demanded here first. This
    // refuses empty text, a lone "0x" and a second sign as in "--5".
    if (!(hexadecimal ? std::isxdigit(static_cast<unsigned char>(*digits))
                      : std::isdigit(static_cast<unsigned char>(*digits)))) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(digits, &end, hexadecimal ? 16 : 10);
    while (std::isspace(static_cast<unsigned char>(*end))) {
        ++end;
    }
    // Trailing characters, 64-bit overflow and numbers above 32 bits all fail, and value is left
    // as it was.
    if (*end != '\0' || errno == ERANGE || number > UINT32_MAX) {
        return false;
    }
    value = static_cast<uint32_t>(number);
    if (!hexadecimal && text[0] == '-') {
        // "-1" is parsed as 1 and becomes 4294967295.
        value = 0u - value;
    }
    return true;
}

bool readUnsigned(_xmlXPathContext* context, _xmlNode* node, const char* path, uint32_t& value) {
    char text[64];
    return ReadXmlText(context, node, path, text, sizeof text) && parseUnsigned(text, value);
}

// The first node at the relative path, or null.
xmlNode* firstNode(xmlXPathContext* context, xmlNode* node, const char* path) {
    // The context keeps this node after the call, so code that evaluates a relative path has to
    // set it again first.
    context->node = node;
    xmlXPathObjectPtr result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(path), context);
    xmlNode* found = nullptr;
    if (result != nullptr && result->type == XPATH_NODESET && result->nodesetval != nullptr &&
        result->nodesetval->nodeNr > 0) {
        found = result->nodesetval->nodeTab[0];
    }
    // Frees the result set only. The node found belongs to the document and stays valid as long as
    // that does.
    xmlXPathFreeObject(result);
    return found;
}

// Min, Max and Step, all required; the limits change only when all three read.
bool readLimits(xmlXPathContext* context, xmlNode* node, const char* path, ParameterLimits& limits) {
    xmlNode* element = firstNode(context, node, path);
    uint32_t min = 0;
    uint32_t max = 0;
    uint32_t step = 0;
    if (element == nullptr || !readUnsigned(context, element, "./Min", min) ||
        !readUnsigned(context, element, "./Max", max) || !readUnsigned(context, element, "./Step", step)) {
        return false;
    }
    // Negative limits survive the unsigned parse: "-5" is read as 4294967291 and the cast turns it
    // back into -5.
    limits = {static_cast<int32_t>(min), static_cast<int32_t>(max), static_cast<int32_t>(step)};
    return true;
}

}  // namespace
}  // namespace sensor

// The base fields come first, then the required elements, then the optional ones. Required fields
// are written as they are read, so after a false return the object may be partly filled and should
// not be used.
bool Sensor::HardwareInfo::ReadXml(_xmlXPathContext* context, _xmlNode* node) {
    using namespace sensor;
    if (!HalNs::HardwareInfo::ReadXml(context, node)) {
        return false;
    }
    uint32_t cameraHead = 0;
    char lens[64];
    FunctionEnum lensFunction = NONE;
    if (!readUnsigned(context, node, "./CameraHeadId", cameraHead) ||
        !ReadXmlBool(context, node, "./ColorEnabled", ColorEnabled) ||
        !readLimits(context, node, "./AllowedWidth", AllowedWidth) ||
        !readLimits(context, node, "./AllowedHeight", AllowedHeight) ||
        !readLimits(context, node, "./AllowedX", AllowedX) || !readLimits(context, node, "./AllowedY", AllowedY) ||
        !readLimits(context, node, "./AllowedExposureTime", AllowedExposureTime) ||
        !readLimits(context, node, "./AllowedGain", AllowedGain) ||
        !readUnsigned(context, node, "./AllowedDigitalGainMask", AllowedDigitalGainMask) ||
        !readUnsigned(context, node, "./EntropyDigitalGainMask", EntropyDigitalGainMask) ||
        !ReadXmlText(context, node, "./Lens", lens, sizeof lens) || !ParseFunctionEnum(lens, lensFunction)) {
        return false;
    }
    // Set from locals once the required elements have been read, so a failure above leaves these
    // two fields unchanged.
    CameraHeadId = static_cast<CameraHeadIdEnum>(cameraHead);
    Lens = lensFunction;

    // Optional elements keep the field when absent or unreadable.
    readLimits(context, node, "./AllowedColorDigitalGain", AllowedColorDigitalGain);
    ReadXmlBool(context, node, "./IsHardwareAccelerationAvailable", IsHardwareAccelerationAvailable);
    ReadXmlBool(context, node, "./IsImageReplicatorAvailable", IsImageReplicatorAvailable);
    ReadXmlBool(context, node, "./IsImageReplicatorSmoothingAvailable", IsImageReplicatorSmoothingAvailable);
    readLimits(context, node, "./AllowedImageReplicatorRatio", AllowedImageReplicatorRatio);
    readUnsigned(context, node, "./AllowedHDRSelectorMask", AllowedHDRSelectorMask);
    readUnsigned(context, node, "./AllowedHorizontalBinningMask", AllowedHorizontalBinningMask);
    readUnsigned(context, node, "./AllowedVerticalBinningMask", AllowedVerticalBinningMask);

    // Reset because the helpers above move the context node. Illuminators may be missing or
    // repeated. Values are appended to the list, and the first bad one ends the loop and fails the
    // whole read.
    context->node = node;
    xmlXPathObjectPtr result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>("./Illuminator"), context);
    bool ok = true;
    if (result != nullptr && result->type == XPATH_NODESET && result->nodesetval != nullptr) {
        for (int i = 0; i < result->nodesetval->nodeNr && ok; ++i) {
            const xmlNode* child = result->nodesetval->nodeTab[i]->children;
            FunctionEnum illuminator = NONE;
            // The element must hold exactly one text node: an empty element has no child, and a
            // nested element or comment adds another node or a different type.
            ok = child != nullptr && child->type == XML_TEXT_NODE && child->next == nullptr &&
                 ParseFunctionEnum(reinterpret_cast<const char*>(child->content), illuminator);
            if (ok) {
                Illuminators.push_back(illuminator);
            }
        }
    }
    xmlXPathFreeObject(result);
    return ok;
}

// An object of another type compares unequal, because the cast gives null. A new configuration
// field must be added here too, or a change to it alone would go unnoticed.
bool Sensor::Configuration::Equals(const HalNs::Configuration& other) const {
    const auto* o = dynamic_cast<const Configuration*>(&other);
    return o != nullptr && OffsetX == o->OffsetX && OffsetY == o->OffsetY && Width == o->Width &&
           Height == o->Height && ExposureTime == o->ExposureTime && AnalogGain == o->AnalogGain &&
           DigitalGain == o->DigitalGain && ColorDigitalGain1 == o->ColorDigitalGain1 &&
           ColorDigitalGain2 == o->ColorDigitalGain2 && ColorDigitalGain3 == o->ColorDigitalGain3 &&
           ImagePolarity == o->ImagePolarity && ImageReplicator == o->ImageReplicator &&
           ImageReplicatorSmoothing == o->ImageReplicatorSmoothing &&
           ImageReplicatorRatio == o->ImageReplicatorRatio && HDRSelector == o->HDRSelector &&
           ExtraMode == o->ExtraMode && HorizontalBinning == o->HorizontalBinning &&
           VerticalBinning == o->VerticalBinning;
}

// Accepts a configuration only if it passes each test below; the first failure returns false.
// Nothing is modified.
bool CheckSensorConfiguration(const Sensor::HardwareInfo* hi, const Sensor::Configuration* c) {
    if (hi == nullptr || c == nullptr) {
        return false;
    }
    // The window's last column and row, in 64 bits so that no sum wraps.
    if (!hi->AllowedWidth.Fits(c->Width) || !hi->AllowedX.Fits(c->OffsetX) ||
        uint64_t{c->OffsetX} + c->Width > uint64_t{static_cast<uint32_t>(hi->AllowedX.max)} + 1) {
        return false;
    }
    // AllowedY.max is the last row, so the window may end at max + 1. With a max of 1023, offset
    // 512 and height 512 give 1024, which passes this bound, while offset 513 gives 1025 and
    // fails.
    if (!hi->AllowedHeight.Fits(c->Height) || !hi->AllowedY.Fits(c->OffsetY) ||
        uint64_t{c->OffsetY} + c->Height > uint64_t{static_cast<uint32_t>(hi->AllowedY.max)} + 1) {
        return false;
    }
    if (!hi->AllowedExposureTime.Fits(c->ExposureTime) || !hi->AllowedGain.Fits(c->AnalogGain)) {
        return false;
    }
    // The gain is a bit number in the mask: mask 0x5 allows gains 0 and 2. The bound is tested
    // first to keep the shift count within the mask's width.
    if (c->DigitalGain > 15 || ((hi->AllowedDigitalGainMask >> c->DigitalGain) & 1u) == 0) {
        return false;
    }
    // The three colour gains matter only on a colour sensor; otherwise their values are ignored.
    if (hi->ColorEnabled &&
        (!hi->AllowedColorDigitalGain.Fits(c->ColorDigitalGain1) ||
         !hi->AllowedColorDigitalGain.Fits(c->ColorDigitalGain2) ||
         !hi->AllowedColorDigitalGain.Fits(c->ColorDigitalGain3))) {
        return false;
    }
    if (c->ImagePolarity >= 2) {
        return false;
    }
    // With a replicator available, the ratio must fit even when the configuration leaves
    // ImageReplicator off.
    if (hi->IsImageReplicatorAvailable &&
        ((c->ImageReplicatorSmoothing && !hi->IsImageReplicatorSmoothingAvailable) ||
         !hi->AllowedImageReplicatorRatio.Fits(c->ImageReplicatorRatio))) {
        return false;
    }
    // Selectors 0 to 3 are bit numbers in the mask, tested in the same way as the digital gain.
    if (c->HDRSelector > 3 || ((hi->AllowedHDRSelectorMask >> c->HDRSelector) & 1u) == 0) {
        return false;
    }
    return c->ExtraMode < 4;
}

BaseSensor::BaseSensor(Sensor::HardwareInfo* hardwareInfo) : ConfigurableDevice(hardwareInfo) {
    // The end event reads hardwareInfo_ for its log messages without testing it, so null must be
    // stopped here.
    if (hardwareInfo == nullptr) {
        RaiseConditionViolation("hardwareInfo_ != nullptr", __FILE__, __LINE__);
    }
    if (GOS_mutex_create(&acquisitionLock_, "Mutex") != GOS_OK) {
        RaiseConditionViolation("GOS_mutex_create(&acquisitionLock_, \"Mutex\") == GOS_OK", __FILE__, __LINE__);
    }
}

BaseSensor::~BaseSensor() {
    // Must come before the mutex is destroyed, since taking the buffer locks it.
    takeAcquisitionBuffer().Release();
    GOS_mutex_destroy(&acquisitionLock_);
}

bool BaseSensor::LoadImage(uint32_t width, uint32_t height, uint32_t unused, const uint8_t* pixels,
                           MemoryBuffer* buffer) {
    (void)unused;
    auto* image = dynamic_cast<AcquisitionImage*>(buffer);
    // The product is formed in 64 bits: 65536 by 65536 would wrap to 0 in 32 bits and defeat the
    // size test. The buffer needs at least one byte per pixel. A null buffer or one of another
    // type gives a null image and is refused as well.
    if (image == nullptr || uint64_t{width} * height == 0 || pixels == nullptr ||
        image->size < uint64_t{width} * height) {
        return false;
    }
    return image->LoadImage(pixels, width, height);
}

// Drops the buffer without calling the callback. An end event that arrives afterwards finds no
// buffer, logs a failure and returns.
void BaseSensor::AbortAcquisition() { takeAcquisitionBuffer().Release(); }

bool BaseSensor::IsAcquisitionInProgress() {
    VivedOzuzoveDezezazudNs::GosMutexLock lock(acquisitionLock_);
    return static_cast<bool>(currentAcqImageBuffer_);
}

bool BaseSensor::SetAcquisitionCallback(AcquisitionCallback callback, void* userData) {
    // Null is refused and leaves the earlier callback in place; ClearAcquisitionCallback is the
    // way to remove it.
    if (callback == nullptr) {
        return false;
    }
    acquisitionEvent_ = callback;
    acquisitionEventUserData_ = userData;
    return true;
}

void BaseSensor::ClearAcquisitionCallback() {
    acquisitionEvent_ = nullptr;
    acquisitionEventUserData_ = nullptr;
}

// The effective size is the configured window as it stands. Both outputs stay untouched when the
// configuration is refused.
bool BaseSensor::GetEffectiveImageSize(const Sensor::Configuration* configuration, uint32_t& width,
                                       uint32_t& height) {
    if (!CheckConfiguration(configuration)) {
        return false;
    }
    width = configuration->Width;
    height = configuration->Height;
    return true;
}

bool BaseSensor::holdAcquisitionBuffer(AcquisitionImage::WriteOnlyUncoherentCacheBlockPtr&& handle) {
    VivedOzuzoveDezezazudNs::GosMutexLock lock(acquisitionLock_);
    // A second buffer is refused while one is held. The handle has not been moved from at that
    // point, so the caller still owns it.
    if (currentAcqImageBuffer_) {
        return false;
    }
    currentAcqImageBuffer_ = std::move(handle);
    return true;
}

// Moves the handle out under the lock, so the end event, an abort and the destructor cannot both
// get the same one. This relies on the move leaving the member empty, which is also what
// IsAcquisitionInProgress tests. The caller releases the handle after the lock is gone.
AcquisitionImage::WriteOnlyUncoherentCacheBlockPtr BaseSensor::takeAcquisitionBuffer() {
    VivedOzuzoveDezezazudNs::GosMutexLock lock(acquisitionLock_);
    return std::move(currentAcqImageBuffer_);
}

void BaseSensor::runPreAcquisitionCallbacks() {
    // Runs the actions in list order on the calling thread, without holding acquisitionLock_.
    for (const auto& action : preAcquisitionCallbacks) {
        action();
    }
}

void BaseSensor::endAcquisitionEvent(AcquisitionEventEnum event) {
    AcquisitionImage::WriteOnlyUncoherentCacheBlockPtr handle = takeAcquisitionBuffer();
    if (!handle) {
        HAL_LOG_ERROR("[BaseSensor:%d] <endAcquisitionEvent> Failure [currentAcqImageBuffer_ == NULL]: "
                      "acquisitionEvent: %p",
                      static_cast<int>(hardwareInfo_->Function), reinterpret_cast<void*>(acquisitionEvent_));
        return;
    }
    // The pointer must be fetched before Release gives up the handle. Releasing comes before the
    // callback, so the receiver gets the image after the write access has ended. The lock is no
    // longer held by then, so the callback may call methods that take it, for example to hold the
    // next buffer.
    AcquisitionImage* image = handle.Get();
    handle.Release();
    if (acquisitionEvent_ != nullptr) {
        acquisitionEvent_(event, image, acquisitionEventUserData_);
        return;
    }
    // Without a callback the acquisition still counts as ended, because the buffer has already
    // been taken and released.
    HAL_LOG_ERROR("[BaseSensor:%d] <endAcquisitionEvent> Failure [acquisitionEvent_ == NULL]: acquisitionEvent: %p, "
                  "currentAcqImageBuffer: %p",
                  static_cast<int>(hardwareInfo_->Function), static_cast<void*>(nullptr), static_cast<void*>(nullptr));
}

// Plain function entry that reports Acquired. The pointer must have been a BaseSensor* when it was
// turned into void*, because the cast back makes no adjustment for a derived class.
void BaseSensor::EndAcquisitionEntry(void* sensor) {
    static_cast<BaseSensor*>(sensor)->endAcquisitionEvent(Acquired);
}

}  // namespace HalNs
