/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: atomic counters. */
#ifndef HOST_LINUX_ATOMIC_H
#define HOST_LINUX_ATOMIC_H

#ifdef __cplusplus
extern "C" {
#endif

/* Wraps an int in the compiler's atomic builtins, so that threads can share a counter without a
   lock. */
typedef struct {
	int counter;
} atomic_t;

static inline int atomic_read(const atomic_t *v) { return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST); }
static inline void atomic_set(atomic_t *v, int i) { __atomic_store_n(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic_inc(atomic_t *v) { __atomic_add_fetch(&v->counter, 1, __ATOMIC_SEQ_CST); }
static inline int atomic_dec_and_test(atomic_t *v)
{
	/* Release publishes this thread's earlier writes; acquire lets the thread that reaches zero
	   see the others' writes before cleaning up. */
	return __atomic_sub_fetch(&v->counter, 1, __ATOMIC_ACQ_REL) == 0;
}
/* Decrements only when the result stays >= 0; returns the would-be result. */
static inline int atomic_dec_if_positive(atomic_t *v)
{
	int old = __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST);

	for (;;) {
		int dec = old - 1;

		if (dec < 0)
			return dec;
		/* On failure the builtin reloads old, so the next round starts from the current value. A
		   counter of 1 becomes 0 and returns 0; a counter of 0 stays and returns -1. */
		if (__atomic_compare_exchange_n(&v->counter, &old, dec, 0, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST))
			return dec;
	}
}

#ifdef __cplusplus
}
#endif

#endif /* HOST_LINUX_ATOMIC_H */
