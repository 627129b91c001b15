// The illuminator controller "/dev/illuminator0": it takes the 24-byte
// lighting record and a reset. Every request is logged, a record as its
// bytes in hexadecimal, so that tests compare what reached the driver.
#include <cerrno>
#include <string>

#include "SimDrivers.hpp"

namespace ZulSim {

namespace sim_illuminator {
namespace {

constexpr unsigned long IlluminatorConfigure = 0x40186801;   // 24-byte record
constexpr unsigned long IlluminatorReset = 0x6806;
constexpr size_t ConfigureRecordSize = 24;

class IlluminatorController : public Driver {
public:
    const char* Name() const override { return "illuminator0"; }

    int Ioctl(OpenFile& file, unsigned long request, void* argument) override {
        switch (request) {
            case IlluminatorConfigure:
                if (argument == nullptr) {
                    LogRequest(Name(), "configure without argument -> EFAULT");
                    return -EFAULT;
                }
                LogRequest(Name(), "configure " + HexBytes(argument, ConfigureRecordSize));
                return 0;
            case IlluminatorReset:
                LogRequest(Name(), "reset");
                return 0;
            default:
                return Driver::Ioctl(file, request, argument);
        }
    }
};

// A DAC's raw output value: a decimal number, kept in the tree's file.
class IioDac : public FileBackedDriver {
public:
    const char* Name() const override { return "dac"; }

    ssize_t Write(OpenFile& file, const void* data, size_t size) override {
        const std::string text(static_cast<const char*>(data), size);
        const size_t digits = text.find_first_not_of("0123456789");
        if (text.empty() || digits == 0 || (digits != std::string::npos && text.substr(digits) != "\n")) {
            LogRequest(Name(), file.path + " " + text + " -> EINVAL");
            return -EINVAL;
        }
        const std::string value = text.substr(0, digits);
        if (!WriteRootFile(file.path, value + "\n")) {
            return -EIO;
        }
        LogRequest(Name(), file.path + " " + value);
        return static_cast<ssize_t>(size);
    }
};

}  // namespace
}  // namespace sim_illuminator

void RegisterIlluminatorController() {
    RegisterDriver("/dev/illuminator0", std::make_shared<sim_illuminator::IlluminatorController>());
}

void RegisterIioDacs() {
    auto driver = std::make_shared<sim_illuminator::IioDac>();
    for (const std::string& path : RootGlob("/sys/bus/i2c/devices/*/iio:device*/out_voltage0_raw")) {
        RegisterDriver(path, driver);
    }
}

}  // namespace ZulSim
