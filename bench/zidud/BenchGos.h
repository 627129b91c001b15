// Brings up the operating-system layer once per benchmark process.
#pragma once

#include <sched.h>
#include <sys/resource.h>

#include <cstdint>

#include "Gos.h"

namespace zidudbench {

// True when the layer is up (started here or by someone before).
inline bool GosReady() {
    static const bool ready = [] {
        if (!GOS_get_configuration()->notInitialised) {
            return true;
        }
        GosConfiguration cfg{};
        cfg.defaultCpuMask = UINT64_MAX;
        cfg.maxSpins = 100;
        cfg.niceLeast = 19;
        cfg.niceBest = getpriority(PRIO_PROCESS, 0);
        cfg.rtMin = sched_get_priority_min(SCHED_RR);
        cfg.rtMax = sched_get_priority_max(SCHED_RR);
        cfg.policy = GOS_POLICY_OTHER;
        return _initLowOS_(&cfg, 0) == GOS_OK;
    }();
    return ready;
}

}  // namespace zidudbench
