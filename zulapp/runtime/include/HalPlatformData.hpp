// The records the start-up hands to the hardware context: the board
// identification and the platform data, from the command line's switches and
// the published device information.
#pragma once

#include "StartupParameters.hpp"

// The board context's record, declared by the hardware layer's board-specific
// header, which only the start-up code that fills it includes.
namespace HalNs {
struct PlatformData_IMX;
}

// Fills the platform data; for the R510Q board codes (17, 20) the model
// variant, the lens focal code and the presence flags come from the model
// name. False, with data untouched, for a board code no context serves.
bool MakePlatformData(const StartupParameters& parameters, HalNs::PlatformData_IMX& data);
