/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: mutexes over POSIX mutexes. */
#ifndef HOST_LINUX_MUTEX_H
#define HOST_LINUX_MUTEX_H

#include <pthread.h>

#include <linux/kernel.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Pairs a POSIX mutex with a held mark that can be read without locking. */
struct mutex {
	pthread_mutex_t lock;
	int held;
};

void mutex_init(struct mutex *m);
void mutex_destroy(struct mutex *m);
void mutex_lock(struct mutex *m);
void mutex_unlock(struct mutex *m);
/* Does not tell who holds the mutex, and the answer may be outdated at once. */
static inline bool mutex_is_locked(struct mutex *m) { return READ_ONCE(m->held) != 0; }

#ifdef __cplusplus
}
#endif

#endif /* HOST_LINUX_MUTEX_H */
