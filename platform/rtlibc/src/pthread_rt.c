/*
 * Kind 4 mutexes are standard recursive mutexes with priority inheritance whose
 * lock first tries up to the spin limit times: the thread that holds one may
 * take it again, and releases it after as many unlocks as it took locks. The spin limit travels from the
 * attribute object (kept in a small per-thread table keyed by its address,
 * since the attribute object has no room for it) into a process-wide table
 * keyed by the mutex's address: the C library's own mutex fields stay its own.
 */
#define RTLIBC_NO_REDIRECT
#include "pthread_rt.h"

#include <errno.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#if defined(__SANITIZE_THREAD__)
/* The thread sanitizer does not see pthread_mutex_clocklock; tell it about the lock. */
#include <sanitizer/tsan_interface.h>
#define ANNOTATE_TIMED_LOCK_PRE(m) __tsan_mutex_pre_lock((m), __tsan_mutex_try_lock)
#define ANNOTATE_TIMED_LOCK_POST(m, rc) \
    __tsan_mutex_post_lock((m), __tsan_mutex_try_lock | ((rc) != 0 ? __tsan_mutex_try_lock_failed : 0), 0)
#else
#define ANNOTATE_TIMED_LOCK_PRE(m) ((void)0)
#define ANNOTATE_TIMED_LOCK_POST(m, rc) ((void)0)
#endif

#define ATTR_SLOTS 8

typedef struct {
    const pthread_mutexattr_t *attr;
    int rtKind;
    int maxSpins;
} AttrExtension;

static _Thread_local AttrExtension attrExtensions[ATTR_SLOTS];

static AttrExtension *findExtension(const pthread_mutexattr_t *attr)
{
    for (int i = 0; i < ATTR_SLOTS; ++i) {
        if (attrExtensions[i].attr == attr) {
            return &attrExtensions[i];
        }
    }
    return NULL;
}

static AttrExtension *claimExtension(const pthread_mutexattr_t *attr)
{
    AttrExtension *ext = findExtension(attr);
    if (ext == NULL) {
        ext = findExtension(NULL);
        if (ext != NULL) {
            ext->attr = attr;
            ext->rtKind = 0;
            ext->maxSpins = 0;
        }
    }
    return ext;
}

static void dropExtension(const pthread_mutexattr_t *attr)
{
    AttrExtension *ext = findExtension(attr);
    if (ext != NULL) {
        memset(ext, 0, sizeof(*ext));
    }
}

int rtlibc_mutexattr_init(pthread_mutexattr_t *attr)
{
    if (attr == NULL) {
        return EINVAL;
    }
    dropExtension(attr);
    return pthread_mutexattr_init(attr);
}

int rtlibc_mutexattr_destroy(pthread_mutexattr_t *attr)
{
    if (attr == NULL) {
        return EINVAL;
    }
    dropExtension(attr);
    return pthread_mutexattr_destroy(attr);
}

int rtlibc_mutexattr_settype(pthread_mutexattr_t *attr, int kind)
{
    if (attr == NULL) {
        return EINVAL;
    }
    if (kind != PTHREAD_MUTEX_RT_NP) {
        int rc = pthread_mutexattr_settype(attr, kind);
        AttrExtension *ext = findExtension(attr);
        if (rc == 0 && ext != NULL) {
            ext->rtKind = 0;
        }
        return rc;
    }
    AttrExtension *ext = claimExtension(attr);
    if (ext == NULL) {
        return EAGAIN;
    }
    int rc = pthread_mutexattr_settype(attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) {
        rc = pthread_mutexattr_setprotocol(attr, PTHREAD_PRIO_INHERIT);
    }
    if (rc == 0) {
        ext->rtKind = 1;
    }
    return rc;
}

int rtlibc_mutexattr_gettype(const pthread_mutexattr_t *attr, int *kind)
{
    if (attr == NULL || kind == NULL) {
        return EINVAL;
    }
    const AttrExtension *ext = findExtension(attr);
    if (ext != NULL && ext->rtKind) {
        *kind = PTHREAD_MUTEX_RT_NP;
        return 0;
    }
    return pthread_mutexattr_gettype(attr, kind);
}

int pthread_mutexattr_setmaxspins_np(pthread_mutexattr_t *attr, int maxSpins)
{
    if (attr == NULL || maxSpins < 0) {
        return EINVAL;
    }
    AttrExtension *ext = claimExtension(attr);
    if (ext == NULL) {
        return EAGAIN;
    }
    ext->maxSpins = maxSpins;
    return 0;
}

int pthread_mutexattr_getmaxspins_np(const pthread_mutexattr_t *attr, int *maxSpins)
{
    if (attr == NULL || maxSpins == NULL) {
        return EINVAL;
    }
    const AttrExtension *ext = findExtension(attr);
    *maxSpins = ext != NULL ? ext->maxSpins : 0;
    return 0;
}

/*
 * Kind 4 mutexes by address. Each bucket is a chain of entries that only grows:
 * a dropped entry stays in its chain with a null key and is reused by a later
 * mutex of the same bucket. Entries thus never move or go away, so a lock looks
 * its mutex up without taking any lock; adding and dropping take tableLock.
 */
#define MUTEX_BUCKETS 256

typedef struct MutexEntry {
    _Atomic(const pthread_mutex_t *) mutex;
    atomic_int maxSpins;
    _Atomic(struct MutexEntry *) next;
} MutexEntry;

static _Atomic(MutexEntry *) mutexBuckets[MUTEX_BUCKETS];
static pthread_mutex_t tableLock = PTHREAD_MUTEX_INITIALIZER;

/* Entries come from a static reserve first, so that locking a mutex on a new
 * address does not allocate (the platform's own locks never do); the heap
 * serves only beyond it. Taken under tableLock. */
#define MUTEX_RESERVE 4096
static MutexEntry mutexReserve[MUTEX_RESERVE];
static size_t mutexReserveUsed;

static _Atomic(MutexEntry *) *bucketOf(const pthread_mutex_t *mutex)
{
    uintptr_t key = (uintptr_t)mutex;
    key ^= key >> 17;
    key *= (uintptr_t)0x9E3779B97F4A7C15ull;
    return &mutexBuckets[(key >> 24) % MUTEX_BUCKETS];
}

static MutexEntry *findMutex(const pthread_mutex_t *mutex)
{
    for (MutexEntry *e = atomic_load_explicit(bucketOf(mutex), memory_order_acquire); e != NULL;
         e = atomic_load_explicit(&e->next, memory_order_acquire)) {
        if (atomic_load_explicit(&e->mutex, memory_order_acquire) == mutex) {
            return e;
        }
    }
    return NULL;
}

/* Records a kind 4 mutex with its spin limit; 0 or ENOMEM. */
static int addMutex(const pthread_mutex_t *mutex, int maxSpins)
{
    int rc = 0;
    pthread_mutex_lock(&tableLock);
    MutexEntry *entry = findMutex(mutex);
    if (entry == NULL) {
        _Atomic(MutexEntry *) *bucket = bucketOf(mutex);
        for (MutexEntry *e = atomic_load_explicit(bucket, memory_order_relaxed); e != NULL;
             e = atomic_load_explicit(&e->next, memory_order_relaxed)) {
            if (atomic_load_explicit(&e->mutex, memory_order_relaxed) == NULL) {
                entry = e;
                break;
            }
        }
        if (entry == NULL) {
            entry = mutexReserveUsed < MUTEX_RESERVE ? &mutexReserve[mutexReserveUsed++]
                                                     : calloc(1, sizeof(*entry));
            if (entry != NULL) {
                atomic_store_explicit(&entry->next, atomic_load_explicit(bucket, memory_order_relaxed),
                                      memory_order_relaxed);
                atomic_store_explicit(bucket, entry, memory_order_release);
            }
        }
    }
    if (entry != NULL) {
        atomic_store_explicit(&entry->maxSpins, maxSpins, memory_order_relaxed);
        atomic_store_explicit(&entry->mutex, mutex, memory_order_release);
    } else {
        rc = ENOMEM;
    }
    pthread_mutex_unlock(&tableLock);
    return rc;
}

static void dropMutex(const pthread_mutex_t *mutex)
{
    pthread_mutex_lock(&tableLock);
    MutexEntry *entry = findMutex(mutex);
    if (entry != NULL) {
        atomic_store_explicit(&entry->mutex, NULL, memory_order_relaxed);
    }
    pthread_mutex_unlock(&tableLock);
}

int rtlibc_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr)
{
    if (mutex == NULL) {
        return EINVAL;
    }
    int rc = pthread_mutex_init(mutex, attr);
    if (rc != 0) {
        return rc;
    }
    const AttrExtension *ext = attr != NULL ? findExtension(attr) : NULL;
    if (ext == NULL || !ext->rtKind) {
        /* The memory may have held a kind 4 mutex that was never destroyed. */
        dropMutex(mutex);
        return 0;
    }
    rc = addMutex(mutex, ext->maxSpins);
    if (rc != 0) {
        pthread_mutex_destroy(mutex);
    }
    return rc;
}

int rtlibc_mutex_destroy(pthread_mutex_t *mutex)
{
    if (mutex == NULL) {
        return EINVAL;
    }
    int rc = pthread_mutex_destroy(mutex);
    if (rc == 0) {
        dropMutex(mutex);
    }
    return rc;
}

int pthread_mutex_getmaxspins_np(const pthread_mutex_t *mutex, int *maxSpins)
{
    if (mutex == NULL || maxSpins == NULL) {
        return EINVAL;
    }
    const MutexEntry *entry = findMutex(mutex);
    if (entry == NULL) {
        return EINVAL;
    }
    *maxSpins = atomic_load_explicit(&entry->maxSpins, memory_order_relaxed);
    return 0;
}

static inline void cpuRelax(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield" ::: "memory");
#endif
}

/* Spin phase of a kind 4 mutex: 0 when taken, EBUSY when the spins ran out,
 * another error as the try-lock reported it. */
static int spinPhase(pthread_mutex_t *mutex)
{
    const MutexEntry *entry = findMutex(mutex);
    if (entry == NULL) {
        return EBUSY;
    }
    int spins = atomic_load_explicit(&entry->maxSpins, memory_order_relaxed);
    for (int i = 0; i < spins; ++i) {
        int rc = pthread_mutex_trylock(mutex);
        if (rc != EBUSY) {
            return rc;
        }
        cpuRelax();
    }
    return EBUSY;
}

int rtlibc_mutex_lock(pthread_mutex_t *mutex)
{
    if (mutex == NULL) {
        return EINVAL;
    }
    int rc = spinPhase(mutex);
    return rc == EBUSY ? pthread_mutex_lock(mutex) : rc;
}

int rtlibc_mutex_timedlock(pthread_mutex_t *mutex, const struct timespec *abstime)
{
    if (mutex == NULL) {
        return EINVAL;
    }
    int rc = spinPhase(mutex);
    return rc == EBUSY ? pthread_mutex_timedlock(mutex, abstime) : rc;
}

int rtlibc_mutex_clocklock(pthread_mutex_t *mutex, clockid_t clock, const struct timespec *abstime)
{
    if (mutex == NULL) {
        return EINVAL;
    }
    int rc = spinPhase(mutex);
    if (rc != EBUSY) {
        return rc;
    }
    ANNOTATE_TIMED_LOCK_PRE(mutex);
    rc = pthread_mutex_clocklock(mutex, clock, abstime);
    ANNOTATE_TIMED_LOCK_POST(mutex, rc);
    return rc;
}

int sem_post_np(sem_t *sem, int count)
{
    if (sem == NULL || count < 0) {
        errno = EINVAL;
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (sem_post(sem) != 0) {
            return -1;
        }
    }
    return 0;
}
