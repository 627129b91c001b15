/*
 * Kind 4 mutexes are standard mutexes with priority inheritance whose lock
 * first tries up to the spin limit times. The spin limit travels from the
 * attribute object (kept in a small per-thread table keyed by its address,
 * since the attribute object has no room for it) into the mutex's own spin
 * field, which the C library leaves unused for priority-inheritance mutexes.
 */
#define RTLIBC_NO_REDIRECT
#include "pthread_rt.h"

#include <errno.h>
#include <limits.h>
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

#define RT_MARK 0x5254 /* marks a kind 4 mutex in the mutex's second spare field */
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
    int rc = pthread_mutexattr_settype(attr, PTHREAD_MUTEX_NORMAL);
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

int rtlibc_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr)
{
    if (mutex == NULL) {
        return EINVAL;
    }
    int rc = pthread_mutex_init(mutex, attr);
    if (rc != 0 || attr == NULL) {
        return rc;
    }
    const AttrExtension *ext = findExtension(attr);
    if (ext != NULL && ext->rtKind) {
        mutex->__data.__spins = (short)(ext->maxSpins > SHRT_MAX ? SHRT_MAX : ext->maxSpins);
        mutex->__data.__elision = RT_MARK;
    }
    return 0;
}

int rtlibc_mutex_destroy(pthread_mutex_t *mutex)
{
    if (mutex == NULL) {
        return EINVAL;
    }
    short spins = mutex->__data.__spins;
    short mark = mutex->__data.__elision;
    mutex->__data.__spins = 0;
    mutex->__data.__elision = 0;
    int rc = pthread_mutex_destroy(mutex);
    if (rc != 0) {
        mutex->__data.__spins = spins;
        mutex->__data.__elision = mark;
    }
    return rc;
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
    if (mutex->__data.__elision != RT_MARK) {
        return EBUSY;
    }
    int spins = mutex->__data.__spins;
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
