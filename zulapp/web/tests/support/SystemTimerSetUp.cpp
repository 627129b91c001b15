/*
 * Starts the fine timer before the system timer, and neither when a system timer already exists.
 */
#include "SystemTimerSetUp.hpp"

#include "GosDesktop.h"
#include "ZIDUD.Timer.hpp"

namespace webtest {

bool EnsureSystemTimer() {
    return VivedOzuzoveDezezazudNs::GetSystemTimer() ||
           (GOSDESKTOP_InitFineTimer() == GOS_OK && VivedOzuzoveDezezazudNs::InitializeSystemTimer() == 0);
}

}  // namespace webtest
