// The trigger controller "/dev/trigger0": it is armed for a burst and fired
// by software for the capture path, and takes the illuminator's timing
// record. Every request is logged; a software trigger is handed to the
// handler the capture simulation installs (none: the trigger goes nowhere).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "CaptureDriverRequests.hpp"
#include "SimDrivers.hpp"

namespace ZulSim {

namespace sim_trigger {
namespace {

constexpr unsigned long TriggerConfigure = 0x40207401;   // 32-byte record
constexpr unsigned long TriggerReset = 0x7406;
using CaptureDriver::TriggerArmBurst;
using CaptureDriver::TriggerSoftware;
constexpr size_t ConfigureRecordSize = 32;

std::mutex handlerLock;
SoftwareTriggerHandler softwareTrigger;

class TriggerController : public Driver {
public:
    const char* Name() const override { return "trigger0"; }

    int Ioctl(OpenFile& file, unsigned long request, void* argument) override {
        (void)file;
        switch (request) {
            case TriggerConfigure:
                if (argument == nullptr) {
                    LogRequest(Name(), "configure without argument -> EFAULT");
                    return -EFAULT;
                }
                LogRequest(Name(), "configure " + HexBytes(argument, ConfigureRecordSize));
                return 0;
            case TriggerReset:
                LogRequest(Name(), "reset");
                return 0;
            case TriggerArmBurst:
                LogRequest(Name(), "arm burst");
                return 0;
            case TriggerSoftware: {
                SoftwareTriggerHandler handler;
                {
                    std::lock_guard<std::mutex> guard(handlerLock);
                    handler = softwareTrigger;
                }
                const int result = handler ? handler() : 0;
                LogRequest(Name(), result == 0 ? "software trigger"
                                               : "software trigger -> " + std::to_string(-result));
                return result;
            }
            default:
                LogRequest(Name(), "unknown request " + std::to_string(request) + " -> ENOTTY");
                return -ENOTTY;
        }
    }
};

}  // namespace
}  // namespace sim_trigger

void SetSoftwareTriggerHandler(SoftwareTriggerHandler handler) {
    std::lock_guard<std::mutex> guard(sim_trigger::handlerLock);
    sim_trigger::softwareTrigger = std::move(handler);
}

void RegisterTriggerController() {
    RegisterDriver("/dev/trigger0", std::make_shared<sim_trigger::TriggerController>());
}

}  // namespace ZulSim
