// The records the start-up hands to the hardware context: the board
// identification and the platform data, from the command line's switches and
// the published device information.
#pragma once

#include "HalDeviceGel.hpp"
#include "HalIMXContext.hpp"
#include "StartupParameters.hpp"

// Fills the platform data; for the R510Q board codes (17, 20) the model
// variant, the lens focal code and the presence flags come from the model
// name. False, with data untouched, for a board code no context serves.
bool MakePlatformData(const StartupParameters& parameters, HalNs::PlatformData_IMX& data);
