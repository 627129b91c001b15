/*
 * Fine timer service.
 *
 * Every fine timer is a POSIX timer on CLOCK_MONOTONIC whose expiry is sent
 * as SIGRTMIN to the "FineTimerThread" only (SIGEV_THREAD_ID). The thread
 * takes the signals with sigwaitinfo and runs the callbacks one after another.
 *
 * The signal value is not the record's address but a registration key
 * (slot index and slot generation) of a process-wide registry. An expiry that
 * is still queued when its timer is deleted therefore finds no record (or a
 * newer generation) and is dropped: it can never reach freed or re-used
 * storage.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include "FineTimer.h"

#include "GosInternal.h"

#include <errno.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

#define FINETIMER_MODULE "gos/src/FineTimer"
#define FINETIMER_STACK_SIZE 0x20000u
#define FINETIMER_START_TIMEOUT_S 5
#define FINETIMER_MUTEX_ADAPTIVE 3 /* platform libc's adaptive mutex kind */

typedef struct FineTimerSlot {
    FineTimerRecord *record; /* NULL when free */
    uint32_t generation;     /* bumped on every release, so stale keys never match */
} FineTimerSlot;

/* Service state. */
static GosTaskHandle _hTimerThread_;
static atomic_int s_run;
static GosSemaphore s_runStopped;
static bool s_initialised;

/* Registry of live records and the bookkeeping of the running callback, all
 * under s_regLock (program-wide mutex kind). Lock order: s_regLock before a
 * record's lock. */
static pthread_mutex_t s_regLock;
static pthread_cond_t s_regCond;
static FineTimerSlot *s_slots;
static uint32_t s_slotCount;
static uint64_t s_runningKey; /* key of the record whose callback runs, 0 when none */
static bool s_threadStarted;

static _Thread_local bool t_onTimerThread;

#define FT_CHECK(cond)                                                    \
    do {                                                                  \
        if (!(cond))                                                      \
            RaiseConditionViolation(#cond, FINETIMER_MODULE, __LINE__);   \
    } while (0)

static inline uint64_t makeKey(uint32_t slot, uint32_t generation)
{
    return ((uint64_t)generation << 32) | (uint64_t)(slot + 1u);
}

/* Record registered under key, or NULL. Caller holds s_regLock. */
static FineTimerRecord *lookupLocked(uint64_t key)
{
    uint32_t slot = (uint32_t)(key & 0xffffffffu);
    if (slot == 0 || slot > s_slotCount)
        return NULL;
    FineTimerSlot *s = &s_slots[slot - 1u];
    if (s->record == NULL || s->generation != (uint32_t)(key >> 32))
        return NULL;
    return s->record;
}

/* Takes a free slot for record; returns its key, 0 when out of memory.
 * Caller holds s_regLock. */
static uint64_t registerLocked(FineTimerRecord *record)
{
    uint32_t slot;
    for (slot = 0; slot < s_slotCount; ++slot) {
        if (s_slots[slot].record == NULL)
            break;
    }
    if (slot == s_slotCount) {
        uint32_t newCount = s_slotCount ? s_slotCount * 2u : 16u;
        if (newCount <= s_slotCount)
            return 0;
        FineTimerSlot *grown = realloc(s_slots, (size_t)newCount * sizeof *grown);
        if (grown == NULL)
            return 0;
        memset(grown + s_slotCount, 0, (size_t)(newCount - s_slotCount) * sizeof *grown);
        s_slots = grown;
        s_slotCount = newCount;
    }
    s_slots[slot].record = record;
    return makeKey(slot, s_slots[slot].generation);
}

/* Caller holds s_regLock. */
static void unregisterLocked(uint64_t key)
{
    uint32_t slot = (uint32_t)(key & 0xffffffffu);
    if (slot == 0 || slot > s_slotCount)
        return;
    FineTimerSlot *s = &s_slots[slot - 1u];
    if (s->generation == (uint32_t)(key >> 32)) {
        s->record = NULL;
        s->generation++;
    }
}

/* Waits until the callback of the timer with this key has returned, unless the
 * caller is the timer thread (a callback stopping a timer must not wait for
 * itself). Caller holds s_regLock. */
static void waitCallbackLocked(uint64_t key)
{
    if (t_onTimerThread)
        return;
    while (s_runningKey == key)
        FT_CHECK(pthread_cond_wait(&s_regCond, &s_regLock) == 0);
}

static void regLock(void)
{
    FT_CHECK(pthread_mutex_lock(&s_regLock) == 0);
}

static void regUnlock(void)
{
    FT_CHECK(pthread_mutex_unlock(&s_regLock) == 0);
}

/* True when the current arming of the record has run out. An expiry signal
 * from an earlier arming can still be queued after a restart; it must not end
 * the new arming early. Caller holds the record's lock. */
static bool armingExpired(FineTimerRecord *record)
{
    struct itimerspec current;
    if (timer_gettime(record->timer, &current) != 0)
        return true;
    return current.it_value.tv_sec == 0 && current.it_value.tv_nsec == 0;
}

/* Handles one expiry signal carrying key. */
static void dispatchExpiry(uint64_t key)
{
    FineTimerCallback callback = NULL;
    void *argument = NULL;

    regLock();
    FineTimerRecord *pTimer = lookupLocked(key);
    if (pTimer != NULL) {
        FT_CHECK(pthread_mutex_lock(&pTimer->lock) == 0);
        if (pTimer->state == FINETIMER_STATE_ARMED && armingExpired(pTimer)) {
            pTimer->state = FINETIMER_STATE_FIRED;
            callback = pTimer->callback;
            argument = pTimer->argument;
            if (callback != NULL)
                s_runningKey = key;
        }
        FT_CHECK(pthread_mutex_unlock(&pTimer->lock) == 0);
    }
    regUnlock();

    if (callback == NULL)
        return;
    callback(argument);

    regLock();
    s_runningKey = 0;
    FT_CHECK(pthread_cond_broadcast(&s_regCond) == 0);
    regUnlock();
}

void FINETIMER_TimerThread(void *argument)
{
    (void)argument;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGRTMIN);
    FT_CHECK(pthread_sigmask(SIG_BLOCK, &set, NULL) == 0);
    t_onTimerThread = true;

    /* Timers may be created only once the signal is blocked here. */
    regLock();
    s_threadStarted = true;
    FT_CHECK(pthread_cond_broadcast(&s_regCond) == 0);
    regUnlock();

    for (;;) {
        siginfo_t info;
        if (sigwaitinfo(&set, &info) < 0) {
            FT_CHECK(errno == EINTR);
            continue;
        }
        if (!atomic_load(&s_run)) {
            (void)GOS_binary_sema_signal(&s_runStopped);
            return;
        }
        /* Only our timers' expiries count; a SIGRTMIN queued by anyone else
         * carries nothing we may trust. */
        if (info.si_code != SI_TIMER)
            continue;
        uint64_t key = (uint64_t)(uintptr_t)info.si_value.sival_ptr;
        if (key == 0)
            RaiseConditionViolation("pTimer", FINETIMER_MODULE, __LINE__);
        dispatchExpiry(key);
    }
}

int FINETIMER_Init(uint64_t timerCpuMask)
{
    if (s_initialised)
        return -1;

    pthread_condattr_t cattr;
    if (gos_platform_mutex_init(&s_regLock) != 0)
        return -1;
    int rc;
    if (pthread_condattr_init(&cattr) != 0) {
        pthread_mutex_destroy(&s_regLock);
        return -1;
    }
    rc = pthread_condattr_setclock(&cattr, CLOCK_MONOTONIC);
    if (rc == 0)
        rc = pthread_cond_init(&s_regCond, &cattr);
    pthread_condattr_destroy(&cattr);
    if (rc != 0) {
        pthread_mutex_destroy(&s_regLock);
        return -1;
    }

    if (GOS_binary_sema_create(&s_runStopped, "TimerTreadRunStopped") != GOS_OK)
        goto failSync;
    atomic_store(&s_run, 1);

    GosTaskDescription desc;
    memset(&desc, 0, sizeof desc);
    desc.name = "FineTimerThread";
    desc.stackSize = FINETIMER_STACK_SIZE;
    desc.priority = (uint32_t)GOS_task_get_priority_class() | (uint32_t)GOS_task_get_min_priority();
    desc.cpuMask = timerCpuMask;
    desc.entry = FINETIMER_TimerThread;
    desc.argument = NULL;
    if (GOS_task_create(&_hTimerThread_, &desc) != GOS_OK)
        goto failSema;

    /* The task layer cannot tell whether the thread got its scheduling and
     * runs the entry; without it no timer would ever fire. */
    struct timespec deadline;
    FT_CHECK(clock_gettime(CLOCK_MONOTONIC, &deadline) == 0);
    deadline.tv_sec += FINETIMER_START_TIMEOUT_S;
    regLock();
    rc = 0;
    while (!s_threadStarted && rc == 0)
        rc = pthread_cond_timedwait(&s_regCond, &s_regLock, &deadline);
    bool started = s_threadStarted;
    regUnlock();
    if (!started) {
        GOS_LOG_ERROR("FINETIMER_Init", "Timer thread not running");
        (void)GOS_task_destroy(_hTimerThread_);
        _hTimerThread_ = 0;
        goto failSema;
    }
    s_initialised = true;
    return 0;

failSema:
    atomic_store(&s_run, 0);
    (void)GOS_binary_sema_destroy(&s_runStopped);
failSync:
    pthread_cond_destroy(&s_regCond);
    pthread_mutex_destroy(&s_regLock);
    return -1;
}

static int initRecordLock(pthread_mutex_t *lock)
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return -1;
    int rc = pthread_mutexattr_settype(&attr, FINETIMER_MUTEX_ADAPTIVE);
    if (rc == 0)
        rc = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    if (rc == 0)
        rc = pthread_mutexattr_setmaxspins_np(&attr, GOS_get_configuration()->maxSpins);
    if (rc == 0)
        rc = pthread_mutex_init(lock, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

int FINETIMER_Create(FineTimerRecord *record, FineTimerCallback callback, void *argument)
{
    if (record == NULL)
        return FINETIMER_ERR_RECORD;
    if (initRecordLock(&record->lock) != 0)
        return FINETIMER_ERR_RECORD;
    record->callback = callback;
    record->argument = argument;
    record->state = FINETIMER_STATE_IDLE;
    record->id = 0;

    struct sigevent sigEvt;
    memset(&sigEvt, 0, sizeof sigEvt);
    /* Without the timer thread (service not started) the lookup logs its
     * "Input params error!" line; creating a timer then is a programming error. */
    if (GOS_task_get_plat_id(_hTimerThread_, &sigEvt._sigev_un._tid) != GOS_OK) {
        RaiseConditionViolation("GOS_task_get_plat_id(_hTimerThread_, &sigEvt._sigev_un._tid) == GOS_OK",
                                FINETIMER_MODULE, __LINE__);
    }

    regLock();
    uint64_t key = registerLocked(record);
    if (key == 0) {
        regUnlock();
        pthread_mutex_destroy(&record->lock);
        return FINETIMER_ERR_RECORD;
    }
    sigEvt.sigev_notify = SIGEV_THREAD_ID;
    sigEvt.sigev_signo = SIGRTMIN;
    sigEvt.sigev_value.sival_ptr = (void *)(uintptr_t)key;
    /* Monotonic: a step of the wall clock must not move an expiry. */
    if (timer_create(CLOCK_MONOTONIC, &sigEvt, &record->timer) != 0) {
        int err = errno;
        unregisterLocked(key);
        regUnlock();
        pthread_mutex_destroy(&record->lock);
        return err == EINVAL ? FINETIMER_ERR_INVALID : FINETIMER_ERR_RECORD;
    }
    record->id = key;
    regUnlock();
    return FINETIMER_OK;
}

int FINETIMER_Start(FineTimerRecord *record, uint32_t delayUs)
{
    if (record == NULL)
        return FINETIMER_ERR_RECORD;
    if (delayUs == 0)
        return FINETIMER_ERR_INVALID;
    if (record->id == 0)
        return FINETIMER_ERR_RECORD;

    struct itimerspec its;
    memset(&its, 0, sizeof its);
    its.it_value.tv_sec = (time_t)(delayUs / 1000000u);
    its.it_value.tv_nsec = (long)(delayUs % 1000000u) * 1000L;

    FT_CHECK(pthread_mutex_lock(&record->lock) == 0);
    int rc = timer_settime(record->timer, 0, &its, NULL);
    record->state = FINETIMER_STATE_ARMED;
    FT_CHECK(pthread_mutex_unlock(&record->lock) == 0);
    return rc != 0 ? FINETIMER_ERR_SYSTEM : FINETIMER_OK;
}

int FINETIMER_Stop(FineTimerRecord *record)
{
    if (record == NULL || record->id == 0)
        return FINETIMER_ERR_RECORD;

    struct itimerspec its;
    memset(&its, 0, sizeof its);
    FT_CHECK(pthread_mutex_lock(&record->lock) == 0);
    int rc = timer_settime(record->timer, 0, &its, NULL);
    if (record->state == FINETIMER_STATE_ARMED)
        record->state = FINETIMER_STATE_IDLE;
    uint64_t key = record->id;
    FT_CHECK(pthread_mutex_unlock(&record->lock) == 0);

    /* The callback may already have been taken before the lock: let it end. */
    regLock();
    waitCallbackLocked(key);
    regUnlock();
    return rc != 0 ? FINETIMER_ERR_SYSTEM : FINETIMER_OK;
}

int FINETIMER_GetState(FineTimerRecord *record)
{
    if (record == NULL || record->id == 0)
        return FINETIMER_ERR_RECORD;
    FT_CHECK(pthread_mutex_lock(&record->lock) == 0);
    int state = record->state;
    FT_CHECK(pthread_mutex_unlock(&record->lock) == 0);
    return state;
}

int FINETIMER_Delete(FineTimerRecord *record)
{
    if (record == NULL || record->id == 0)
        return FINETIMER_ERR_RECORD;

    uint64_t key = record->id;
    regLock();
    unregisterLocked(key);
    waitCallbackLocked(key);
    regUnlock();

    int rc = timer_delete(record->timer);
    pthread_mutex_destroy(&record->lock);
    record->id = 0;
    record->state = FINETIMER_STATE_IDLE;
    return rc != 0 ? FINETIMER_ERR_SYSTEM : FINETIMER_OK;
}
