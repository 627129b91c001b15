#ifndef GOS_GOS_H
#define GOS_GOS_H

/*
 * Operating-system layer: tasks with Gos priorities and CPU affinity, mutexes,
 * semaphores, the prioritized mailbox and buffer pools.
 *
 * Results: GOS_OK (0), GOS_ERROR (-1), GOS_TIMEOUT (-4); a few operations report
 * a further outcome stated with them. Failures other than busy, empty and timeout
 * outcomes are logged as "[GOS ERROR] <operation> <file>:<line> - <text>".
 * Timed waits run against CLOCK_MONOTONIC, so steps of the wall clock do not
 * shorten or stretch them.
 */

#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GOS_OK 0
#define GOS_ERROR (-1)
#define GOS_TIMEOUT (-4)
/* GOS_counting_sema_signal_ext: fewer units than asked were posted (capped at the maximum). */
#define GOS_SEMA_CAPPED 1

/* Longest name of a task, mutex or semaphore (characters, without the terminating zero). */
#define GOS_NAME_MAX 64
/* Longest name kept by a mailbox or pool (longer names are cut). */
#define GOS_OBJECT_NAME_MAX 63

/* Fixed name of every delegate's mutex. */
#define GOS_DELEGATE_MUTEX_NAME "BaseDelegate mutex"

/* ---------------------------------------------------------------- configuration */

/* Scheduling policy values of GosConfiguration.policy (the kernel's numbers). */
#define GOS_POLICY_OTHER 0
#define GOS_POLICY_FIFO 1
#define GOS_POLICY_RR 2
#define GOS_POLICY_BATCH 3

/* Process-wide configuration, written once by _initLowOS_. */
typedef struct GosConfiguration {
    uint64_t defaultCpuMask; /* bit i = CPU i; mask for ordinary threads */
    int32_t niceBest;        /* nice of the most urgent normal-class level */
    int32_t rtMax;           /* highest real-time priority the process may use */
    int32_t maxSpins;        /* spin limit of every mutex of the program-wide kind */
    int32_t niceLeast;       /* nice of the least urgent normal-class level */
    int32_t policy;          /* policy of priority class 0: GOS_POLICY_* */
    int32_t notInitialised;  /* 1 until _initLowOS_ ran */
    int32_t rtMin;           /* lowest real-time priority of the policy */
} GosConfiguration;

/*
 * One-time initialisation: stores the values of *config (its notInitialised field is
 * ignored), locks all pages unless strictRealTime is 0, creates the task table.
 * A second call fails. 0 or -1.
 */
int _initLowOS_(const GosConfiguration *config, int strictRealTime);

/* The current configuration (the defaults before _initLowOS_). Read-only. */
const GosConfiguration *GOS_get_configuration(void);

/* The CPUs the process was started on (its affinity when the program was loaded),
 * bit i = CPU i for CPUs 0 to 63; all bits when the kernel does not tell. Every task
 * runs within them, whatever its own mask says (taskset and a container's cpuset hold). */
uint64_t GOS_get_process_cpu_mask(void);

/* ---------------------------------------------------------------- tasks */

/* Gos priority word: bits 24..30 the class, the other bits the level (smaller = more urgent). */
#define GOS_PRIORITY_CLASS_MASK 0x7F000000u
#define GOS_PRIORITY_CLASS_CONFIGURED 0x0000000u /* class 0: the configured policy */
#define GOS_PRIORITY_CLASS_NORMAL 0x1000000u     /* class 1: normal time-sharing class */

typedef uint32_t GosTaskHandle; /* table index + 1; 0 = no task */

typedef void (*GosTaskEntry)(void *argument);

typedef struct GosTaskDescription {
    const char *name;   /* at most GOS_NAME_MAX characters */
    uint32_t stackSize; /* bytes */
    uint32_t priority;  /* Gos priority word */
    uint64_t cpuMask;   /* affinity, bit i = CPU i; taken within GOS_get_process_cpu_mask() */
    GosTaskEntry entry;
    void *argument;
} GosTaskDescription;

/*
 * Creates a task and returns once its thread runs with its final scheduling.
 * The thread runs on the CPUs of its mask that the process was started on.
 * Fails (-1, no handle) when the description is invalid (a mask with none of the
 * process's CPUs included) or the scheduling of the priority word cannot be
 * applied; then the entry never runs.
 */
int GOS_task_create(GosTaskHandle *handle, const GosTaskDescription *description);
/* Cancels and joins the task's thread and frees its slot. */
int GOS_task_destroy(GosTaskHandle handle);
/* Waits for the task's thread to end; the slot stays until GOS_task_destroy. */
int GOS_task_join(GosTaskHandle handle);
int GOS_task_get_priority(GosTaskHandle handle, uint32_t *priority);
int GOS_task_set_priority(GosTaskHandle handle, uint32_t priority);
/* 0 when the configured policy is FIFO or RR, else GOS_PRIORITY_CLASS_NORMAL. */
uint32_t GOS_task_get_priority_class(void);
/* Least urgent valid level (max-20 of FIFO/RR, else 80). */
uint32_t GOS_task_get_max_priority(void);
/* Most urgent valid level (min+20 of FIFO/RR, else 20). */
uint32_t GOS_task_get_min_priority(void);
int GOS_task_sleep_ns(uint64_t nanoseconds);
/* Handle of the calling thread, 0 when it is not in the table. */
GosTaskHandle GOS_get_self_task(void);
/* Kernel thread id of the task. */
int GOS_task_get_plat_id(GosTaskHandle handle, pid_t *tid);
/* Copies the task's name (cut to size-1 characters) under the table lock; -1 for an
 * invalid handle or an empty slot (dst then holds ""). No log line. */
int GOS_task_get_name(GosTaskHandle handle, char *dst, size_t size);
/* Enters a thread not made by this layer into the table. */
int GOS_import_self_task(const char *name, GosTaskHandle *handle);
/* Removes an imported entry without touching its thread. */
int GOS_clear_self_task(GosTaskHandle handle);

/* ---------------------------------------------------------------- mutexes */

/* Clang's thread-safety attributes (checked by a -Wthread-safety pass over the class library). */
#if defined(__clang__)
#define GOS_TSA(x) __attribute__((x))
#else
#define GOS_TSA(x)
#endif

typedef struct GOS_TSA(capability("mutex")) GosMutex {
    char name[GOS_NAME_MAX + 1];
    pthread_mutex_t mutex;
} GosMutex;

/* Mutex of the program-wide kind: priority inheritance, configured spin limit. */
int GOS_mutex_create(GosMutex *mutex, const char *name);
/* The same under the name "BaseDelegate mutex". */
int GOS_mutex_create_delegate(GosMutex *mutex);
int GOS_mutex_destroy(GosMutex *mutex);
int GOS_mutex_lock(GosMutex *mutex) GOS_TSA(acquire_capability(*mutex));
/* 0, GOS_TIMEOUT (no line) or -1; 0 microseconds tries once. */
int GOS_mutex_lock_with_timeout_us(GosMutex *mutex, uint64_t microseconds);
/* Try-lock: 0 when taken; -1 when held elsewhere (no line) or on error. */
int GOS_mutex_lock_unblocking_wait(GosMutex *mutex);
int GOS_mutex_unlock(GosMutex *mutex) GOS_TSA(release_capability(*mutex));

/* ---------------------------------------------------------------- semaphores */

typedef struct GosSemaphore {
    char name[GOS_NAME_MAX + 1];
    sem_t semaphore;
} GosSemaphore;

int GOS_counting_sema_create(GosSemaphore *semaphore, const char *name, int initialCount);
int GOS_counting_sema_destroy(GosSemaphore *semaphore);
int GOS_counting_sema_wait(GosSemaphore *semaphore);
/* 0, GOS_TIMEOUT or -1; 0 microseconds tries once. */
int GOS_counting_sema_wait_with_timeout_us(GosSemaphore *semaphore, uint64_t microseconds);
/* 0, or -1 (also, without a line, when no count is available). */
int GOS_counting_sema_unblocking_wait(GosSemaphore *semaphore);
/* The count, or -1. */
int GOS_counting_sema_get_value(GosSemaphore *semaphore);
/* Posts one unit. */
int GOS_counting_sema_signal(GosSemaphore *semaphore);
/* Posts count units, but not beyond maximum: GOS_OK (all posted), GOS_SEMA_CAPPED
 * (fewer posted) or -1. Read and post are two steps. */
int GOS_counting_sema_signal_ext(GosSemaphore *semaphore, int count, int maximum);

/* A semaphore with the initial value 0. */
int GOS_binary_sema_create(GosSemaphore *semaphore, const char *name);
int GOS_binary_sema_destroy(GosSemaphore *semaphore);
int GOS_binary_sema_signal(GosSemaphore *semaphore);
/* 0, GOS_TIMEOUT or -1. */
int GOS_binary_sema_wait_with_timeout_ms(GosSemaphore *semaphore, uint32_t milliseconds);

/* ---------------------------------------------------------------- prioritized mailbox */

/* Fixed-size messages in one ring per priority level; level 0 is the most urgent. */
typedef struct GosPrioritizedMailbox GosPrioritizedMailbox;

int GOS_prioritized_mailbox_create(const char *name, uint8_t priorityCount, int32_t messageSize,
                                   int32_t depth, GosPrioritizedMailbox **mailbox);
/* Copies the message into level priority; waits for a free slot of that level. With purge
 * set, every waiting message is discarded first and the message is stored alone. */
int prioritized_mailbox_put(GosPrioritizedMailbox *mailbox, const void *message, uint8_t priority,
                            int purge);
/* As above, but a full level returns -1 at once (no line). */
int prioritized_mailbox_unblocking_put(GosPrioritizedMailbox *mailbox, const void *message,
                                       uint8_t priority, int purge);
/* Waits for a message and copies the most urgent, oldest one into destination. */
int GOS_prioritized_mailbox_get(GosPrioritizedMailbox *mailbox, void *destination);
/* As above; -1 without a line when no message waits. */
int GOS_prioritized_mailbox_unblocking_get(GosPrioritizedMailbox *mailbox, void *destination);
/* Number of messages stored in one level, -1 for a bad mailbox or level. */
int GOS_prioritized_mailbox_get_count(GosPrioritizedMailbox *mailbox, uint8_t priority);
void GOS_prioritized_mailbox_destroy(GosPrioritizedMailbox *mailbox);

/* ---------------------------------------------------------------- buffer pool */

/* Pre-allocated equal buffers handed out and taken back without allocation. */
typedef struct GosPool GosPool;

int GOS_pool_create(const char *name, int32_t bufferCount, int32_t messageSize, GosPool **pool);
/* A free buffer of messageSize bytes, or NULL when none is free. */
void *GOS_pool_unblocking_msg_get(GosPool *pool);
/* Gives a buffer back. A buffer not from this pool, or one already given back,
 * is refused with "Buffer just GOS_free!" and -1. */
int GOS_pool_unblocking_msg_free(GosPool *pool, void *buffer);
/* Number of free buffers, -1 for a missing pool. */
int GOS_pool_get_free_count(GosPool *pool);
/* Frees the pool; with buffers still out nothing is destroyed and -1 is returned. */
int GOS_pool_destroy(GosPool *pool);

#ifdef __cplusplus
}
#endif

#endif /* GOS_GOS_H */
