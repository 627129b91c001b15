#ifndef PLATFORM_CPUTIMER_H
#define PLATFORM_CPUTIMER_H

/*
 * The processor's free-running timer as the spin-limit calibration uses it.
 * On AArch64 it is the generic timer (virtual count, frequency register).
 * A PC has none: there the counter is CLOCK_MONOTONIC_RAW in ticks of 125 ns,
 * the same 8 MHz rate as the target's timer, so the calibration's loop sizes
 * come out alike.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The counter, read after an instruction barrier. */
uint64_t CPUTIMER_Read(void);

/* Ticks per second; 0 when unknown. */
uint64_t CPUTIMER_Frequency(void);

/*
 * The CPU frequency in kHz for a machine without cpufreq files: on a PC the
 * first "cpu MHz" line of the given cpuinfo file (normally "/proc/cpuinfo").
 * 0 on success; -1 when there is none, and always on AArch64, whose kernel
 * has cpufreq.
 */
int CPUTIMER_FallbackCpuFrequencyKHz(const char *cpuInfoPath, uint64_t *kHz);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_CPUTIMER_H */
