/*
 * The desktop set-up of the operating-system layer and the fine timer, shared by
 * the tests and benchmarks that run on a PC: normal scheduling class (round-robin
 * only where asked and this machine allows it), the CPUs the process may run on
 * as the default mask, spin limit 100, the normal class's nice values from -20
 * (where allowed) to the process's own.
 */
#ifndef GOS_DESKTOP_H
#define GOS_DESKTOP_H

#include "Gos.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Whether this process may schedule a thread round-robin (root or RLIMIT_RTPRIO). */
int GOSDESKTOP_RoundRobinAllowed(void);

/* The desktop configuration; round-robin as class 0 when roundRobin is set. */
GosConfiguration GOSDESKTOP_Configuration(int roundRobin);

/* Initialises the layer with the desktop configuration unless it is up already.
 * GOS_OK when the layer is up, GOS_ERROR otherwise. */
int GOSDESKTOP_InitOs(int roundRobin);

/* The layer (normal class unless initialised before) and the fine timer on every
 * CPU, each started once per process. GOS_OK or GOS_ERROR. */
int GOSDESKTOP_InitFineTimer(void);

#ifdef __cplusplus
}
#endif

#endif /* GOS_DESKTOP_H */
