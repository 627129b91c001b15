#include "TimerBio.h"
#include "LogPrint.h"

#include <stdatomic.h>
#include <time.h>

static _Atomic uint64_t baseTimeNs;

/* Nanoseconds of a clock; a failed reading ends in the contract check. */
static uint64_t clockNs(clockid_t clock, const char *contract)
{
    struct timespec t;
    if (clock_gettime(clock, &t) != 0) {
        RaiseConditionViolation(contract, __FILE__, __LINE__);
    }
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static uint64_t realTimeNs(void)
{
    return clockNs(CLOCK_REALTIME, "clock_gettime(CLOCK_REALTIME, &t) == 0");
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

static uint64_t monotonicNs(void)
{
    return clockNs(CLOCK_MONOTONIC, "clock_gettime(CLOCK_MONOTONIC, &t) == 0");
}

uint64_t TIMERBIO_GetMonotonicUs(void)
{
    return monotonicNs() / 1000u;
}

int64_t TIMERBIO_GetMonotonicMinusBoardUs(void)
{
    /* The wall clock read between two monotonic readings; a pair that a preemption
     * pulled apart is read again (the closest of a few tries is used). */
    enum { Tries = 4, CloseNs = 5000 };
    uint64_t base = atomic_load_explicit(&baseTimeNs, memory_order_relaxed);
    int64_t offsetNs = 0;
    uint64_t closest = UINT64_MAX;
    for (int i = 0; i < Tries && closest > CloseNs; ++i) {
        uint64_t before = monotonicNs();
        uint64_t board = base == 0 ? 0 : realTimeNs() - base;
        uint64_t after = monotonicNs();
        if (after - before < closest) {
            closest = after - before;
            offsetNs = (int64_t)(before + (after - before) / 2) - (int64_t)board;
        }
    }
    /* Rounded down, also below 0. */
    return offsetNs >= 0 ? offsetNs / 1000 : -((-offsetNs + 999) / 1000);
}
