#ifndef PTHREAD_RT_H
#define PTHREAD_RT_H

/*
 * Real-time extensions of the C library.
 *
 * - Mutex kind PTHREAD_MUTEX_RT_NP (4): a recursive priority-inheritance mutex
 *   (its holder may lock it again and unlocks it as often) whose lock spins
 *   (tries) up to the attribute's spin limit before it blocks. A condition
 *   wait releases only one level: never wait with it taken twice.
 * - pthread_mutexattr_setmaxspins_np: the spin limit of kind 4 mutexes made
 *   from the attribute object.
 * - pthread_mutex_getmaxspins_np: the spin limit of a kind 4 mutex (EINVAL for
 *   a mutex of another kind).
 * - sem_post_np(sem, n): posts n units.
 *
 * Files that use the extensions include this header after <pthread.h>; the
 * mutex calls below then also understand kind 4 mutexes. Kind 3
 * (PTHREAD_MUTEX_ADAPTIVE_NP) and the standard kinds behave as usual.
 */

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PTHREAD_MUTEX_RT_NP 4

int pthread_mutexattr_setmaxspins_np(pthread_mutexattr_t *attr, int maxSpins);
int pthread_mutexattr_getmaxspins_np(const pthread_mutexattr_t *attr, int *maxSpins);
int pthread_mutex_getmaxspins_np(const pthread_mutex_t *mutex, int *maxSpins);
int sem_post_np(sem_t *sem, int count);

/* One pause of a spin loop that waits for another CPU's thread (a lock's holder). */
static inline void rtlibc_cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield" ::: "memory");
#endif
}

int rtlibc_mutexattr_init(pthread_mutexattr_t *attr);
int rtlibc_mutexattr_destroy(pthread_mutexattr_t *attr);
int rtlibc_mutexattr_settype(pthread_mutexattr_t *attr, int kind);
int rtlibc_mutexattr_gettype(const pthread_mutexattr_t *attr, int *kind);
int rtlibc_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr);
int rtlibc_mutex_destroy(pthread_mutex_t *mutex);
int rtlibc_mutex_lock(pthread_mutex_t *mutex);
int rtlibc_mutex_timedlock(pthread_mutex_t *mutex, const struct timespec *abstime);
int rtlibc_mutex_clocklock(pthread_mutex_t *mutex, clockid_t clock, const struct timespec *abstime);

#ifndef RTLIBC_NO_REDIRECT
#define pthread_mutexattr_init rtlibc_mutexattr_init
#define pthread_mutexattr_destroy rtlibc_mutexattr_destroy
#define pthread_mutexattr_settype rtlibc_mutexattr_settype
#define pthread_mutexattr_gettype rtlibc_mutexattr_gettype
#define pthread_mutex_init rtlibc_mutex_init
#define pthread_mutex_destroy rtlibc_mutex_destroy
#define pthread_mutex_lock rtlibc_mutex_lock
#define pthread_mutex_timedlock rtlibc_mutex_timedlock
#define pthread_mutex_clocklock rtlibc_mutex_clocklock
#endif

#ifdef __cplusplus
}
#endif

#endif /* PTHREAD_RT_H */
