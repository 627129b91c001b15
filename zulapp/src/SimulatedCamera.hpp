// The simulated camera of a program built with one (ZUL_SIMULATED_CAMERA).
#pragma once

// Installs it as the hardware layer's device-access backend; false in a
// program built without it.
bool InstallSimulatedCamera();
