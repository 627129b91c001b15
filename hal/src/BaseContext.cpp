/*
 * Keeps the devices of a hardware context, together with the errors and warnings met while it is
 * built. Devices sit in one map keyed by function, and the typed lookups filter that map with
 * dynamic_cast, so a device is found under whichever interfaces it implements. An error is kept as
 * text and as a numeric failure code, a warning as text alone, and both are logged when raised.
 * CreateWithFallback holds back the reports of two creation attempts until their outcome decides
 * which of them become errors and which become warnings.
 */
#include <unistd.h>

#include <cstdio>

#include "HalContext.hpp"

namespace HalNs {

// The switch is decided before the ranges, so INPUT_BUTTON_1 gives -35 whatever the ranges below
// cover. A function that neither part knows gives -999.
IContext::HwFailure DefaultFailureOf(int32_t function) {
    switch (function) {
        case SENSOR_0:
        case SENSOR_1:
            return -10;
        case ILLUMINATOR_0:
        case ILLUMINATOR_1:
            return -11;
        case LENS_0:
        case LENS_1:
            return -12;
        case IMAGE_ENCODER_0:
            return -13;
        case ENCODER_0:
            return -14;
        case CLOCK_CALENDAR:
            return -15;
        case ACCELEROMETER_3AXIS:
            return -16;
        case POWER_MANAGER:
            return -17;
        case INPUT_BUTTON_1:
            return -35;
        default:
            break;
    }
    // The range tests rely on the numeric order of the enumerators: one added between INPUT_1 and
    // INPUT_4 gets -30 without a change here, one added outside falls through to -999.
    if (function >= INPUT_1 && function <= INPUT_4) return -30;
    if (function >= OUTPUT_1 && function <= OUTPUT_4) return -40;
    if (function >= BEEPER_INTERNAL && function <= BEEPER_EXTERNAL) return -45;
    if (function >= LED_HMI_STATUS && function <= LED_BLUE_FB_360) return -50;
    if (function >= SERIAL_MAIN && function <= SERIAL_USBCDC) return -70;
    if (function >= THERMAL_SENSOR_MOTHER_BOARD && function <= THERMAL_SENSOR_ILLUM_DRIVER_BOARD) return -80;
    return -999;
}

BaseContext::~BaseContext() { destroyDevices(); }

// The context owns its devices, so pointers handed out by the lookups dangle after this. Clearing
// the map leaves a second call, such as the destructor's, nothing to delete.
void BaseContext::destroyDevices() {
    for (auto& [function, device] : devices_) {
        delete device;
    }
    devices_.clear();
}

// Null has two meanings here: no device is registered for the function, or the one registered does
// not implement Kind.
template <class Kind>
Kind* BaseContext::find(FunctionEnum function) const {
    const auto found = devices_.find(function);
    return found == devices_.end() ? nullptr : dynamic_cast<Kind*>(found->second);
}

// The pointers stay owned by the context; with no device of the kind the vector is empty.
template <class Kind>
std::vector<Kind*> BaseContext::all() const {
    std::vector<Kind*> devices;
    for (const auto& [function, device] : devices_) {
        if (Kind* kind = dynamic_cast<Kind*>(device)) {
            devices.push_back(kind);
        }
    }
    return devices;
}

// One use defines both the single lookup and the list for an interface, which also instantiates
// the two templates above for it.
#define HAL_CONTEXT_LOOKUP(Kind, One, All)                                              \
    Kind* BaseContext::One(FunctionEnum function) const { return find<Kind>(function); } \
    std::vector<Kind*> BaseContext::All() const { return all<Kind>(); }

IDeviceBase* BaseContext::GetDevice(FunctionEnum function) const { return find<IDeviceBase>(function); }
HAL_CONTEXT_LOOKUP(IEncoder, GetEncoder, GetEncoders)
HAL_CONTEXT_LOOKUP(IIlluminator, GetIlluminator, GetIlluminators)
HAL_CONTEXT_LOOKUP(ILens, GetLens, GetLenses)
HAL_CONTEXT_LOOKUP(ISensor, GetSensor, GetSensors)
HAL_CONTEXT_LOOKUP(IImageEncoder, GetImageEncoder, GetImageEncoders)
HAL_CONTEXT_LOOKUP(IBeeper, GetBeeper, GetBeepers)
HAL_CONTEXT_LOOKUP(IInput, GetInput, GetInputs)
HAL_CONTEXT_LOOKUP(ILed, GetLed, GetLeds)
HAL_CONTEXT_LOOKUP(IOutput, GetOutput, GetOutputs)
HAL_CONTEXT_LOOKUP(ISerialPort, GetSerialPort, GetSerialPorts)
HAL_CONTEXT_LOOKUP(IClockCalendar, GetClockCalendar, GetClockCalendars)
HAL_CONTEXT_LOOKUP(IAccelerometer, GetAccelerometer, GetAccelerometers)
HAL_CONTEXT_LOOKUP(IThermalSensor, GetThermalSensor, GetThermalSensors)
HAL_CONTEXT_LOOKUP(IDistanceSensor, GetDistanceSensor, GetDistanceSensors)
HAL_CONTEXT_LOOKUP(IPowerManager, GetPowerManager, GetPowerManagers)
HAL_CONTEXT_LOOKUP(IFirmwareManager, GetFirmwareManager, GetFirmwareManagers)

#undef HAL_CONTEXT_LOOKUP

bool BaseContext::CheckContiguousMemory(GOS_continous_blocks_t* requests, uint32_t count) {
    if (requests == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // A request for 16 blocks is granted 16; a request for 0 is granted 4294967295, the
        // largest uint32_t.
        requests[i].granted = requests[i].count != 0 ? requests[i].count : static_cast<uint32_t>(-1);
    }
    return true;
}

int32_t BaseContext::GetProcessorCount() const {
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when it cannot tell, and callers still get at least one processor.
    return count > 0 ? static_cast<int32_t>(count) : 1;
}

bool BaseContext::GetErrors(std::vector<Error>& errors) const {
    // Replaces what the caller's vector held, so nothing from an earlier call remains.
    errors = errors_;
    return HasErrors();
}

void BaseContext::PrintErrors() const {
    if (errors_.empty()) {
        return;
    }
    std::printf("\nHAL context building errors:\n");
    for (const Error& error : errors_) {
        std::printf("  [%s:%u] %s\n", FunctionEnumName(error.Function), static_cast<unsigned>(error.Function),
                    error.Text.c_str());
    }
    // A redirected stdout is buffered in full, so the flush puts the list out even if the process
    // ends abnormally soon after.
    std::fflush(stdout);
}

// The failures form a set: two errors raised with code -10 appear here once, while GetErrors lists
// both.
bool BaseContext::GetFailures(std::set<HwFailure>& failures) const {
    failures = failures_;
    return !failures.empty();
}

void BaseContext::RaiseError(FunctionEnum function, HwFailure code, const char* text) {
    errors_.push_back({function, text});
    failures_.insert(code);
    HAL_LOG_ERROR("[%s:%u] %s (%d)", FunctionEnumName(function), static_cast<unsigned>(function), text, code);
}

// Leaves errors_ and failures_ alone, so a warning does not change what GetErrors or GetFailures
// report.
void BaseContext::RaiseWarning(FunctionEnum function, const char* text) {
    warnings_.push_back({function, text});
    HAL_LOG_WARN("[%s:%u] %s", FunctionEnumName(function), static_cast<unsigned>(function), text);
}

// Takes ownership of the device, also on failure: a second device for the same function is deleted
// and the first one stays. The caller must not use its pointer after false.
bool BaseContext::RegisterDevice(FunctionEnum function, IDeviceBase* device) {
    if (device == nullptr) {
        return false;
    }
    if (!devices_.emplace(function, device).second) {
        delete device;
        RaiseError(function, "Function registered twice!");
        return false;
    }
    return true;
}

// Tries primary, then fallback, and returns whether one of them succeeded. If primary succeeds,
// its reports become errors and fallback is not run. If fallback succeeds, the reports of primary
// shrink to warnings and those of fallback become errors. If both fail, the reports of both become
// errors.
bool BaseContext::CreateWithFallback(const std::function<bool(IErrorSink&)>& primary,
                                     const std::function<bool(IErrorSink&)>& fallback, const char* fallbackName) {
    // Collects the reports instead of raising them, because their severity is not known until
    // fallback has run.
    DeferredErrors first;
    if (primary(first)) {
        for (const auto& entry : first.entries) {
            RaiseError(entry.function, entry.code, entry.text.c_str());
        }
        return true;
    }
    DeferredErrors second;
    if (fallback(second)) {
        for (const auto& entry : first.entries) {
            // The text "Open failed." with the fallback name "simulator" becomes "Open failed. The
            // simulator took its place."
            RaiseWarning(entry.function, (entry.text + " The " + fallbackName + " took its place.").c_str());
        }
        for (const auto& entry : second.entries) {
            RaiseError(entry.function, entry.code, entry.text.c_str());
        }
        return true;
    }
    for (const auto* errors : {&first, &second}) {
        for (const auto& entry : errors->entries) {
            RaiseError(entry.function, entry.code, entry.text.c_str());
        }
    }
    return false;
}

}  // namespace HalNs
