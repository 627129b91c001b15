// The program built with the simulated camera.
#include "SimulatedCamera.hpp"

#include "SimDrivers.hpp"

bool InstallSimulatedCamera() {
    ZulSim::InstallBackend();
    return true;
}
