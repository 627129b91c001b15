// The context's builders of inputs, outputs, LEDs and the beeper, and the
// input listener.
#include "HalIMXBeeper.hpp"
#include "HalIMXContext.hpp"
#include "HalLinuxDigitalIO.hpp"
#include "HalLinuxLed.hpp"

namespace HalNs::IMX {

// Builds the context's digital inputs, outputs, beeper and LEDs and registers them, then starts a
// listener over the registered Linux inputs. The input, output and LED builders share one path: a
// function that is not available counts as success, then come the hardware information, Build and
// RegisterDevice. A device whose Build fails is deleted here, as it has not been registered yet.
// StartListener and SetActiveLow look up registered devices, so they must run after the builders.
bool IMXContext::createInput(FunctionEnum function, int32_t gpio, int32_t debouncingChannel) {
    if (!IsFunctionAvailable(function)) {
        return true;
    }
    if (!LINUX::LinuxInput::check(function)) {
        RaiseError(function, "Extracting hardware info failed!");
        return false;
    }
    const bool hardware = debouncingChannel >= 0;
    auto* input = new LINUX::LinuxInput(new Input::HardwareInfo(function, false, 4, hardware ? 124 : 112));
    // Stays null for a negative channel, and Build then gets no debouncing setter. Channel 0 is a
    // real channel.
    std::unique_ptr<LINUX::LinuxInput::IDebouncingSetter> setter;
    if (hardware) {
        setter = std::make_unique<DigitalIOManagerDebouncingSetter>(static_cast<uint32_t>(debouncingChannel));
    }
    if (!input->Build(&GpioSysfsName, gpio, std::move(setter))) {
        RaiseError(function, "Building failed!");
        delete input;
        return false;
    }
    return RegisterDevice(function, input);
}

// Works like createInput, with a mode setter as the optional part: a modeChannel of 0 or more puts
// 3 instead of 1 in the hardware information and gives Build a setter.
bool IMXContext::createOutput(FunctionEnum function, int32_t gpio, const std::string& max14821Folder,
                              int32_t max14821Channel, int32_t modeChannel) {
    if (!IsFunctionAvailable(function)) {
        return true;
    }
    if (!LINUX::LinuxOutput::check(function)) {
        RaiseError(function, "Extracting hardware info failed!");
        return false;
    }
    const bool modes = modeChannel >= 0;
    auto* output = new LINUX::LinuxOutput(
        new Output::HardwareInfo(function, true, 7, modes ? 3 : 1, {0, 1000, 1}, {0, 1000, 1}));
    std::unique_ptr<LINUX::LinuxOutput::IModeSetter> setter;
    if (modes) {
        setter = std::make_unique<DigitalIOManagerModeSetter>(static_cast<uint32_t>(modeChannel));
    }
    if (!output->Build(&GpioSysfsName, gpio, max14821Folder, max14821Channel, std::move(setter))) {
        RaiseError(function, "Building failed!");
        delete output;
        return false;
    }
    return RegisterDevice(function, output);
}

bool IMXContext::createBeeper() { return createDevice<Beeper>(*this, BEEPER_INTERNAL); }

bool IMXContext::createLinuxLed(FunctionEnum function, bool inverted, const std::string& first,
                                const std::string& second) {
    if (!IsFunctionAvailable(function)) {
        return true;
    }
    std::vector<std::string> files;
    // An empty name is left out, so one file or two can drive the LED; two empty names are an
    // error.
    for (const std::string* file : {&first, &second}) {
        if (!file->empty()) {
            files.push_back(*file);
        }
    }
    if (files.empty()) {
        RaiseError(function, "No valid file name!");
        return false;
    }
    LINUX::LinuxLed::HardwareInfo* info = LINUX::LinuxLed::ExtractHardwareInfo(function, files, inverted);
    if (info == nullptr) {
        RaiseError(function, "Extracting hardware info failed!");
        return false;
    }
    auto* led = new LINUX::LinuxLed(info);
    if (!led->Build()) {
        RaiseError(function, "Building failed!");
        delete led;
        return false;
    }
    return RegisterDevice(function, led);
}

bool IMXContext::StartListener() {
    // The list is taken at this moment: an input registered later is not in what Start receives.
    std::vector<LINUX::LinuxInput*> inputs;
    for (IInput* input : GetInputs()) {
        if (auto* linuxInput = dynamic_cast<LINUX::LinuxInput*>(input)) {
            inputs.push_back(linuxInput);
        } else {
            HAL_LOG_WARN("input not handled by Linux Input, do nothing!");
        }
    }
    auto listener = std::make_unique<LINUX::InputListener>();
    // If a listener is already held, Start is not called and the held one stays in place. On
    // either failure the new listener is destroyed with its unique_ptr.
    if (listener_ || !listener->Start(inputs, GetPlatformData().IrqCpuMask)) {
        RaiseError(INPUT_1, "StartListener() error in digital inputs!");
        return false;
    }
    listener_ = std::move(listener);
    return true;
}

bool IMXContext::SetActiveLow(bool activeLow) {
    // The cast gives null both for a missing button and for one that is not a LinuxInput; both
    // count as success.
    auto* button = dynamic_cast<LINUX::LinuxInput*>(GetInput(INPUT_BUTTON_1));
    if (button == nullptr) {
        return true;
    }
    if (!button->SetActiveLow(activeLow)) {
        RaiseError(INPUT_BUTTON_1, "SetActiveLow() error!");
        return false;
    }
    return true;
}

}  // namespace HalNs::IMX
