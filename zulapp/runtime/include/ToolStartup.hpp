// The start-up of the camera's helper programs (demos and job tools): the
// program's options and folders, the operating-system layer and its timers,
// the device information and the hardware context, as the application brings
// them up, without the Supervisor's run.
#pragma once

#include "StartupParameters.hpp"

namespace ORK710_NS {

// False, with the reason logged under the tool's name, when a layer does not
// come up; exitStatus is then the status to end with (0 after --version).
bool StartToolLayers(const char* tool, int argc, char** argv, StartupParameters& parameters, int& exitStatus);

}  // namespace ORK710_NS
