// The program built without the simulated camera, as the camera runs it.
#include "SimulatedCamera.hpp"

bool InstallSimulatedCamera() { return false; }
