#include "ThreadPoolTestSupport.h"


#include <chrono>
#include <thread>

#include "Gos.h"
#include "GosDesktop.h"
#include "TimerBio.h"

namespace runtimetest {

bool EnsureRuntime() {
    static const bool ready = [] {
        if (GOSDESKTOP_InitOs(0) != GOS_OK) {
            return false;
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
