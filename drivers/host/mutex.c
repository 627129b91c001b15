// SPDX-License-Identifier: GPL-2.0
/* Host stand-in: mutexes and delays. */
#include <ctype.h>
#include <stdarg.h>
#include <stdlib.h>

#include "shim_internal.h"


// Wraps pthread mutexes with a visible held flag, and replaces delays by returning at once.
void mutex_init(struct mutex *m)
{
	pthread_mutex_init(&m->lock, NULL);
	m->held = 0;
}

void mutex_destroy(struct mutex *m) { pthread_mutex_destroy(&m->lock); }

void mutex_lock(struct mutex *m)
{
	pthread_mutex_lock(&m->lock);
	WRITE_ONCE(m->held, 1);
}

void mutex_unlock(struct mutex *m)
{
	// Cleared while still locked; after the unlock it could wipe out the next owner's 1.
	WRITE_ONCE(m->held, 0);
	pthread_mutex_unlock(&m->lock);
}

void usleep_range(unsigned long min, unsigned long max)
{
	(void)max;
	// Only the lower bound is traced.
	shim_trace("sleep %lu", min);
}

void msleep(unsigned int ms) { (void)ms; }
