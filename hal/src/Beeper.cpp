// The buzzer on the first PWM controller's channel 0.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include "HalDeviceAccess.hpp"
#include "HalIMXBeeper.hpp"

namespace HalNs::IMX {

namespace beeper {
namespace {

// Writing a channel number here makes the kernel create that channel's directory, so the pwm0
// paths below exist only after the export.
constexpr const char* ExportPath = "/sys/class/pwm/pwmchip0/export";
constexpr const char* EnablePath = "/sys/class/pwm/pwmchip0/pwm0/enable";
constexpr const char* PeriodPath = "/sys/class/pwm/pwmchip0/pwm0/period";
constexpr const char* DutyPath = "/sys/class/pwm/pwmchip0/pwm0/duty_cycle";
constexpr const char* PolarityPath = "/sys/class/pwm/pwmchip0/pwm0/polarity";

// A short write counts as a failure, and a negative descriptor fails without a system call, which
// lets the destructor call this for a device that was not opened.
bool writeText(int fd, const char* text, size_t length) {
    return fd >= 0 && DeviceAccess::Write(fd, text, length) == static_cast<ssize_t>(length);
}

}  // namespace
}  // namespace beeper

// The caller gets a newly allocated object, or null when the function is not one this class
// accepts.
HalNs::Beeper::HardwareInfo* Beeper::ExtractHardwareInfo(FunctionEnum function, const PlatformData_IMX& platform) {
    (void)platform;
    if (!check(function)) {
        HAL_LOG_ERROR("[Beeper] <ExtractHardwareInfo> Invalid function id (%d)!", static_cast<int>(function));
        return nullptr;
    }
    auto* info = new HalNs::Beeper::HardwareInfo;
    info->Function = function;
    // Without volume control testConfiguration skips the volume, so the range below is not applied
    // there.
    info->HasVolumeControl = false;
    info->AllowedVolume = {0, 10, 1};
    info->HasFrequencyControl = true;
    // Frequencies are in millihertz, as the period computation in localApplyConfiguration shows:
    // 3000000 stands for 3 kHz.
    info->AllowedFrequency = {0, 3000000, 1};
    return info;
}

Beeper::Beeper(HalNs::Beeper::HardwareInfo* hardwareInfo)
    : ConcreteDevice(ClassName, hardwareInfo, HalNs::Beeper::Configuration(3, 1547987)) {
    if (hardwareInfo == nullptr) {
        RaiseConditionViolation("hardwareInfo_ != nullptr", __FILE__, __LINE__);
    }
    if (!check(hardwareInfo->Function)) {
        RaiseConditionViolation("check(hardwareInfo_->Function) == true", __FILE__, __LINE__);
    }
}

Beeper::~Beeper() {
    // A tone left running would sound on after the application.
    beeper::writeText(enableFd_, "0", 1);
    // lowDeviceOpen sets the descriptors it closes back to -1, so none of them is closed a second
    // time here.
    for (int fd : {enableFd_, periodFd_, dutyFd_, polarityFd_}) {
        if (fd >= 0) {
            DeviceAccess::Close(fd);
        }
    }
}

// Exports the channel and opens its four control files for writing. It ends with all four open and
// opened_ set, or with the ones it opened closed again.
bool Beeper::lowDeviceOpen() {
    using namespace beeper;
    if (opened_) {
        HAL_DEVICE_ERROR(className, function(), "<lowDeviceOpen> Device just opened!");
        return false;
    }
    const int exportFd = DeviceAccess::Open(ExportPath, O_WRONLY | O_CLOEXEC);
    if (exportFd < 0) {
        HAL_DEVICE_ERROR(className, function(), "<lowDeviceOpen> PwmChip export file open error!");
        return false;
    }
    // EBUSY means that the channel is exported already, for instance by an earlier run, and is as
    // good as success. Another error is only logged, as the opens below show whether the channel
    // is there.
    if (DeviceAccess::Write(exportFd, "0", 1) != 1 && errno != EBUSY) {
        HAL_DEVICE_ERROR(className, function(), "<lowDeviceOpen> PwmChip export failed!");
    }
    DeviceAccess::Close(exportFd);
    struct File {
        const char* path;
        int* fd;
        const char* error;
    } files[] = {
        {EnablePath, &enableFd_, "<lowDeviceOpen> PwmChip enable file open error!"},
        {PeriodPath, &periodFd_, "<lowDeviceOpen> PwmChip period file open error!"},
        {DutyPath, &dutyFd_, "<lowDeviceOpen> PwmChip duty cycle file open error!"},
        {PolarityPath, &polarityFd_, "<lowDeviceOpen> PwmChip polarity file open error!"},
    };
    for (File& file : files) {
        *file.fd = DeviceAccess::Open(file.path, O_WRONLY | O_CLOEXEC);
        if (*file.fd < 0) {
            HAL_DEVICE_ERROR(className, function(), "%s", file.error);
            // Walks the whole table, not just the part before the failure, so members not reached
            // yet must still be negative or a foreign descriptor would be closed.
            for (File& opened : files) {
                if (*opened.fd >= 0) {
                    DeviceAccess::Close(*opened.fd);
                    *opened.fd = -1;
                }
            }
            return false;
        }
    }
    // Set only with all four files open; localApplyConfiguration refuses to work before that.
    opened_ = true;
    return true;
}

bool Beeper::Build() {
    if (built) {
        HAL_DEVICE_ERROR(className, function(), "<Build> Device just built.");
        return true;
    }
    if (!lowDeviceOpen()) {
        HAL_DEVICE_ERROR(className, function(), "<Build> lowDeviceOpen() failed!");
        return false;
    }
    built = true;
    // The polarity is set before any tone is enabled, since sysfs takes a new polarity only on a
    // disabled channel.
    if (!beeper::writeText(polarityFd_, "inversed", 8)) {
        HAL_DEVICE_ERROR(className, function(), "<Build> Setting beeper polarity error!");
        return false;
    }
    if (!CheckConfiguration(&defaultConfiguration)) {
        HAL_DEVICE_ERROR(className, function(), "<Build> Base class build failed!");
        built = false;
        return false;
    }
    return true;
}

bool Beeper::testConfiguration(const HalNs::Beeper::Configuration& configuration) const {
    const HalNs::Beeper::HardwareInfo* info = hardwareInfo_;
    if (info == nullptr) {
        return false;
    }
    if (info->HasVolumeControl && !info->AllowedVolume.Contains(configuration.Volume)) {
        return false;
    }
    if (info->HasFrequencyControl && !info->AllowedFrequency.Contains(configuration.Frequency)) {
        return false;
    }
    // Zero is refused even where the range admits it, because localApplyConfiguration divides by
    // the frequency.
    return configuration.Frequency != 0;
}

bool Beeper::writeNumber(int fd, unsigned long long value) {
    // The largest 64-bit value has 20 digits, so it fits together with the terminator.
    char text[24];
    const int length = std::snprintf(text, sizeof text, "%llu", value);
    return length > 0 && beeper::writeText(fd, text, static_cast<size_t>(length));
}

// Switches a sounding beeper off, writes the new period and duty cycle, and switches it on again.
// enabled_ is only read here, as it tells whether there is a tone to resume.
bool Beeper::localApplyConfiguration(const HalNs::Beeper::Configuration& configuration) {
    using namespace beeper;
    if (!opened_) {
        return false;
    }
    if (enabled_ && !writeText(enableFd_, "0", 1)) {
        HAL_DEVICE_ERROR(className, function(), "<lowDeviceConfigure> Disabling beeper error!");
        return false;
    }
    // The duty cycle goes down first, so that the period may shrink below it.
    if (!writeText(dutyFd_, "1", 1)) {
        HAL_DEVICE_ERROR(className, function(), "<lowDeviceConfigure> Setting beeper duty cycle error!");
        return false;
    }
    // With the frequency in millihertz, 1e12 divided by it is the period in nanoseconds. A
    // frequency of 1547987 gives about 646000.26, written as 646000; half of it, 323000, becomes
    // the duty cycle. Adding 0.5 before the cast rounds to the nearest whole number.
    const double periodNs = 1e12 / configuration.Frequency;
    if (!writeNumber(periodFd_, static_cast<unsigned long long>(periodNs + 0.5))) {
        HAL_DEVICE_ERROR(className, function(), "<lowDeviceConfigure> Setting beeper period error!");
        return false;
    }
    // Half the period gives a square wave. It can be written only once the new period stands,
    // since the kernel refuses a duty cycle longer than the period.
    if (!writeNumber(dutyFd_, static_cast<unsigned long long>(periodNs * 0.5 + 0.5))) {
        HAL_DEVICE_ERROR(className, function(), "<lowDeviceConfigure> Setting beeper duty cycle error!");
        return false;
    }
    if (enabled_ && !writeText(enableFd_, "1", 1)) {
        HAL_DEVICE_ERROR(className, function(), "<lowDeviceConfigure> Enabling beeper enable error!");
        return false;
    }
    return true;
}

void Beeper::Enable(bool on) {
    if (!built) {
        HAL_DEVICE_ERROR(className, function(), "<Enable> Device not built!");
    }
    if (!beeper::writeText(enableFd_, on ? "1" : "0", 1)) {
        HAL_DEVICE_ERROR(className, function(), "<Enable> writeToFile() error!");
        return;
    }
    // Changes only after a successful write, so a later configuration resumes the state the
    // channel was really given.
    enabled_ = on;
}

}  // namespace HalNs::IMX
