/*
 * Starts the fine timer, then the system timer, and keeps the first outcome, failure included, for
 * later calls.
 */
#include "TimingTestSupport.h"

#include "GosDesktop.h"
#include "ZIDUD.Timer.hpp"

bool zidudtest::EnsureTiming() {
    static const bool ready =
        GOSDESKTOP_InitFineTimer() == GOS_OK && VivedOzuzoveDezezazudNs::InitializeSystemTimer() == 0;
    return ready;
}
