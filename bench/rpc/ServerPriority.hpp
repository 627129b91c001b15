// Our servers' threads in the connection benchmarks run where the peer's
// threads run: at the process's nice level. The server gives its threads
// the middle level of the normal class; the task layer is set up (once, for
// the whole program) with its nice range centred on the process's nice, so
// that this level maps onto it where the system allows a lower nice.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

#include "Gos.h"
#include "GosDesktop.h"

namespace rpcbench {

// The desktop program's task layer, its nice range centred on the process's
// nice; a configuration made before is kept.
inline void CentreNiceRange() {
    if (!GOS_get_configuration()->notInitialised) {
        return;
    }
    GosConfiguration configuration = GOSDESKTOP_Configuration(0);
    const int nice = getpriority(PRIO_PROCESS, 0);
    if (configuration.niceBest < nice) {
        configuration.niceLeast = std::min(19, 2 * nice - configuration.niceBest);
        configuration.niceBest = 2 * nice - configuration.niceLeast;
    }
    (void)_initLowOS_(&configuration, 0);
}

// The level the configuration port's server gives its threads.
inline uint32_t MiddleLevel() {
    return GOS_task_get_priority_class() | ((GOS_task_get_min_priority() + GOS_task_get_max_priority()) / 2);
}

}  // namespace rpcbench
