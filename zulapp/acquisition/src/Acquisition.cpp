/*
 * Takes images one at a time from a sensor, lit by an illuminator and, where fitted, focused by a
 * motorized lens. Start installs the sensor callback, takes one frame with the lights off and
 * applies the current configuration; only then does StartAcquisition accept a work item and a
 * buffer. The sensor's event ends the item with an image or a fault, while a stop aborts it. The
 * object lock guards the current item, its memory and the configuration. startStopMutex, taken
 * before that lock, keeps Start, Stop and WarmUp apart even while a dark frame gives the object
 * lock up to wait.
 */
#include "Acquisition.hpp"

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>

#include "HalContext.hpp"
#include "HalMotorizedLens.hpp"
#include "LogPrint.h"
#include "ReservedArea.hpp"
#include "Supervisor.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::Threading::MutexHold;

namespace acquisition {
namespace {

constexpr const char* AcquisitionModule = "Acquisition";

// The position of the highest set bit counted from 1, and 0 for 0: a mask of 0b1011 gives 4.
uint32_t significantBits(uint32_t value) { return static_cast<uint32_t>(std::bit_width(value)); }

// A digital-gain level 2..16 is index level - 1; any other level is index 0.
uint32_t digitalGainIndex(uint32_t level) { return level >= 2 && level <= 16 ? level - 1 : 0; }

// Text beyond 159 characters is cut off, since vsnprintf keeps the last byte for the terminator.
__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...) {
    char text[160];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

}  // namespace
}  // namespace acquisition

Acquisition::Acquisition(HalNs::ISensor* sensor_, HalNs::IIlluminator* illuminator_, HalNs::ILens* lens_,
                         uint32_t deviceMaxExposureTime)
    : startStopMutex("Mutex"),
      sensor(sensor_),
      illuminator(illuminator_),
      lens(lens_),
      allocator(sensor_ != nullptr ? sensor_->CreateImageMemoryAllocator() : nullptr) {
    using namespace acquisition;
    // The initialiser list has run before this check, which is why it tests the sensor for null
    // itself before asking for an allocator.
    if (sensor == nullptr || illuminator == nullptr || sensor->GetHardwareInfo() == nullptr ||
        illuminator->GetHardwareInfo() == nullptr) {
        RaiseConditionViolation("sensor != NULL && illuminator != NULL", AcquisitionModule, __LINE__);
    }
    const HalNs::Sensor::Configuration& s = sensor->GetConfiguration();
    const HalNs::Sensor::HardwareInfo& hs = *sensor->GetHardwareInfo();
    AcquisitionConfiguration d;
    d.x = s.OffsetX;
    d.y = s.OffsetY;
    d.width = s.Width;
    d.height = s.Height;
    d.horizontalBinning = s.HorizontalBinning;
    d.verticalBinning = s.VerticalBinning;
    d.exposureTime = std::min(s.ExposureTime, illuminatorMaxExposure());
    // Exposure is capped at the illuminator's longest pulse and the gain raised to make up for it.
    // A sensor exposure of 2000 at gain 4 with a cap of 1000 gives q = 2000 * 4 / 1000 = 8, if
    // deviceMaxExposureTime is at least 2000. A zero exposure gives 0 instead of a division by
    // zero.
    const uint32_t q =
        d.exposureTime == 0 ? 0 : std::min(deviceMaxExposureTime, s.ExposureTime) * s.AnalogGain / d.exposureTime;
    d.analogGain = std::min(q, static_cast<uint32_t>(hs.AllowedGain.max));
    // What the analog limit cuts off q goes to the digital level, itself capped by the mask's
    // significant bits. With q = 20, a limit of 16 and a sensor digital gain of 0 the level is 4,
    // stored as index 3 if the mask has at least 4 significant bits.
    const uint32_t w = std::min(q + s.DigitalGain - d.analogGain, significantBits(hs.AllowedDigitalGainMask));
    d.digitalGain = digitalGainIndex(w);
    if (HalNs::IMotorizedLens* motorized = motorizedLens()) {
        d.readingDistance = motorized->GetConfiguration().ReadingDistance;
    }
    d.illuminatorMode = HalNs::Illuminator::VeryHighPowerStrobed;
    defaultConfiguration = d;
    gainSteps = ComputeGainSteps(hs);
    currentConfiguration = defaultConfiguration;
}

// The sensor holds this object as a bare context pointer, so a running acquisition is stopped, and
// the callback removed, before the members go.
Acquisition::~Acquisition() {
    {
        SafeObjectLock lock(*this);
        if (started) {
            stopLocked();
        }
    }
    acquisitionStartedEvent.Clear();
}

// Lists pairs of analog gain and digital index, by rising digital level and, within a level, by
// rising analog gain. The list may be empty.
std::vector<AcquisitionGainStep> Acquisition::ComputeGainSteps(const HalNs::Sensor::HardwareInfo& hs) {
    std::vector<AcquisitionGainStep> steps;
    const auto min = static_cast<uint32_t>(hs.AllowedGain.min);
    const auto max = static_cast<uint32_t>(hs.AllowedGain.max);
    const auto step = static_cast<uint32_t>(hs.AllowedGain.step);
    // A step of 0 admits no gain list at all (and would never advance).
    if (step == 0) {
        return steps;
    }
    // Only analog gains above half the maximum are listed. With max 16 and step 1 the list starts
    // at 8 + 1 = 9, with step 2 at 4 * 2 + 2 = 10; a larger min moves the start up.
    const uint32_t start = std::max(min, (max / (2 * step)) * step + step);
    const uint32_t a = hs.AllowedDigitalGainMask;
    const uint32_t e = hs.EntropyDigitalGainMask;
    const uint32_t eBits = acquisition::significantBits(e);
    const uint32_t lowest = e == 0 ? 32 : static_cast<uint32_t>(std::countr_zero(e));
    uint32_t first = 1;
    uint32_t limit = 1;
    // The entropy mask sets the range of levels. 0x8A has its lowest bit at 1 and 8 significant
    // bits, so levels 2 to 8 are tried; an empty mask leaves only level 1.
    if (lowest >= 1 && lowest <= 15) {
        if (eBits > 16) {
            return steps;
        }
        first = lowest + 1;
        limit = eBits;
    } else if (eBits >= 2 && eBits <= 16) {
        limit = eBits;
    }
    // The level moves to the next power of two, so a first level of 3 is followed by 4, then 8. As
    // limit is at most 16, the index stays within 15 and the shift within the 32-bit masks.
    for (uint32_t level = first; level <= limit; level = std::bit_floor(level) << 1) {
        const uint32_t index = acquisition::digitalGainIndex(level);
        if (((a | e) >> index) & 1u) {
            uint32_t listed = 0;
            // g has 64 bits so that adding step near the top of the 32-bit range cannot wrap; the
            // count bounds the list when the step is small.
            for (uint64_t g = start; g <= max && listed < MaxGainStepsPerLevel; g += step, ++listed) {
                steps.push_back({static_cast<uint32_t>(g), index});
            }
        }
    }
    return steps;
}

// Reading distance and illuminator mode have no field here; applyConfiguration hands them to the
// lens and the illuminator itself.
HalNs::Sensor::Configuration Acquisition::ToSensorConfiguration(const AcquisitionConfiguration& c) {
    HalNs::Sensor::Configuration s;
    s.OffsetX = c.x;
    s.OffsetY = c.y;
    s.Width = c.width;
    s.Height = c.height;
    s.ExposureTime = c.exposureTime;
    s.AnalogGain = c.analogGain;
    s.DigitalGain = c.digitalGain;
    s.HorizontalBinning = c.horizontalBinning;
    s.VerticalBinning = c.verticalBinning;
    return s;
}

// The cast gives null both for no lens and for a lens without a motor, so callers need a single
// test.
HalNs::IMotorizedLens* Acquisition::motorizedLens() const { return dynamic_cast<HalNs::IMotorizedLens*>(lens); }

uint32_t Acquisition::illuminatorMaxExposure() const {
    return illuminator->GetHardwareInfo()->Modes[HalNs::Illuminator::VeryHighPowerStrobed].Period.Max;
}

uint32_t Acquisition::allowedChains() const {
    return illuminator->GetHardwareInfo()->Groups[HalNs::Illuminator::CentralGroup].LedChainsMask;
}

bool Acquisition::IsStarted() {
    SafeObjectLock lock(*this);
    return started;
}

AcquisitionConfiguration Acquisition::GetCurrentConfiguration() {
    SafeObjectLock lock(*this);
    return currentConfiguration;
}

// Returns why the devices would not take c, or an empty string when they would. It only asks and
// changes no device. The mode is a parameter because IsConfigurationValid checks against a fixed
// one, not the one in c.
std::string Acquisition::refusal(const AcquisitionConfiguration& c, uint32_t mode) {
    using namespace acquisition;
    const HalNs::Sensor::Configuration s = ToSensorConfiguration(c);
    if (!sensor->CheckConfiguration(&s)) {
        // The sensor answers just yes or no, so the exposure is compared again to name it as the
        // cause; otherwise the message gives the window, binning and gains.
        const HalNs::ParameterLimits& exposure = sensor->GetHardwareInfo()->AllowedExposureTime;
        if (!exposure.Fits(c.exposureTime)) {
            return Format("exposure time %u us outside the sensor's %d to %d us", c.exposureTime, exposure.min,
                          exposure.max);
        }
        return Format("the sensor refuses the window %ux%u at (%u, %u), binning %u/%u, gain %u/%u", c.width,
                      c.height, c.x, c.y, c.horizontalBinning, c.verticalBinning, c.analogGain, c.digitalGain);
    }
    const HalNs::Illuminator::HardwareInfo& lights = *illuminator->GetHardwareInfo();
    // The range test must come first, since mode indexes Modes here and ModeNames below.
    if (mode >= HalNs::Illuminator::ModeCount || !lights.Modes[mode].Valid) {
        return Format("the illuminator has no mode %u", mode);
    }
    const HalNs::Illuminator::HardwareInfo::PeriodRange& pulse = lights.Modes[mode].Period;
    if (c.exposureTime < pulse.Min || c.exposureTime > pulse.Max) {
        return Format("exposure time %u us outside the illuminator's %u to %u us in mode %u (%s)", c.exposureTime,
                      pulse.Min, pulse.Max, mode, HalNs::Illuminator::ModeNames[mode]);
    }
    const HalNs::Illuminator::Configuration light(mode, 0, c.exposureTime, HalNs::Illuminator::CentralGroup,
                                                  allowedChains());
    if (!illuminator->CheckConfiguration(&light)) {
        return Format("the illuminator refuses mode %u (%s) with its chains of group %d", mode,
                      HalNs::Illuminator::ModeNames[mode], static_cast<int>(HalNs::Illuminator::CentralGroup));
    }
    if (HalNs::IMotorizedLens* motorized = motorizedLens()) {
        const auto* info = motorized->GetHardwareInfo();
        if (info == nullptr) {
            return "the lens has no description";
        }
        if (c.readingDistance < info->AllowedReadingDistance.Min ||
            c.readingDistance > info->AllowedReadingDistance.Max) {
            return Format("reading distance %u outside the lens's %u to %u", c.readingDistance,
                          info->AllowedReadingDistance.Min, info->AllowedReadingDistance.Max);
        }
    }
    return std::string();
}

// Ignores c.illuminatorMode and checks with VeryHighPowerStrobed, so the answer can differ from
// that of ConfigurationRefusal, which uses the mode in c.
bool Acquisition::IsConfigurationValid(const AcquisitionConfiguration& c) {
    return refusal(c, HalNs::Illuminator::VeryHighPowerStrobed).empty();
}

std::string Acquisition::ConfigurationRefusal(const AcquisitionConfiguration& c) {
    return refusal(c, c.illuminatorMode);
}

// The photometry is tried on top of the default configuration, so the answer holds for the default
// window and reading distance, not for the current ones.
bool Acquisition::IsPhotometryValid(const AcquisitionPhotometry& photometry) {
    AcquisitionConfiguration c = defaultConfiguration;
    c.analogGain = photometry.analogGain;
    c.digitalGain = photometry.digitalGain;
    c.exposureTime = photometry.exposureTime;
    return IsConfigurationValid(c);
}

bool Acquisition::IsReadingDistanceValid(uint32_t readingDistance) {
    AcquisitionConfiguration c = defaultConfiguration;
    c.readingDistance = readingDistance;
    return IsConfigurationValid(c);
}

// Configures sensor, illuminator and lens in that order and stops at the first that fails; a
// device before it has then already taken its new settings. Leaves currentConfiguration to the
// caller.
bool Acquisition::applyConfiguration(const AcquisitionConfiguration& c, bool lightsOff) {
    const HalNs::Sensor::Configuration s = ToSensorConfiguration(c);
    if (!sensor->Configure(&s)) {
        return false;
    }
    // A chain mask of 0 gives a dark frame while mode and pulse length stay those of a lit one.
    const HalNs::Illuminator::Configuration light(c.illuminatorMode, 0, c.exposureTime,
                                                  HalNs::Illuminator::CentralGroup, lightsOff ? 0 : allowedChains());
    if (!illuminator->Configure(&light)) {
        return false;
    }
    if (HalNs::IMotorizedLens* motorized = motorizedLens()) {
        const HalNs::Lens::MotorizedLens::Configuration focus(c.readingDistance);
        if (!motorized->Configure(&focus)) {
            return false;
        }
    }
    return true;
}

// Before Start the configuration is only checked and stored, and Start applies it at its end. Once
// started it must also reach the devices. On refusal currentConfiguration keeps its value, and
// reason, if given, receives the text.
bool Acquisition::TrySetConfiguration(const AcquisitionConfiguration& c, std::string* reason) {
    SafeObjectLock lock(*this);
    std::string refused = refusal(c, c.illuminatorMode);
    if (refused.empty() && started) {
        // WarmUp gives up the object lock while it waits for a frame, so this call can arrive in
        // the middle of one and must not reconfigure the devices under it.
        if (currentWorkItem || sensor->IsAcquisitionInProgress()) {
            refused = "an acquisition is in progress";
        } else if (!applyConfiguration(c, false)) {
            refused = "the devices failed to apply it";
        }
    }
    if (!refused.empty()) {
        if (reason != nullptr) {
            *reason = static_cast<std::string&&>(refused);
        }
        return false;
    }
    currentConfiguration = c;
    return true;
}

bool Acquisition::GetImageSize(const AcquisitionConfiguration& c, uint32_t& width, uint32_t& height) {
    const HalNs::Sensor::Configuration s = ToSensorConfiguration(c);
    return sensor->GetEffectiveImageSize(&s, width, height);
}

// The memory belongs to the returned wrapper, which shares the allocator and frees it on
// destruction. An empty pointer means no allocator, no memory or no wrapper; in the last case the
// memory is freed here.
SharedPtr<AcquisitionImageBuffer> Acquisition::CreateImageBuffer(uint32_t width, uint32_t height) {
    if (!allocator) {
        return SharedPtr<AcquisitionImageBuffer>();
    }
    HalNs::MemoryBuffer* memory = allocator->Allocate(sensor->GetNeededAcqImageBufferSize(width, height));
    if (memory == nullptr) {
        return SharedPtr<AcquisitionImageBuffer>();
    }
    SharedPtr<AcquisitionImageBuffer> buffer = MakeShared<AcquisitionImageBuffer>(memory, allocator);
    if (!buffer) {
        allocator->Free(memory);
    }
    return buffer;
}

void Acquisition::ReleaseMemory(HalNs::MemoryBuffer* memory) {
    if (memory != nullptr && allocator) {
        allocator->Free(memory);
    }
}

// Call with the locks of both the item and this object held and no item current. When the sensor
// refuses, the buffer keeps its memory and the item its state, so both can be used again.
bool Acquisition::startLocked(const SharedPtr<AcquisitionWorkItem>& workItem,
                              const SharedPtr<AcquisitionImageBuffer>& buffer) {
    HalNs::ImageDimensions dimensions;
    // A sensor whose start fails inside the call reports the failure on this
    // thread, with the object lock held; the callback ignores it (below).
    startingThread.store(static_cast<uint64_t>(pthread_self()), std::memory_order_relaxed);
    const bool accepted = sensor->StartAcquisition(buffer->memory, dimensions);
    // Relaxed order is enough: the value matters only to the thread that stored it, which sees its
    // own last store. Another thread finds an id that is not its own, or 0.
    startingThread.store(0, std::memory_order_relaxed);
    if (!accepted) {
        return false;
    }
    // The sensor writes into the memory now: the wrapper must not free it.
    currentMemory = buffer->memory;
    buffer->memory = nullptr;
    workItem->state = AcquisitionState::Acquiring;
    workItem->buffer = buffer;
    currentWorkItem = workItem;
    return true;
}

// Returns false, with no event, when not started, when an item is current, when this one has left
// Idle or when the sensor refuses. The started event is invoked after both locks are released, so
// the item may already be final when a subscriber sees it.
bool Acquisition::StartAcquisition(const SharedPtr<AcquisitionWorkItem>& workItem,
                                   const SharedPtr<AcquisitionImageBuffer>& buffer) {
    if (!workItem || !buffer) {
        RaiseConditionViolation("objInstanced() == true", acquisition::AcquisitionModule, __LINE__);
    }
    {
        // The item's lock is held until its state is Acquiring, so a callback on another thread
        // cannot settle it earlier.
        SafeObjectLock itemLock(*workItem);
        SafeObjectLock lock(*this);
        if (!started || currentWorkItem || workItem->state != AcquisitionState::Idle ||
            !startLocked(workItem, buffer)) {
            return false;
        }
    }
    acquisitionStartedEvent.Invoke(*workItem);
    return true;
}

// Works as the overload above but first applies configuration under the same lock, so no other
// caller can change the settings between the two steps. The devices' own answers decide; refusal
// is not consulted.
bool Acquisition::StartAcquisition(const SharedPtr<AcquisitionWorkItem>& workItem,
                                   const SharedPtr<AcquisitionImageBuffer>& buffer,
                                   const AcquisitionConfiguration& configuration) {
    if (!workItem || !buffer) {
        RaiseConditionViolation("objInstanced() == true", acquisition::AcquisitionModule, __LINE__);
    }
    {
        SafeObjectLock itemLock(*workItem);
        SafeObjectLock lock(*this);
        if (!started || currentWorkItem || workItem->state != AcquisitionState::Idle ||
            !applyConfiguration(configuration, false)) {
            return false;
        }
        // Stored before the start, because the callback copies it into the image. It stays stored
        // if the start then fails, as the devices already hold it.
        currentConfiguration = configuration;
        if (!startLocked(workItem, buffer)) {
            return false;
        }
    }
    acquisitionStartedEvent.Invoke(*workItem);
    return true;
}

// Takes the current item out under the lock and settles it after releasing the lock, so the item's
// subscribers do not run with this object locked. The context is the pointer that Start
// registered.
void Acquisition::OnAcquisitionEvent(HalNs::AcquisitionEventEnum event, HalNs::IAcquisitionImage* image,
                                     void* context) {
    auto* self = static_cast<Acquisition*>(context);
    if (self == nullptr ||
        self->startingThread.load(std::memory_order_relaxed) == static_cast<uint64_t>(pthread_self())) {
        // The event of a start that failed inside the sensor call belongs to
        // no work item yet; it is ignored before the lock is taken, since a
        // work item current now (a warm-up may start while a finished
        // acquisition's callback waits for the lock) is another acquisition's.
        return;
    }
    SharedPtr<AcquisitionWorkItem> workItem;
    AcquisitionConfiguration configuration;
    {
        SafeObjectLock lock(*self);
        // Taking the item decides who ends it: of this callback and abortLocked, the later one
        // finds none and leaves it alone. The configuration is copied in the same step, since a
        // new start may replace it once the lock is free.
        workItem = static_cast<SharedPtr<AcquisitionWorkItem>&&>(self->currentWorkItem);
        self->currentWorkItem = SharedPtr<AcquisitionWorkItem>();
        self->currentMemory = nullptr;
        configuration = self->currentConfiguration;
    }
    if (!workItem) {
        return;
    }
    HalNs::MemoryBuffer* memory = image != nullptr ? image->GetMemoryBuffer() : nullptr;
    if (event != HalNs::Acquired) {
        // The buffer goes back to its wrapper here too, so that a failed
        // acquisition returns its memory once the work item is gone.
        if (memory != nullptr && workItem->buffer) {
            workItem->buffer->memory = memory;
        }
        workItem->SetFinalState(AcquisitionState::Faulted);
        return;
    }
    HalNs::ImageDimensions dimensions;
    if (image == nullptr || !image->GetImageDimensions(dimensions)) {
        RaiseConditionViolation("image->GetImageDimensions(dimension)", acquisition::AcquisitionModule, __LINE__);
    }
    if (memory == nullptr) {
        RaiseConditionViolation("buffer != NULL", acquisition::AcquisitionModule, __LINE__);
    }
    workItem->buffer->memory = memory;
    // The sync comes before the handler exists, so nobody reaches the pixels through the image
    // ahead of it. The handler also holds the buffer, which keeps the memory alive as long as the
    // image is used.
    memory->SyncForCpu(memory->data, memory->size, memory->fd);
    VivedOzuzoveDezezazudNs::ImageGeometry geometry;
    geometry.lineLength = static_cast<int64_t>(dimensions.Width);
    geometry.lines = static_cast<int64_t>(dimensions.Height);
    geometry.header = static_cast<int64_t>(dimensions.LeadingBytes);
    geometry.trailer = static_cast<int64_t>(dimensions.TrailingBytes);
    geometry.linePrefix = static_cast<int64_t>(dimensions.RowLeadingBytes);
    geometry.lineSuffix = static_cast<int64_t>(dimensions.RowTrailingBytes);
    AcquisitionImagePtr handler;
    if (memory->data != nullptr) {
        // An image of width or height 0 is not instanced: the item gets none.
        handler = MakeShared<AcquisitionImageHandler>(geometry, memory->data, workItem->buffer, configuration);
    }
    // With null data the handler is empty, yet the item still ends as Acquired, so readers must
    // test the image as well as the state.
    workItem->Resolve(handler);
}

// Needs the object lock. The callback is removed before the abort, and an event already waiting
// for the lock finds no item and returns.
void Acquisition::stopLocked() {
    sensor->ClearAcquisitionCallback();
    abortLocked(AcquisitionState::Aborted);
    started = false;
}

void Acquisition::abortLocked(AcquisitionState::scope finalState) {
    SharedPtr<AcquisitionWorkItem> workItem = static_cast<SharedPtr<AcquisitionWorkItem>&&>(currentWorkItem);
    currentWorkItem = SharedPtr<AcquisitionWorkItem>();
    if (!workItem) {
        return;
    }
    // The sensor lets the buffer go without a callback, and its memory goes
    // back to the item's wrapper, so that it returns to the allocator.
    sensor->AbortAcquisition();
    if (workItem->buffer) {
        // The wrapper's own pointer was cleared at the start, so currentMemory is the record of
        // what the sensor was writing to.
        workItem->buffer->memory = currentMemory;
    }
    currentMemory = nullptr;
    workItem->SetFinalState(finalState);
}

// Takes one frame and drops it; it is dark only because callers have applied the configuration
// with lightsOff. Enter with the object lock held: it is given up during the wait and held again
// on return, so guarded state may have changed.
bool Acquisition::darkAcquisition(uint32_t width, uint32_t height) {
    SharedPtr<AcquisitionImageBuffer> buffer = CreateImageBuffer(width, height);
    SharedPtr<AcquisitionWorkItem> workItem = MakeShared<AcquisitionWorkItem>();
    if (!buffer || !workItem) {
        RaiseConditionViolation("objInstanced() == true", acquisition::AcquisitionModule, __LINE__);
    }
    {
        // Started under the item's lock as every acquisition is; the item is
        // new and no other thread can reach it, so taking its lock after the
        // acquisition's cannot meet the other order.
        SafeObjectLock itemLock(*workItem);
        if (!startLocked(workItem, buffer)) {
            return false;
        }
    }
    // The callback that ends the item takes this lock.
    UnlockForWait();
    PromiseWaitResult waited = workItem->Wait(warmUpTimeoutUs);
    Lock();
    // Catches a frame that lands just as the wait times out. The item is no longer current, so its
    // end is under way, and waiting without a limit lets the frame count instead of being aborted.
    if (waited != PromiseWaitResult::Resolved && currentWorkItem.Get() != workItem.Get()) {
        // The callback has taken the item and is settling it.
        UnlockForWait();
        waited = workItem->Wait();
        Lock();
    }
    if (waited == PromiseWaitResult::Resolved) {
        return true;
    }
    // The sensor never ended it.
    LogPrint("Acquisition: no end of the warm-up acquisition within %ld us", warmUpTimeoutUs);
    abortLocked(AcquisitionState::Aborted);
    return false;
}

// Returns false if already started or if a step fails, and then removes the callback again.
// started stays false during the dark frame, so StartAcquisition refuses work until the devices
// hold the current configuration.
bool Acquisition::Start() {
    MutexHold hold(startStopMutex);
    SafeObjectLock lock(*this);
    if (started) {
        return false;
    }
    if (!sensor->SetAcquisitionCallback(&Acquisition::OnAcquisitionEvent, this)) {
        return false;
    }
    const HalNs::Sensor::Configuration& s = sensor->GetConfiguration();
    const HalNs::Sensor::HardwareInfo& hs = *sensor->GetHardwareInfo();
    const AcquisitionConfiguration& c = currentConfiguration;
    AcquisitionConfiguration d;
    d.x = s.OffsetX;
    d.y = s.OffsetY;
    d.width = s.Width;
    d.height = s.Height;
    d.horizontalBinning = s.HorizontalBinning;
    d.verticalBinning = s.VerticalBinning;
    d.exposureTime = std::min(illuminatorMaxExposure(), s.ExposureTime);
    // The gain that keeps the sensor's product of exposure and gain at the current configuration's
    // exposure: 3000 * 4 / 1500 = 8. It serves the dark frame alone, as currentConfiguration is
    // applied afterwards.
    const uint32_t q = c.exposureTime == 0 ? 0 : s.ExposureTime * s.AnalogGain / c.exposureTime;
    d.analogGain = std::min(static_cast<uint32_t>(hs.AllowedGain.max), q);
    d.digitalGain = acquisition::digitalGainIndex(
        std::min(s.DigitalGain + q - c.analogGain, acquisition::significantBits(hs.AllowedDigitalGainMask)));
    d.readingDistance = c.readingDistance;
    if (HalNs::IMotorizedLens* motorized = motorizedLens()) {
        d.readingDistance = motorized->GetConfiguration().ReadingDistance;
    }
    d.illuminatorMode = HalNs::Illuminator::VeryHighPowerStrobed;

    uint32_t width = 0;
    uint32_t height = 0;
    (void)GetImageSize(d, width, height);
    // The order matters: lights off, one frame, then the real settings with the lights on. A
    // failure skips the remaining steps.
    if (!applyConfiguration(d, true) || !darkAcquisition(width, height) ||
        !applyConfiguration(currentConfiguration, false)) {
        sensor->ClearAcquisitionCallback();
        return false;
    }
    started = true;
    return true;
}

// Waits on startStopMutex for a running Start or WarmUp to finish, then aborts the current item,
// if any. Returns whether it was started.
bool Acquisition::Stop() {
    MutexHold hold(startStopMutex);
    SafeObjectLock lock(*this);
    const bool wasStarted = started;
    if (started) {
        stopLocked();
    }
    return wasStarted;
}

// Takes as many dark frames as the larger of the two devices' steps, so steps of 3 and 5 give
// five. It ends at the first frame that fails and then returns false; with a count of 0 it returns
// true without a frame.
bool Acquisition::WarmUp() {
    MutexHold hold(startStopMutex);
    SafeObjectLock lock(*this);
    if (!started) {
        return false;
    }
    const uint32_t n = std::max(illuminator->GetAcquisitionStep(), sensor->GetAcquisitionStep());
    uint32_t width = 0;
    uint32_t height = 0;
    (void)GetImageSize(currentConfiguration, width, height);
    if (!applyConfiguration(currentConfiguration, true)) {
        RaiseConditionViolation("applyConfiguration(currentConfiguration, true)", acquisition::AcquisitionModule,
                                __LINE__);
    }
    uint32_t done = 0;
    while (done < n && darkAcquisition(width, height)) {
        ++done;
    }
    // Runs after a failed frame too, since later images would otherwise be taken with the lights
    // off.
    if (!applyConfiguration(currentConfiguration, false)) {
        RaiseConditionViolation("applyConfiguration(currentConfiguration, false)", acquisition::AcquisitionModule,
                                __LINE__);
    }
    return done == n;
}

// Registers the factory and creates nothing yet. Without a sensor or illuminator the factory
// leaves both outputs as they were, because the constructor would raise on either; a missing lens
// is accepted. Both outputs share one object.
void InstallAcquisition() {
    Supervisor::SetAcquisitionFactory(
        [](HalNs::IContext& context, SharedPtr<Acquisition>& acquisition, SharedPtr<IActiveComponent>& component) {
            HalNs::ISensor* sensor = context.GetSensor(HalNs::SENSOR_0);
            HalNs::IIlluminator* illuminator = context.GetIlluminator(HalNs::ILLUMINATOR_0);
            if (sensor == nullptr || illuminator == nullptr) {
                return;
            }
            acquisition = MakeShared<Acquisition>(sensor, illuminator, context.GetLens(HalNs::LENS_0),
                                                  ReservedArea::MaxExposureTime());
            component = acquisition;
        });
}

}  // namespace ORK710_NS
