#ifndef GOS_INTERNAL_H
#define GOS_INTERNAL_H

#include "Gos.h"
#include "LogPrint.h"

#include <pthread.h>
#include <pthread_rt.h>
#include <stdio.h>
#include <stdint.h>
#include <time.h>

/* One Gos error line: "[GOS ERROR] <operation> <file>:<line> - <text>\n" (LogPrint adds
 * its own newline, so an empty line follows). */
#define GOS_LOG_ERROR(operation, text) \
    LogPrint("[GOS ERROR] %s %s:%d - " text "\n", (operation), __FILE__, __LINE__)
#define GOS_LOG_ERROR_F(operation, text, ...) \
    LogPrint("[GOS ERROR] %s %s:%d - " text "\n", (operation), __FILE__, __LINE__, __VA_ARGS__)

/* Mutex kind of the program: kind 4 (real-time), priority inheritance, configured spin limit. */
#define GOS_PROGRAM_MUTEX_KIND PTHREAD_MUTEX_RT_NP

/* Initialises a platform mutex of the program-wide kind; 0 or an error number. */
int gos_platform_mutex_init(pthread_mutex_t *mutex);

/* Absolute deadline on CLOCK_MONOTONIC after the given nanoseconds; 0 or -1 when the
 * clock cannot be read. Deadlines never follow steps of the wall clock. */
int gos_deadline_after_ns(struct timespec *deadline, uint64_t nanoseconds);

/* The CPUs the calling thread may run on (the first 64) as a mask; 0 when its
 * affinity cannot be read. */
uint64_t gos_calling_thread_cpu_mask(void);

#endif /* GOS_INTERNAL_H */
