// The digital I/O factory of the Supervisor: the device maps and their start
// and stop in the run order.
#include "DigitalIo.hpp"

#include <atomic>
#include <vector>

#include "Input.hpp"
#include "LogPrint.h"
#include "Output.hpp"
#include "Supervisor.hpp"

namespace ORK710_NS {

namespace digital_io {
namespace {

using VivedOzuzoveDezezazudNs::MakeShared;

constexpr const char* SupervisorModule = "Supervisor";

// One component per HAL device, keyed by the device's function number; a
// later device under a number already present replaces the earlier one. A
// component whose construction failed leaves an empty entry.
template <class Component, class HalDevice>
void FillMap(Supervisor::FunctionMap<Component>& map, const std::vector<HalDevice*>& devices) {
    for (HalDevice* device : devices) {
        if (device == nullptr) {
            continue;
        }
        const HalNs::HardwareInfo* info = device->GetHardwareInfo();
        if (info == nullptr) {
            LogPrint("Supervisor: device without hardware information skipped");
            continue;
        }
        map.insert_or_assign(static_cast<int32_t>(info->Function), MakeShared<Component>(*device));
    }
}

// The components of one map started or stopped in ascending number.
template <class Map>
void StartMap(Map& map, const char* name) {
    LogPrint("%s: Starting", name);
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (!it->second->Start()) {
            RaiseConditionViolation("it->second->Start()", SupervisorModule, __LINE__);
        }
    }
    LogPrint("%s: Started", name);
}

template <class Map>
void StopMap(Map& map, const char* name) {
    LogPrint("%s: Stopping", name);
    for (auto it = map.begin(); it != map.end(); ++it) {
        (void)it->second->Stop();
    }
    LogPrint("%s: Stopped", name);
}

// The start/stop view over the Supervisor's four maps: it holds the same
// components, which the constructor alone fills.
class DigitalIo final : public IActiveComponent {
public:
    DigitalIo(const Supervisor::FunctionMap<Input>& inputs_, const Supervisor::FunctionMap<Output>& outputs_,
              const Supervisor::FunctionMap<Led>& leds_, const Supervisor::FunctionMap<Beeper>& beepers_)
        : inputs(inputs_), outputs(outputs_), leds(leds_), beepers(beepers_) {}

    bool IsStarted() override { return started.load(std::memory_order_acquire); }

    bool Start() override {
        StartMap(inputs, "Inputs");
        StartMap(outputs, "Outputs");
        StartMap(leds, "Leds");
        StartMap(beepers, "Beepers");
        started.store(true, std::memory_order_release);
        return true;
    }

    bool Stop() override {
        StopMap(beepers, "Beepers");
        StopMap(leds, "Leds");
        StopMap(outputs, "Outputs");
        StopMap(inputs, "Inputs");
        started.store(false, std::memory_order_release);
        return true;
    }

private:
    const Supervisor::FunctionMap<Input> inputs;
    const Supervisor::FunctionMap<Output> outputs;
    const Supervisor::FunctionMap<Led> leds;
    const Supervisor::FunctionMap<Beeper> beepers;
    std::atomic<bool> started{false};
};

void MakeDigitalIo(HalNs::IContext& context, Supervisor::FunctionMap<Input>& inputs,
                   Supervisor::FunctionMap<Output>& outputs, Supervisor::FunctionMap<Led>& leds,
                   Supervisor::FunctionMap<Beeper>& beepers, SharedPtr<IActiveComponent>& component) {
    FillMap(inputs, context.GetInputs());
    FillMap(outputs, context.GetOutputs());
    FillMap(leds, context.GetLeds());
    FillMap(beepers, context.GetBeepers());
    component = MakeShared<DigitalIo>(inputs, outputs, leds, beepers);
}

}  // namespace
}  // namespace digital_io

void InstallDigitalIo() { Supervisor::SetDigitalIoFactory(digital_io::MakeDigitalIo); }

}  // namespace ORK710_NS
