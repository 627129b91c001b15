// The start-up of the camera's helper programs (demos and job tools): the
// program's options and folders, the operating-system layer and its timers,
// the device information and the hardware context, as the application brings
// them up, without the Supervisor's run.
#pragma once

#include "StartupParameters.hpp"

namespace ORK710_NS {

// The operating-system layer over the real-time settings: default CPUs,
// nice and real-time ranges, spin limit and policy; with strictRealTime 0
// every page of the process is locked. False when it was up already or
// does not come up (the layer logs its own line).
bool InitializeGos(const RealTimeSettings& settings);

// False, with the reason logged under the tool's name, when a layer does not
// come up; exitStatus is then the status to end with (0 after --version).
bool StartToolLayers(const char* tool, int argc, char** argv, StartupParameters& parameters, int& exitStatus);

}  // namespace ORK710_NS
