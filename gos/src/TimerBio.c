#include "TimerBio.h"
#include "LogPrint.h"

#include <stdatomic.h>
#include <time.h>

static _Atomic uint64_t baseTimeNs;

static uint64_t realTimeNs(void)
{
    struct timespec t;
    if (clock_gettime(CLOCK_REALTIME, &t) != 0) {
        RaiseConditionViolation("clock_gettime(CLOCK_REALTIME, &t) == 0", __FILE__, __LINE__);
    }
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

uint64_t TIMERBIO_GetRealTimeNs(void)
{
    return realTimeNs();
}

uint64_t TIMERBIO_GetTimeUs(void)
{
    uint64_t base = atomic_load_explicit(&baseTimeNs, memory_order_relaxed);
    if (base == 0) {
        return 0;
    }
    return (realTimeNs() - base) / 1000u;
}

void TIMERBIO_SetBaseTimeNs(uint64_t baseNs)
{
    atomic_store_explicit(&baseTimeNs, baseNs, memory_order_relaxed);
}

uint64_t TIMERBIO_GetBaseTimeNs(void)
{
    return atomic_load_explicit(&baseTimeNs, memory_order_relaxed);
}

uint64_t TIMERBIO_GetMonotonicUs(void)
{
    struct timespec t;
    if (clock_gettime(CLOCK_MONOTONIC, &t) != 0) {
        RaiseConditionViolation("clock_gettime(CLOCK_MONOTONIC, &t) == 0", __FILE__, __LINE__);
    }
    return (uint64_t)t.tv_sec * 1000000u + (uint64_t)t.tv_nsec / 1000u;
}
