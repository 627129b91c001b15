// LEDs: the pulse on the fine timer, and LEDs on LED-class brightness files.
#include <fcntl.h>

#include <cstdio>

#include "HalDeviceAccess.hpp"
#include "HalLinuxLed.hpp"
#include "ZIDUD.hpp"

namespace HalNs {

using VivedOzuzoveDezezazudNs::GosMutexLock;

BaseLed::BaseLed(Led::HardwareInfo* hardwareInfo) : ConfigurableDevice(hardwareInfo) {
    timerCreated_ = FINETIMER_Create(&timer_, &BaseLed::pulseEnded, this) == FINETIMER_OK;
}

BaseLed::~BaseLed() { deletePulseTimer(); }

void BaseLed::deletePulseTimer() {
    if (timerCreated_) {
        FINETIMER_Delete(&timer_);
        timerCreated_ = false;
    }
}

void BaseLed::pulseEnded(void* led) { static_cast<BaseLed*>(led)->SetValue(false); }

bool BaseLed::Pulse(int32_t milliseconds) {
    if (!timerCreated_ || milliseconds <= 0 || static_cast<uint64_t>(milliseconds) * 1000 > UINT32_MAX) {
        return false;
    }
    FINETIMER_Stop(&timer_);
    SetValue(true);
    if (FINETIMER_Start(&timer_, static_cast<uint32_t>(milliseconds) * 1000) != FINETIMER_OK) {
        SetValue(false);
        return false;
    }
    return true;
}

bool BaseLed::TestConfiguration(const Led::HardwareInfo* hardwareInfo, const Led::Configuration* configuration) {
    if (hardwareInfo == nullptr || configuration == nullptr) {
        return false;
    }
    const uint32_t color = configuration->Color;
    const uint32_t mode = configuration->Mode;
    const bool oneColor = color != 0 && color <= 32 && (color & (color - 1)) == 0;
    const bool oneMode = mode != 0 && mode <= 8 && (mode & (mode - 1)) == 0;
    return oneColor && (color & hardwareInfo->Colors) != 0 && oneMode && (mode & hardwareInfo->Modes) != 0;
}

namespace LINUX {

namespace linux_led {
namespace {

uint32_t lowestBit(uint32_t mask) { return mask == 0 ? 1 : mask & (~mask + 1); }

std::string brightnessText(uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(value));
    return text;
}

}  // namespace
}  // namespace linux_led

bool LinuxLed::check(FunctionEnum function) {
    const bool ok = (function >= LED_HMI_STATUS && function <= LED_HMI_READY) || function == LED_GREEN_SPOT ||
                    (function >= LED_POINTER && function <= LED_BLUE_FB_360);
    if (!ok) {
        HAL_DEVICE_ERROR(ClassName, function, "<check> function id wrong!");
    }
    return ok;
}

LinuxLed::HardwareInfo* LinuxLed::ExtractHardwareInfo(FunctionEnum function, const std::vector<std::string>& files,
                                                      bool inverted) {
    if (!check(function)) {
        HAL_LOG_ERROR("[LinuxLed] <ExtractHardwareInfo> Invalid function id (%d)!", static_cast<int>(function));
        return nullptr;
    }
    auto* info = new HardwareInfo;
    info->Function = function;
    info->Colors = 1;
    info->Modes = function == LED_HMI_COM ? 13 : 1;
    info->DeviceNames = files;
    info->Inverted = inverted;
    return info;
}

LinuxLed::LinuxLed(HardwareInfo* hardwareInfo)
    : BaseLed(hardwareInfo),
      currentConfiguration_(linux_led::lowestBit(hardwareInfo != nullptr ? hardwareInfo->Colors : 0),
                            linux_led::lowestBit(hardwareInfo != nullptr ? hardwareInfo->Modes : 0)),
      defaultConfiguration_(currentConfiguration_),
      inverted_(hardwareInfo != nullptr && hardwareInfo->Inverted) {
    if (hardwareInfo == nullptr) {
        RaiseConditionViolation("hardwareInfo_ != nullptr", __FILE__, __LINE__);
    }
    if (!check(hardwareInfo->Function)) {
        RaiseConditionViolation("check(hardwareInfo_->Function) == true", __FILE__, __LINE__);
    }
    if (GOS_mutex_create(&lock_, "LinuxLed") != GOS_OK) {
        RaiseConditionViolation("GOS_mutex_create(&lock_) == GOS_OK", __FILE__, __LINE__);
    }
    deviceNames_ = hardwareInfo->DeviceNames;
    onText_ = linux_led::brightnessText(hardwareInfo->OnBrightness);
    offText_ = linux_led::brightnessText(hardwareInfo->OffBrightness);
}

LinuxLed::~LinuxLed() {
    // No pulse may switch the LED on after it went dark.
    deletePulseTimer();
    {
        GosMutexLock guard(lock_);
        bool whole = true;
        writeAll(false, whole);
    }
    for (int fd : descriptors_) {
        DeviceAccess::Close(fd);
    }
    GOS_mutex_destroy(&lock_);
}

void LinuxLed::writeAll(bool on, bool& whole) {
    const std::string& text = on != inverted_ ? onText_ : offText_;
    for (int fd : descriptors_) {
        whole = DeviceAccess::Write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && whole;
    }
}

bool LinuxLed::Build() {
    if (built_) {
        return true;
    }
    const int function = static_cast<int>(hardwareInfo_->Function);
    if (!descriptors_.empty()) {
        HAL_DEVICE_ERROR(ClassName, function, "<lowDeviceOpen> Device just opened! [DeviceNames number=%zu]",
                         deviceNames_.size());
    } else if (deviceNames_.empty()) {
        HAL_DEVICE_ERROR(ClassName, function, "<lowDeviceOpen> Inputs wrong! [DeviceNames number=%zu]",
                         deviceNames_.size());
    } else {
        for (const std::string& name : deviceNames_) {
            const int fd = DeviceAccess::Open(name, O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                descriptors_.push_back(fd);
            }
        }
        {
            GosMutexLock guard(lock_);
            bool whole = true;
            writeAll(false, whole);
        }
        if (!descriptors_.empty()) {
            built_ = true;
            if (!CheckConfiguration(&defaultConfiguration_)) {
                HAL_DEVICE_ERROR(ClassName, function, "<Build> base class build failed!");
                built_ = false;
                return false;
            }
            return true;
        }
    }
    HAL_DEVICE_ERROR(ClassName, function, "<Build> lowDeviceOpen() failed!");
    return false;
}

bool LinuxLed::applyConfiguration(const Configuration* configuration, bool force) {
    const int function = static_cast<int>(hardwareInfo_->Function);
    if (!built_) {
        HAL_DEVICE_ERROR(ClassName, function, "<applyConfiguration> Device not built!");
        return false;
    }
    const auto* wanted = dynamic_cast<const Led::Configuration*>(configuration);
    if (!CheckConfiguration(wanted)) {
        HAL_DEVICE_ERROR(ClassName, function, "<applyConfiguration> Configuration wrong!");
        return false;
    }
    if (configurationValid_ && wanted->Equals(currentConfiguration_) && !force) {
        return true;
    }
    configurationValid_ = false;
    if (descriptors_.empty()) {
        HAL_DEVICE_ERROR(ClassName, function, "<localApplyConfiguration> lowDeviceConfigure() failed!");
        HAL_DEVICE_ERROR(ClassName, function, "<applyConfiguration> applyNewConfiguration() failed!");
        return false;
    }
    currentConfiguration_ = *wanted;
    configurationValid_ = true;
    return true;
}

void LinuxLed::SetValue(bool on) {
    GosMutexLock guard(lock_);
    bool whole = true;
    writeAll(on, whole);
    if (whole) {
        value_.store(on, std::memory_order_release);
    }
}

}  // namespace LINUX

}  // namespace HalNs
