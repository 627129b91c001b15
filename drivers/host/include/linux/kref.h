/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: reference counts. */
#ifndef HOST_LINUX_KREF_H
#define HOST_LINUX_KREF_H

#include <linux/atomic.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Counts an object's users and calls release when the last one lets go. */
struct kref {
	atomic_t refcount;
};

static inline void kref_init(struct kref *k) { atomic_set(&k->refcount, 1); }
static inline void kref_get(struct kref *k) { atomic_inc(&k->refcount); }
/* Returns 1 only after release has run, so the caller must not touch the object then. */
static inline int kref_put(struct kref *k, void (*release)(struct kref *k))
{
	if (!atomic_dec_and_test(&k->refcount))
		return 0;
	release(k);
	return 1;
}

#ifdef __cplusplus
}
#endif

#endif /* HOST_LINUX_KREF_H */
