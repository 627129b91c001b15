// The simulated focus motor behind "/dev/smotor0": the motor module's own
// logic (drivers/torvane) driving the bus stand-in's rotor and encoder model
// (drivers/zentrel_sim/sim_motor.c) with virtual time. Tests and the control
// socket command "smotor" set its faults and read its state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ZulSim {

class Driver;

std::shared_ptr<Driver> MakeFocusMotorDriver();

// State and faults of the motor registered on "/dev/smotor0"; false when
// none is registered.
struct FocusMotorState {
    int32_t steps = 0;            // the module's position
    int32_t rotor = 0;            // where the rotor stands
    uint32_t mechanicalNumber = 0;
    uint32_t encoderWorking = 0;
    uint32_t focusErrors = 0;
    uint32_t testStarts = 0;
    uint32_t hardwareMoves = 0;   // hardware moves started since the driver was made
};
bool GetFocusMotorState(FocusMotorState& state);
// Forward steps that do not turn the rotor (step loss).
bool SetFocusMotorLostSteps(int steps);
// The encoder gives no level and no transitions.
bool SetFocusMotorEncoderSilent(bool silent);
// The module's position, as if the motor had been moved behind its back.
bool SetFocusMotorSteps(int32_t steps);
// Runs the module's self-test to its end, as the start-up script does.
bool RunFocusMotorSelfTest();

}  // namespace ZulSim
