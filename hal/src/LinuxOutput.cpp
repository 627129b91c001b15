// A digital output: its GPIO line, the max14821 driver stage and the
// digital-I/O manager's output mode.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "HalDeviceAccess.hpp"
#include "HalLinuxDigitalIO.hpp"

namespace HalNs::LINUX {

LinuxOutput::LinuxOutput(Output::HardwareInfo* hardwareInfo) : ConfigurableDevice(hardwareInfo) {
    if (hardwareInfo == nullptr) {
        RaiseConditionViolation("hardwareInfo_ != nullptr", __FILE__, __LINE__);
    }
}

LinuxOutput::~LinuxOutput() {
    if (valueFd_ >= 0) {
        DeviceAccess::Close(valueFd_);
    }
    if (gpio_ != -1) {
        unexportGpio(nameFunction_, gpio_);
    }
}

bool LinuxOutput::Build(GpioNameFunction nameFunction, int32_t gpio, const std::string& max14821Folder,
                        int32_t max14821Channel, std::unique_ptr<IModeSetter>&& modeSetter) {
    nameFunction_ = nameFunction;
    gpio_ = gpio;
    max14821Folder_ = max14821Folder;
    max14821Channel_ = max14821Channel;
    modeSetter_ = std::move(modeSetter);
    if (exportGpio(nameFunction_, gpio_) != 0) {
        HAL_LOG_ERROR("Build failed while export output GPIO");
        return false;
    }
    setGpioDirection(nameFunction_, gpio_, "out");
    char name[32];
    if (valueFd_ < 0 && nameFunction_(gpio_, name, sizeof name) >= 0) {
        valueFd_ = DeviceAccess::Open(std::string("/sys/class/gpio/") + name + "/value", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (valueFd_ < 0) {
        HAL_LOG_ERROR("Build failed while open output GPIO");
        return false;
    }
    if (!Build()) {
        return false;
    }
    SetValue(0);
    return true;
}

bool LinuxOutput::CheckConfiguration(const Output::Configuration* configuration) {
    if (hardwareInfo_ == nullptr || configuration == nullptr || configuration->Polarity > 1) {
        return false;
    }
    const uint32_t setup = configuration->ElectricalSetup;
    const uint32_t mode = configuration->Mode;
    return (setup == 1 || setup == 2 || setup == 4) && (setup & hardwareInfo_->Setups) != 0 &&
           (mode == 1 || mode == 2 || mode == 4) && (mode & hardwareInfo_->Modes) != 0 &&
           hardwareInfo_->PulseDelay.Contains(configuration->PulseDelay) &&
           hardwareInfo_->PulseWidth.Contains(configuration->PulseWidth);
}

// A configuration whose steps did not all succeed is not current: the next
// Configure writes it again, also when it is the same.
bool LinuxOutput::applyConfiguration(const Configuration* configuration, bool force) {
    const auto* wanted = dynamic_cast<const Output::Configuration*>(configuration);
    if (wanted == nullptr) {
        return false;
    }
    if (!force && configurationValid_ && wanted->Equals(currentConfiguration_)) {
        return true;
    }
    configurationValid_ = false;
    bool result = true;
    if (max14821Channel_ != -1) {
        result = configureMax14821Output(wanted->ElectricalSetup, wanted->Polarity);
    }
    if (modeSetter_) {
        result = modeSetter_->SetOutputMode(wanted->Mode) && result;
    }
    if (result) {
        currentConfiguration_ = *wanted;
        configurationValid_ = true;
    }
    return result;
}

bool LinuxOutput::configureMax14821Output(uint32_t electricalSetup, uint32_t polarity) {
    const char* file = max14821Channel_ == 0 ? "cq" : max14821Channel_ == 1 ? "dio" : nullptr;
    if (file == nullptr) {
        HAL_LOG_ERROR("Unrecognized Max id: %d !", static_cast<int>(max14821Channel_));
        return false;
    }
    std::string path = max14821Folder_;
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    path += file;
    // The stage is switched off first, then set up.
    int fd = DeviceAccess::Open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        HAL_LOG_ERROR("Error opening file when configuring output mode");
        return false;
    }
    bool written = DeviceAccess::Write(fd, "0\n", 2) == 2;
    DeviceAccess::Close(fd);
    fd = DeviceAccess::Open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        HAL_LOG_ERROR("Error opening file when configuring output mode");
        return false;
    }
    const char* number = nullptr;
    bool activeLow = false;
    switch (electricalSetup) {
        case IOElectricalSetup_1:
            activeLow = polarity != 1;
            number = "40\n";
            break;
        case IOElectricalSetup_2:
            activeLow = polarity == 1;
            number = "8\n";
            break;
        case IOElectricalSetup_4:
            activeLow = polarity != 1;
            number = "24\n";
            break;
        default:
            HAL_LOG_ERROR("Unknown eletrical setup");
            DeviceAccess::Close(fd);
            return false;
    }
    setGpioActiveLow(nameFunction_, gpio_, activeLow);
    // The line takes the new polarity at once.
    written = SetValue(value_) && written;
    const size_t length = std::strlen(number);
    written = DeviceAccess::Write(fd, number, length) == static_cast<ssize_t>(length) && written;
    DeviceAccess::Close(fd);
    if (!written) {
        HAL_LOG_ERROR("Error writing output configuration (%s)", path.c_str());
    }
    return written;
}

bool LinuxOutput::SetValue(int32_t value) {
    value_ = static_cast<uint8_t>(value);
    const char text = static_cast<char>('0' + value_);
    // From the start of the file each time: sysfs takes it so, and a plain
    // file then holds the level alone.
    if (valueFd_ < 0 || DeviceAccess::Seek(valueFd_, 0, SEEK_SET) < 0 || DeviceAccess::Write(valueFd_, &text, 1) != 1) {
        HAL_LOG_ERROR("Failed writing output GPIO (%s)", std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace HalNs::LINUX
