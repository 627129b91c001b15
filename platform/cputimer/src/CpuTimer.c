/*
 * Supplies a tick counter and its rate in two builds chosen at compile time. Outside AArch64 both
 * are derived from the same divisor, so elapsed ticks over the rate give seconds; changing one
 * alone would break that. Only that build looks up a CPU frequency in a file.
 */
#define _GNU_SOURCE
#include "CpuTimer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#if defined(__aarch64__)

uint64_t CPUTIMER_Read(void) {
    uint64_t count;
    /* Without the isb the processor could read the counter ahead of earlier instructions. */
    __asm__ __volatile__("isb\n\tmrs %0, cntvct_el0" : "=r"(count)::"memory");
    return count;
}

uint64_t CPUTIMER_Frequency(void) {
    uint64_t frequency;
    __asm__ __volatile__("mrs %0, cntfrq_el0" : "=r"(frequency));
    return frequency;
}

int CPUTIMER_FallbackCpuFrequencyKHz(const char *cpuInfoPath, uint64_t *kHz) {
    (void)cpuInfoPath;
    (void)kHz;
    return -1;
}

#else

#define NANOSECONDS_PER_TICK 125u

uint64_t CPUTIMER_Read(void) {
    struct timespec now;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return ((uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec) / NANOSECONDS_PER_TICK;
}

uint64_t CPUTIMER_Frequency(void) { return 1000000000u / NANOSECONDS_PER_TICK; }

int CPUTIMER_FallbackCpuFrequencyKHz(const char *cpuInfoPath, uint64_t *kHz) {
    if (cpuInfoPath == NULL || kHz == NULL) {
        return -1;
    }
    FILE *file = fopen(cpuInfoPath, "re");
    if (file == NULL) {
        return -1;
    }
    char *line = NULL;
    size_t size = 0;
    int result = -1;
    while (getline(&line, &size, file) >= 0) {
        if (strncmp(line, "cpu MHz", 7) != 0) {
            continue;
        }
        const char *colon = strchr(line, ':');
        char *end = NULL;
        const double mhz = colon != NULL ? strtod(colon + 1, &end) : 0.0;
        /* Comparing end with the start of the text tells "unknown" from a number. The added 0.5
           rounds to the nearest kHz: 1999.9996 gives 2000000. */
        if (colon != NULL && end != colon + 1 && mhz >= 1.0 && mhz < 1.0e7) {
            *kHz = (uint64_t)(mhz * 1000.0 + 0.5);
            result = 0;
        }
        /* Only the first matching line counts, even when it holds no usable number. */
        break;
    }
    free(line);
    fclose(file);
    return result;
}

#endif
