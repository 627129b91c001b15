#ifndef GOS_TIMERBIO_H
#define GOS_TIMERBIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* CLOCK_REALTIME in nanoseconds. */
uint64_t TIMERBIO_GetRealTimeNs(void);

/* Microseconds of CLOCK_REALTIME since the base time; 0 while no base time is set.
 * Follows the wall clock (a step of the wall clock steps it): for log stamps only,
 * never for deadlines. */
uint64_t TIMERBIO_GetTimeUs(void);

/* Sets the base time (nanoseconds of CLOCK_REALTIME, normally TIMERBIO_GetRealTimeNs()).
 * Set once at start-up before other threads read it; 0 clears it. */
void TIMERBIO_SetBaseTimeNs(uint64_t baseNs);

/* Base time in nanoseconds, 0 when not set. */
uint64_t TIMERBIO_GetBaseTimeNs(void);

/* Microseconds of CLOCK_MONOTONIC: never steps and ignores the base time. For
 * deadlines and distances; board time (TIMERBIO_GetTimeUs) for time stamps. */
uint64_t TIMERBIO_GetMonotonicUs(void);

/* Monotonic time minus board time in microseconds, from readings of the two clocks
 * taken close together (within a few microseconds of each other): the same value
 * until the board clock steps or the base time is set. */
int64_t TIMERBIO_GetMonotonicMinusBoardUs(void);

#ifdef __cplusplus
}
#endif

#endif /* GOS_TIMERBIO_H */
