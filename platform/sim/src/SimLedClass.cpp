// LED-class brightness files: the brightness is a number up to the LED's
// max_brightness (larger values are cut to it, as the kernel does).
#include <cerrno>
#include <cstdlib>
#include <string>

#include "SimDrivers.hpp"

namespace ZulSim {

namespace sim_led_class {
namespace {

// "/sys/class/leds/<name>/brightness" gives name.
std::string ledName(const std::string& path) {
    const size_t end = path.rfind('/');
    // Searching from end - 1 skips the last slash itself and finds the one before the name.
    const size_t start = path.rfind('/', end - 1);
    return path.substr(start + 1, end - start - 1);
}

class LedClass : public FileBackedDriver {
public:
    const char* Name() const override { return "led"; }

    ssize_t Write(OpenFile& file, const void* data, size_t size) override {
        const std::string text(static_cast<const char*>(data), size);
        const std::string name = ledName(file.path);
        char* end = nullptr;
        const unsigned long value = std::strtoul(text.c_str(), &end, 10);
        // The number may be followed by a newline or nothing. A leading minus needs its own check,
        // because strtoul accepts it and wraps "-1" to the largest value, which would then be cut
        // to full brightness.
        if (end == text.c_str() || (*end != '\0' && *end != '\n') || text[0] == '-') {
            LogRequest(Name(), name + " " + text + " -> EINVAL");
            return -EINVAL;
        }
        std::string maximum;
        // Applies when the LED has no readable max_brightness file.
        unsigned long limit = 255;
        if (ReadRootFile(file.path.substr(0, file.path.rfind('/')) + "/max_brightness", maximum)) {
            limit = std::strtoul(maximum.c_str(), nullptr, 10);
        }
        // With a maximum of 100, writing 250 stores and logs 100, yet the caller still gets its
        // full size back as success.
        const std::string shown = std::to_string(value < limit ? value : limit);
        if (!WriteRootFile(file.path, shown + "\n")) {
            return -EIO;
        }
        LogRequest(Name(), name + " " + shown);
        return static_cast<ssize_t>(size);
    }
};

}  // namespace
}  // namespace sim_led_class

void RegisterLedClass() {
    // One object can serve all LEDs, since the name and limit are worked out from the path on each
    // write.
    auto driver = std::make_shared<sim_led_class::LedClass>();
    for (const std::string& path : RootGlob("/sys/class/leds/*/brightness")) {
        RegisterDriver(path, driver);
    }
}

}  // namespace ZulSim
