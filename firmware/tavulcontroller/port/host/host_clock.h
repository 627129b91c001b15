/* Waiting on simulated time inside the host port (see host_clock.c). */
#ifndef TAVUL_HOST_CLOCK_H
#define TAVUL_HOST_CLOCK_H

#include <stdint.h>

/* A new participant of the shared clock, counted as running; -1 when the clock is not shared. */
int port_host_clock_add(void);
/* The calling thread acts as participant id from now on. */
void port_host_clock_adopt(int id);
void port_host_clock_leave(int id);
/* Waits until simulated time reaches deadline_ns (UINT64_MAX: no deadline) or the thread is woken. */
void port_host_clock_wait(uint64_t deadline_ns);
/* Wakes participant id; a participant that runs returns from its next wait at once. */
void port_host_clock_wake(int id);

#endif
