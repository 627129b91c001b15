// The storage benchmarks set the stores beside LMDB called from the
// benchmark's thread at the process's nice value. The stores' threads (the
// write thread that begins and commits every write transaction) take theirs
// from the Gos layer's mapping, which the tests' set-up spreads from -20 to
// that value (the write thread would run ahead of LMDB's caller). Here every
// level maps to the process's nice value, so both sides run alike.
#pragma once

#include <sys/resource.h>

#include "GosDesktop.h"

namespace storagebench {

// Whether every Gos level runs at the process's nice value; false when the
// layer was set up otherwise before.
inline bool AtTheProcessNiceLevel() {
    static const bool flat = [] {
        const int nice = getpriority(PRIO_PROCESS, 0);
        if (GOS_get_configuration()->notInitialised) {
            GosConfiguration configuration = GOSDESKTOP_Configuration(0);
            configuration.niceBest = nice;
            configuration.niceLeast = nice;
            (void)_initLowOS_(&configuration, 0);
        }
        const GosConfiguration* configured = GOS_get_configuration();
        return !configured->notInitialised && configured->niceBest == nice && configured->niceLeast == nice;
    }();
    return flat;
}

}  // namespace storagebench
