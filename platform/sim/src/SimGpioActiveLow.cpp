// The "active_low" attribute of an exported GPIO line: the kernel keeps the
// line's level and shows it inverted in "value" from then on, without
// signalling an edge.
#include <cerrno>
#include <string>

#include "SimDrivers.hpp"

namespace ZulSim {

namespace sim_gpio_active_low {
namespace {

class GpioActiveLow : public FileBackedDriver {
public:
    const char* Name() const override { return "gpio"; }

    ssize_t Write(OpenFile& file, const void* data, size_t size) override {
        std::string text(static_cast<const char*>(data), size);
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        // For "/sys/class/gpio/gpio5/active_low" the folder is "/sys/class/gpio/gpio5" and the
        // line "gpio5".
        const std::string folder = file.path.substr(0, file.path.rfind('/'));
        const std::string line = folder.substr(folder.rfind('/') + 1);
        if (text != "0" && text != "1") {
            LogRequest(Name(), line + " active_low " + text + " -> EINVAL");
            return -EINVAL;
        }
        std::string old;
        // Must come before the write below, which replaces the old setting.
        ReadRootFile(file.path, old);
        std::string value;
        if (!WriteRootFile(file.path, text + "\n") || !ReadRootFile(folder + "/value", value)) {
            return -EIO;
        }
        // The shown level flips only when the setting really changes, so writing "1" twice inverts
        // it once. Going from "0" to "1" with value "0" shows 1. If the old setting or the value
        // is empty, the level stays as it is.
        if (!old.empty() && old[0] != text[0] && !value.empty() &&
            !ShowGpioLevelInFile(Root() + folder + "/value", value[0] == '0' ? 1 : 0)) {
            return -EIO;
        }
        LogRequest(Name(), line + " active_low " + text);
        return static_cast<ssize_t>(size);
    }
};

}  // namespace
}  // namespace sim_gpio_active_low

void RegisterGpioActiveLow(int gpio) {
    // One object serves all lines; it keeps no state and takes the line from the opened path.
    static const std::shared_ptr<sim_gpio_active_low::GpioActiveLow> driver =
        std::make_shared<sim_gpio_active_low::GpioActiveLow>();
    RegisterDriver("/sys/class/gpio/gpio" + std::to_string(gpio) + "/active_low", driver);
}

}  // namespace ZulSim
