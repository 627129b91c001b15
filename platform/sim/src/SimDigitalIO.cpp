// The digital-I/O manager "/dev/digitalIO0": input debouncing on channels 0
// and 1, the 44-byte channel configuration of output channels 0 to 2.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "SimDrivers.hpp"

namespace ZulSim {

namespace sim_digital_io {
namespace {

constexpr unsigned long InputConfigure = 0x4004640A;
constexpr unsigned long OutputConfigure = 0x402C6414;
constexpr unsigned long ReadConfiguration = 0xC02C6415;
constexpr size_t RecordSize = 44;
constexpr size_t ModeOffset = 28;

// Keeps one record per output channel: ReadConfiguration hands it out whole and OutputConfigure
// replaces it whole. Input requests store nothing, they are only checked and logged.
class DigitalIOManager : public Driver {
public:
    DigitalIOManager() {
        // Fields that the application must hand back as they were read.
        for (uint8_t channel = 0; channel < 3; ++channel) {
            for (size_t i = 0; i < RecordSize; ++i) {
                // Byte 5 of channel 2 starts as 2 * 64 + 5 = 133; the largest value, 2 * 64 + 43 =
                // 171, still fits a byte.
                records_[channel][i] = static_cast<uint8_t>(channel * 0x40 + i);
            }
            // The channel number and the mode carry meaning, so both overwrite the pattern; the
            // mode starts as 0.
            records_[channel][0] = channel;
            std::memset(records_[channel] + ModeOffset, 0, 4);
        }
    }
    const char* Name() const override { return "digitalIO"; }

    int Ioctl(OpenFile& file, unsigned long request, void* argument) override {
        // Checked ahead of the switch because its three cases read through the pointer at once.
        // Another request may come with a null argument and goes on to the base class.
        if (argument == nullptr && (request == InputConfigure || request == OutputConfigure ||
                                    request == ReadConfiguration)) {
            LogRequest(Name(), "ioctl without argument -> EFAULT");
            return -EFAULT;
        }
        // Held while LogRequest takes the lock of the driver table, so the order is this lock
        // first, then that one.
        std::lock_guard<std::mutex> guard(lock_);
        auto* bytes = static_cast<uint8_t*>(argument);
        switch (request) {
            case InputConfigure: {
                uint16_t delay = 0;
                std::memcpy(&delay, bytes + 2, 2);
                if (bytes[0] > 1) {
                    LogRequest(Name(), "input " + std::to_string(bytes[0]) + " -> EINVAL");
                    return -EINVAL;
                }
                LogRequest(Name(), "input " + std::to_string(bytes[0]) + " debounce " + std::to_string(delay));
                return 0;
            }
            case ReadConfiguration:
                if (bytes[0] > 2) {
                    LogRequest(Name(), "read " + std::to_string(bytes[0]) + " -> EINVAL");
                    return -EINVAL;
                }
                std::memcpy(bytes, records_[bytes[0]], RecordSize);
                LogRequest(Name(), "read " + std::to_string(bytes[0]));
                return 0;
            case OutputConfigure: {
                const uint8_t channel = bytes[0];
                uint32_t mode = 0;
                std::memcpy(&mode, bytes + ModeOffset, 4);
                // Both checks come before records_ is indexed, and a refused request leaves the
                // record as it was.
                if (channel > 2 || mode > 1) {
                    LogRequest(Name(), "output " + std::to_string(channel) + " -> EINVAL");
                    return -EINVAL;
                }
                // Compares bytes 1 to 27 and 32 to 43, leaving out the channel and the mode. It
                // has to run before the copy below, after which the two would always match. A
                // difference shows in the log only; the request still succeeds.
                const bool kept = std::memcmp(bytes + 1, records_[channel] + 1, ModeOffset - 1) == 0 &&
                                  std::memcmp(bytes + ModeOffset + 4, records_[channel] + ModeOffset + 4,
                                              RecordSize - ModeOffset - 4) == 0;
                std::memcpy(records_[channel], bytes, RecordSize);
                LogRequest(Name(), "output " + std::to_string(channel) + " mode " + std::to_string(mode) +
                                       (kept ? "" : " other fields changed"));
                return 0;
            }
            default:
                return Driver::Ioctl(file, request, argument);
        }
    }

private:
    std::mutex lock_;
    uint8_t records_[3][RecordSize];
};

}  // namespace
}  // namespace sim_digital_io

void RegisterDigitalIOManager() {
    RegisterDriver("/dev/digitalIO0", std::make_shared<sim_digital_io::DigitalIOManager>());
}

}  // namespace ZulSim
