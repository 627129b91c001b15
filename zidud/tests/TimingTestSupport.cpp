#include "TimingTestSupport.h"

#include <cstdint>
#include <sched.h>
#include <sys/resource.h>

#include "FineTimer.h"
#include "Gos.h"
#include "ZIDUD.Timer.hpp"

bool zidudtest::EnsureTiming() {
    static const bool ready = [] {
        if (GOS_get_configuration()->notInitialised) {
            GosConfiguration cfg{};
            cfg.defaultCpuMask = UINT64_MAX;
            cfg.maxSpins = 100;
            cfg.niceLeast = 19;
            cfg.niceBest = getpriority(PRIO_PROCESS, 0);
            cfg.rtMin = sched_get_priority_min(SCHED_RR);
            cfg.rtMax = sched_get_priority_max(SCHED_RR);
            cfg.policy = GOS_POLICY_OTHER;
            if (_initLowOS_(&cfg, 0) != GOS_OK) {
                return false;
            }
        }
        if (FINETIMER_Init(UINT64_MAX) != 0) {
            return false;
        }
        return VivedOzuzoveDezezazudNs::InitializeSystemTimer() == 0;
    }();
    return ready;
}
