/*
 * Host build of the motor logic: the few kernel types, atomics and log calls
 * it uses, mapped onto the C library so that tests run it in user space.
 */
#ifndef TORVANE_HOST_H
#define TORVANE_HOST_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef int32_t s32;
typedef uint64_t u64;
typedef int64_t s64;

#ifndef ENOIOCTLCMD
#define ENOIOCTLCMD 515
#endif
#define PAGE_SIZE 4096
#define S32_MAX INT32_MAX

/* Placeholders for kernel objects the descriptor holds but the logic never touches. */
struct cdev { int unused; };
struct mutex { int unused; };
struct device;
struct task_struct;
struct zentrel_device;

typedef struct { int counter; } atomic_t;

static inline int atomic_read(const atomic_t *v) { return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST); }
static inline void atomic_set(atomic_t *v, int i) { __atomic_store_n(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic_inc(atomic_t *v) { __atomic_add_fetch(&v->counter, 1, __ATOMIC_SEQ_CST); }
/* Decrements only when the result stays >= 0; returns the would-be result. */
static inline int atomic_dec_if_positive(atomic_t *v)
{
	int old = __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST);
	for (;;) {
		int dec = old - 1;
		if (dec < 0)
			return dec;
		if (__atomic_compare_exchange_n(&v->counter, &old, dec, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
			return dec;
	}
}

static inline int atomic_dec_and_test(atomic_t *v) { return __atomic_sub_fetch(&v->counter, 1, __ATOMIC_ACQ_REL) == 0; }

struct kref { atomic_t refcount; };
static inline void kref_init(struct kref *k) { atomic_set(&k->refcount, 1); }
static inline void kref_get(struct kref *k) { atomic_inc(&k->refcount); }
static inline int kref_put(struct kref *k, void (*release)(struct kref *k))
{
	if (!atomic_dec_and_test(&k->refcount))
		return 0;
	release(k);
	return 1;
}
#ifndef container_of
#define container_of(ptr, type, member) ((type *)(void *)((char *)(ptr) - offsetof(type, member)))
#endif

#define READ_ONCE(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define WRITE_ONCE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)

#define SMOTOR_LOG_ERR 3
#define SMOTOR_LOG_DBG 7

/* Log sink of the host build; the tests provide it and keep the lines. */
void smotor_host_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#define SMOTOR_LOG(level, fmt, ...) smotor_host_log(level, fmt, ##__VA_ARGS__)
#define SMOTOR_MODNAME "torvane"
#define SMOTOR_BASENAME(f) (strrchr(f, '/') ? strrchr(f, '/') + 1 : (f))

#ifdef __cplusplus
}
#endif

#endif
