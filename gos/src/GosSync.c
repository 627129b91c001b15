/* Mutexes and counting/binary semaphores. Timed waits run on CLOCK_MONOTONIC. */
#include "GosInternal.h"

#include <errno.h>
#include <stdatomic.h>
#include <string.h>

/* Wraps pthread mutexes and POSIX semaphores behind calls that turn C library error numbers into
   GOS result codes and log failures. Timed calls turn a relative timeout into one absolute
   monotonic deadline and carry it through each retry, so interruptions do not stretch the wait.
   Mutexes get their attributes from gos_platform_mutex_init, which includes priority inheritance,
   and a shared flag remembers whether the kernel can time such waits on the monotonic clock. An
   object must be created before other calls use it. */
static int validName(const char *name)
{
    return name != NULL && strnlen(name, GOS_NAME_MAX + 1) <= GOS_NAME_MAX;
}

/* ---------------------------------------------------------------- mutexes */

static int createMutex(const char *op, GosMutex *mutex, const char *name)
{
    if (mutex == NULL || !validName(name)) {
        GOS_LOG_ERROR(op, "Input params error!");
        return GOS_ERROR;
    }
    strcpy(mutex->name, name);
    if (gos_platform_mutex_init(&mutex->mutex) != 0) {
        GOS_LOG_ERROR(op, "Init error!");
        return GOS_ERROR;
    }
    return GOS_OK;
}

int GOS_mutex_create(GosMutex *mutex, const char *name)
{
    return createMutex("GOS_mutex_create", mutex, name);
}

int GOS_mutex_create_delegate(GosMutex *mutex)
{
    return createMutex("GOS_mutex_create_delegate", mutex, GOS_DELEGATE_MUTEX_NAME);
}

int GOS_mutex_destroy(GosMutex *mutex)
{
    if (mutex == NULL || pthread_mutex_destroy(&mutex->mutex) != 0) {
        GOS_LOG_ERROR("GOS_mutex_destroy", "Destroy error!");
        return GOS_ERROR;
    }
    return GOS_OK;
}

/* Blocks without a time limit. The error number is dropped here, whereas the timed and
   non-blocking variants log it. */
int GOS_mutex_lock(GosMutex *mutex)
{
    if (mutex == NULL || pthread_mutex_lock(&mutex->mutex) != 0) {
        GOS_LOG_ERROR("GOS_mutex_lock", "Lock error!");
        return GOS_ERROR;
    }
    return GOS_OK;
}

/* Set once the kernel has refused a priority-inheritance wait on the monotonic clock
 * (FUTEX_LOCK_PI2 arrived in Linux 5.14; the C library reports its absence as EINVAL).
 * Later timed locks then go straight to the wall-clock wait. */
static atomic_int s_monotonicPiWaitRefused;

/* Nanoseconds from now to the deadline, at most a day (far deadlines are saturated). */
static int64_t nanosecondsUntil(const struct timespec *deadline, const struct timespec *now)
{
    const int64_t day = 86400;
    int64_t seconds = (int64_t)deadline->tv_sec - (int64_t)now->tv_sec;
    /* The cap keeps the multiplication below from overflowing for saturated deadlines. The caller
       loops, so a longer wait simply continues after a day. */
    if (seconds > day) {
        return day * 1000000000;
    }
    /* The nanosecond difference may be negative and borrows from the seconds: deadline 10 s 100 ns
       and now 9 s 999999900 ns give 1000000000 - 999999800 = 200 ns. A deadline already past gives
       a negative result. */
    return seconds * 1000000000 + (deadline->tv_nsec - now->tv_nsec);
}

/* Locks before a CLOCK_MONOTONIC deadline with the kernel's wall-clock priority-inheritance
 * wait. Each wait is given the time still left on the monotonic clock and a wall-clock
 * timeout is checked against that clock again, so a forward step of the wall clock does not
 * end the wait early (a backward step during one wait lengthens it: the old kernel offers no
 * better priority-inheritance wait). */
static int lockUntilByWallClock(pthread_mutex_t *mutex, const struct timespec *deadline)
{
    for (;;) {
        struct timespec now;
        struct timespec wall;
        if (clock_gettime(CLOCK_MONOTONIC, &now) != 0 || clock_gettime(CLOCK_REALTIME, &wall) != 0) {
            return errno;
        }
        int64_t left = nanosecondsUntil(deadline, &now);
        /* An expired deadline still gets one attempt, so a free mutex is taken even with a timeout
           of zero. A busy one is reported as a timeout, not as an error. */
        if (left <= 0) {
            int rc = pthread_mutex_trylock(mutex);
            return rc == EBUSY ? ETIMEDOUT : rc;
        }
        /* Adds the remaining time with a carry, since tv_nsec must stay below one second. Wall
           clock 5 s 700000000 ns plus 2500000000 ns left gives ns = 1200000000, hence 8 s
           200000000 ns. */
        int64_t ns = wall.tv_nsec + left % 1000000000;
        wall.tv_sec += (time_t)(left / 1000000000 + ns / 1000000000);
        wall.tv_nsec = (long)(ns % 1000000000);
        int rc = pthread_mutex_timedlock(mutex, &wall);
        /* ETIMEDOUT only says that the wall clock reached its target; the next round asks the
           monotonic clock whether time is really up. */
        if (rc != ETIMEDOUT) {
            return rc;
        }
    }
}

/* 0, ETIMEDOUT or the error number. */
static int lockUntil(pthread_mutex_t *mutex, const struct timespec *deadline)
{
    /* Relaxed order is enough because the flag guards no other data. Threads that race here at
       worst each try the refused wait once and store the same 1. */
    if (!atomic_load_explicit(&s_monotonicPiWaitRefused, memory_order_relaxed)) {
        int rc = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, deadline);
        if (rc != EINVAL && rc != ENOSYS) {
            return rc;
        }
        atomic_store_explicit(&s_monotonicPiWaitRefused, 1, memory_order_relaxed);
    }
    /* The deadline is absolute, so the time spent on the refused attempt is not added to the wait. */
    return lockUntilByWallClock(mutex, deadline);
}

/* A timeout is an expected outcome and returns GOS_TIMEOUT without a log entry; other failures are
   logged and return GOS_ERROR. */
int GOS_mutex_lock_with_timeout_us(GosMutex *mutex, uint64_t microseconds)
{
    static const char op[] = "GOS_mutex_lock_with_timeout_us";
    if (mutex == NULL) {
        GOS_LOG_ERROR_F(op, "Lock error! (%s)", strerror(EINVAL));
        return GOS_ERROR;
    }
    struct timespec deadline;
    /* Saturates instead of wrapping: 18446744073709552 microseconds times 1000 would wrap to 384
       ns and turn an enormous timeout into almost none. */
    uint64_t ns = microseconds > UINT64_MAX / 1000u ? UINT64_MAX : microseconds * 1000u;
    if (gos_deadline_after_ns(&deadline, ns) != 0) {
        GOS_LOG_ERROR(op, "Time error!");
        return GOS_ERROR;
    }
    int rc = lockUntil(&mutex->mutex, &deadline);
    if (rc == 0) {
        return GOS_OK;
    }
    if (rc == ETIMEDOUT) {
        return GOS_TIMEOUT;
    }
    GOS_LOG_ERROR_F(op, "Lock error! (%s)", strerror(rc));
    return GOS_ERROR;
}

/* Returns GOS_ERROR both when the mutex is held and when the call fails; only the real failure is
   logged. */
int GOS_mutex_lock_unblocking_wait(GosMutex *mutex)
{
    int rc = mutex == NULL ? EINVAL : pthread_mutex_trylock(&mutex->mutex);
    if (rc == 0) {
        return GOS_OK;
    }
    if (rc != EBUSY) {
        GOS_LOG_ERROR_F("GOS_mutex_lock_unblocking_wait", "Lock error! (%s)", strerror(rc));
    }
    return GOS_ERROR;
}

int GOS_mutex_unlock(GosMutex *mutex)
{
    if (mutex == NULL || pthread_mutex_unlock(&mutex->mutex) != 0) {
        GOS_LOG_ERROR("GOS_mutex_unlock", "Lock error!");
        return GOS_ERROR;
    }
    return GOS_OK;
}

/* ---------------------------------------------------------------- semaphores */

/* Timed wait against CLOCK_MONOTONIC; an interrupted wait resumes with the same deadline.
 * 0, ETIMEDOUT, or the error number. */
static int waitUntil(sem_t *semaphore, const struct timespec *deadline)
{
    for (;;) {
        if (sem_clockwait(semaphore, CLOCK_MONOTONIC, deadline) == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return errno;
        }
        /* Clears the EINTR already dealt with, so that a later success does not leave it behind in
           errno. */
        errno = 0;
    }
}

/* Common end of the microsecond and millisecond waits. It does not check the semaphore for null,
   so callers must do that first. */
static int timedWait(const char *op, GosSemaphore *semaphore, uint64_t nanoseconds)
{
    struct timespec deadline;
    if (gos_deadline_after_ns(&deadline, nanoseconds) != 0) {
        GOS_LOG_ERROR(op, "Time error!");
        return GOS_ERROR;
    }
    int rc = waitUntil(&semaphore->semaphore, &deadline);
    if (rc == 0) {
        return GOS_OK;
    }
    if (rc == ETIMEDOUT) {
        return GOS_TIMEOUT;
    }
    GOS_LOG_ERROR(op, "Wait error");
    return GOS_ERROR;
}

int GOS_counting_sema_create(GosSemaphore *semaphore, const char *name, int initialCount)
{
    static const char op[] = "GOS_counting_sema_create";
    /* A negative count has to be refused here, because the cast to unsigned below would turn it
       into a huge one. */
    if (semaphore == NULL || !validName(name) || initialCount < 0) {
        GOS_LOG_ERROR(op, "Input params error!");
        return GOS_ERROR;
    }
    strcpy(semaphore->name, name);
    /* The 0 makes the semaphore private to the threads of this process. */
    if (sem_init(&semaphore->semaphore, 0, (unsigned)initialCount) != 0) {
        GOS_LOG_ERROR(op, "Semaphore init error");
        return GOS_ERROR;
    }
    return GOS_OK;
}

static int destroySemaphore(const char *op, GosSemaphore *semaphore)
{
    if (semaphore == NULL || sem_destroy(&semaphore->semaphore) != 0) {
        GOS_LOG_ERROR(op, "Destroy error!");
        return GOS_ERROR;
    }
    return GOS_OK;
}

int GOS_counting_sema_destroy(GosSemaphore *semaphore)
{
    return destroySemaphore("GOS_counting_sema_destroy", semaphore);
}

int GOS_counting_sema_wait(GosSemaphore *semaphore)
{
    if (semaphore == NULL) {
        GOS_LOG_ERROR_F("GOS_counting_sema_wait", "Wait error! (%s)", strerror(EINVAL));
        return GOS_ERROR;
    }
    /* A signal handler may interrupt sem_wait before the count was taken; the loop then waits
       again, so callers never see EINTR. */
    while (sem_wait(&semaphore->semaphore) != 0) {
        if (errno != EINTR) {
            GOS_LOG_ERROR_F("GOS_counting_sema_wait", "Wait error! (%s)", strerror(errno));
            return GOS_ERROR;
        }
        errno = 0;
    }
    return GOS_OK;
}

int GOS_counting_sema_wait_with_timeout_us(GosSemaphore *semaphore, uint64_t microseconds)
{
    static const char op[] = "GOS_counting_sema_wait_with_timeout_us";
    if (semaphore == NULL) {
        GOS_LOG_ERROR(op, "Wait error");
        return GOS_ERROR;
    }
    uint64_t ns = microseconds > UINT64_MAX / 1000u ? UINT64_MAX : microseconds * 1000u;
    return timedWait(op, semaphore, ns);
}

int GOS_counting_sema_unblocking_wait(GosSemaphore *semaphore)
{
    static const char op[] = "GOS_counting_sema_unblocking_wait";
    if (semaphore == NULL) {
        GOS_LOG_ERROR_F(op, "Wait error! (%s)", strerror(EINVAL));
        return GOS_ERROR;
    }
    while (sem_trywait(&semaphore->semaphore) != 0) {
        /* A count of zero is the normal "nothing available" answer: GOS_ERROR without a log entry. */
        if (errno == EAGAIN) {
            return GOS_ERROR;
        }
        if (errno != EINTR) {
            GOS_LOG_ERROR_F(op, "Wait error! (%s)", strerror(errno));
            return GOS_ERROR;
        }
    }
    return GOS_OK;
}

/* The result is a snapshot that other threads may change at once. Callers must test for a negative
   value before using it as a count. */
int GOS_counting_sema_get_value(GosSemaphore *semaphore)
{
    int value = 0;
    if (semaphore == NULL || sem_getvalue(&semaphore->semaphore, &value) != 0) {
        /* errno is not set when the pointer is null, so EINVAL is named explicitly. */
        GOS_LOG_ERROR_F("GOS_counting_sema_get_value", "Wait error! (%s)",
                        strerror(semaphore == NULL ? EINVAL : errno));
        return GOS_ERROR;
    }
    return value;
}

int GOS_counting_sema_signal(GosSemaphore *semaphore)
{
    if (semaphore == NULL || sem_post(&semaphore->semaphore) != 0) {
        GOS_LOG_ERROR("GOS_counting_sema_signal", "Signal error!");
        return GOS_ERROR;
    }
    return GOS_OK;
}

/* Raises the count by at most what fits under maximum and returns GOS_SEMA_CAPPED when it posted
   less than asked or the count already exceeds maximum. */
int GOS_counting_sema_signal_ext(GosSemaphore *semaphore, int count, int maximum)
{
    static const char op[] = "GOS_counting_sema_signal_ext";
    if (count < 0) {
        GOS_LOG_ERROR(op, "Signal error!");
        return GOS_ERROR;
    }
    /* Also covers a null semaphore, which the getter logs and reports as negative; hence no second
       log entry here. */
    int value = GOS_counting_sema_get_value(semaphore);
    if (value < 0) {
        return GOS_ERROR;
    }
    int result = GOS_OK;
    long long toPost = count;
    /* The sum is formed in long long because two large ints could overflow. With value 3, count 5
       and maximum 6, 8 exceeds 6 and 3 are posted; with value 7 the difference is -1 and becomes
       0. */
    if ((long long)value + count > maximum) {
        toPost = (long long)maximum - value;
        if (toPost < 0) {
            toPost = 0;
        }
        result = GOS_SEMA_CAPPED;
    }
    if (sem_post_np(&semaphore->semaphore, (int)toPost) == -1) {
        GOS_LOG_ERROR(op, "Signal error!");
        return GOS_ERROR;
    }
    return result;
}

/* Starts at zero, so the first wait blocks until a signal arrives. The name is copied only after a
   successful initialisation. */
int GOS_binary_sema_create(GosSemaphore *semaphore, const char *name)
{
    if (semaphore == NULL || !validName(name) || sem_init(&semaphore->semaphore, 0, 0) != 0) {
        GOS_LOG_ERROR("GOS_binary_sema_create", "Semaphore init error");
        return GOS_ERROR;
    }
    strcpy(semaphore->name, name);
    return GOS_OK;
}

int GOS_binary_sema_destroy(GosSemaphore *semaphore)
{
    return destroySemaphore("GOS_binary_sema_destroy", semaphore);
}

/* Signals are counted: two sent before any wait let two waits through. */
int GOS_binary_sema_signal(GosSemaphore *semaphore)
{
    if (semaphore == NULL || sem_post(&semaphore->semaphore) != 0) {
        GOS_LOG_ERROR("GOS_binary_sema_signal", "Signal error!");
        return GOS_ERROR;
    }
    return GOS_OK;
}

int GOS_binary_sema_wait_with_timeout_ms(GosSemaphore *semaphore, uint32_t milliseconds)
{
    static const char op[] = "GOS_binary_sema_wait_with_timeout_ms";
    if (semaphore == NULL) {
        GOS_LOG_ERROR(op, "Wait error");
        return GOS_ERROR;
    }
    /* Widened before multiplying, since 5000 ms is already 5000000000 ns and exceeds 32 bits. The
       largest 32-bit input fits in 64 bits, so no saturation is needed. */
    return timedWait(op, semaphore, (uint64_t)milliseconds * 1000000u);
}
