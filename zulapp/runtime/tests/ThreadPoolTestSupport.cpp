#include "ThreadPoolTestSupport.h"

#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "Gos.h"
#include "TimerBio.h"

namespace runtimetest {

bool EnsureRuntime() {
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
        if (TIMERBIO_GetBaseTimeNs() == 0) {
            // One microsecond back, so that no stamp taken from now on reads 0.
            TIMERBIO_SetBaseTimeNs(TIMERBIO_GetRealTimeNs() - 1000);
        }
        return true;
    }();
    return ready;
}

int NormalPriority() {
    return static_cast<int>(GOS_task_get_priority_class() | GOS_task_get_max_priority());
}

bool WaitUntil(bool (*condition)(void*), void* argument) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(kGenerousUs);
    while (!condition(argument)) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

SharedPtr<ThreadPool> MakeStartedPool(uint64_t workers, const char* name) {
    SharedPtr<ThreadPool> pool =
        MakeShared<ThreadPool>(workers, NormalPriority(), VivedOzuzoveDezezazudNs::String(name), UINT64_MAX);
    if (pool && !pool->Start()) {
        return SharedPtr<ThreadPool>();
    }
    return pool;
}

}  // namespace runtimetest
