// Entry of the main application.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "ApplicationEntry.hpp"
#include "ApplicationInit.hpp"
#include "Gos.h"
#include "MvLibrary.h"
#include "SimulatedCamera.hpp"

int main(int argc, char** argv) {
    // Every thread of the program inherits this floating-point mode.
    MvSetFloatMode();
    // A simulation root runs the program on the simulated camera, before any
    // device is reached.
    const char* simulationRoot = std::getenv("ZUL_SIMROOT");
    if (simulationRoot != nullptr && *simulationRoot != '\0' && !InstallSimulatedCamera()) {
        std::fprintf(stderr, "zulapp: ZUL_SIMROOT is set, but this program was built without the simulated camera\n");
        return 1;
    }
    StartupParameters parameters;
    int exitStatus = 1;
    if (!PrepareStartup(argc, argv, parameters, SystemFiles{}, exitStatus)) {
        return exitStatus;
    }
    const int32_t result = ApplicationInit(parameters);
    // Lets the last log lines and device writes settle before the flush.
    (void)GOS_task_sleep_ns(500000000ull);
    ::sync();
    return result;
}
