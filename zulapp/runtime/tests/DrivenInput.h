// An input whose edges a test or benchmark thread raises itself, as the
// hardware layer's listener would, without a simulated line in between.
#pragma once

#include <atomic>

#include "HalInput.hpp"

namespace runtimetest {

// Holds one edge handler and its argument in atomics, so one thread can register while another
// pulses. Pulse calls the handler directly on the calling thread and returns after both edges.
// Configurations are accepted if not null but not stored, so GetConfiguration keeps returning the
// initial one.
class DrivenInput final : public HalNs::IInput {
public:
    explicit DrivenInput(HalNs::FunctionEnum function = HalNs::INPUT_1) { info.Function = function; }
    const HalNs::Input::HardwareInfo* GetHardwareInfo() const override { return &info; }
    bool CheckConfiguration(const HalNs::Input::Configuration* c) override { return c != nullptr; }
    bool Configure(const HalNs::Input::Configuration* c) override { return c != nullptr; }
    const HalNs::Input::Configuration& GetConfiguration() const override { return configuration; }
    const HalNs::Input::Configuration& GetDefaultConfiguration() const override { return configuration; }
    int32_t GetFallthroughConfiguration(const HalNs::Input::Configuration& requested,
                                        const HalNs::Input::FallthroughConstraint&,
                                        HalNs::Input::Configuration& out) override {
        // Any request is granted unchanged, whatever the constraint.
        out = requested;
        return 1;
    }
    bool GetValue() override { return false; }
    bool RegisterEdgeHandler(uint32_t, HalNs::Input::EdgeHandler h, void* argument) override {
        // The argument is stored first, so a Pulse that already sees the new handler also finds
        // its argument.
        handlerArgument.store(argument);
        handler.store(h);
        return true;
    }
    void UnregisterEdgeHandler() override { handler.store(nullptr); }
    // One trigger: the active edge, then the inactive one.
    void Pulse() {
        // Loaded once, so both edges go to the same handler even if it is unregistered between
        // them.
        HalNs::Input::EdgeHandler h = handler.load();
        if (h != nullptr) {
            h(HalNs::Input::EdgeActive, handlerArgument.load());
            h(HalNs::Input::EdgeInactive, handlerArgument.load());
        }
    }

private:
    HalNs::Input::HardwareInfo info;
    HalNs::Input::Configuration configuration;
    std::atomic<HalNs::Input::EdgeHandler> handler{nullptr};
    std::atomic<void*> handlerArgument{nullptr};
};

}  // namespace runtimetest
