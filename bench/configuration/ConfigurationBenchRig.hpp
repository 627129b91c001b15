// The configuration benchmarks' camera: the configuration tests' session rig
// in a benchmark process, with the operating-system layer set up so that the
// store's threads run at the process's nice value (as the raw peers do) and
// the fine and system timers running as in the program.
#pragma once

#include "ConfigurationTestSupport.hpp"
#include "GosDesktop.h"
#include "ProcessNiceLevel.hpp"
#include "ZIDUD.Timer.hpp"

namespace configbench {

// Sets up rig (whose options the caller has set); false when any part fails.
inline bool SetUp(configtest::SessionRig& rig) {
    if (!storagebench::AtTheProcessNiceLevel() || GOSDESKTOP_InitFineTimer() != GOS_OK ||
        (!VivedOzuzoveDezezazudNs::GetSystemTimer() && VivedOzuzoveDezezazudNs::InitializeSystemTimer() != 0)) {
        return false;
    }
    return rig.SetUp();
}

}  // namespace configbench
