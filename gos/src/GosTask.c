/* Tasks: configuration, task table, creation with Gos priorities, join, destroy. */
#include "GosInternal.h"

#include <errno.h>
#include <linux/futex.h>
#include <limits.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#define INITIAL_TABLE_CAPACITY 16u
#define GUARD_SIZE 4096u
#define SYSTEM_NAME_LENGTH 15
#define SCHED_ATTR_SIZE 48u
#define RESET_ON_FORK_FLAG 0x01u
/* Yields a creator makes to a new task that waits for its CPU before it sleeps. */
#define START_YIELDS 8

/* States of a task's start signal. */
enum { START_PENDING = 0, START_CREATOR_SLEEPS = 1, START_DONE = 2 };

/* The kernel's extended scheduling attributes (sched_setattr / sched_getattr). */
typedef struct {
    uint32_t size;
    uint32_t schedPolicy;
    uint64_t schedFlags;
    int32_t schedNice;
    uint32_t schedPriority;
    uint64_t schedRuntime;
    uint64_t schedDeadline;
    uint64_t schedPeriod;
} KernelSchedAttr;
_Static_assert(sizeof(KernelSchedAttr) == SCHED_ATTR_SIZE, "kernel scheduling attributes are 48 bytes");

typedef struct GosTaskRecord {
    char name[GOS_NAME_MAX + 1];
    pthread_t thread;
    _Atomic int started;  /* start signal: START_DONE once the thread has its scheduling */
    _Atomic pid_t tid;
    GosTaskDescription description;
    int startResult;      /* 0 when the thread runs its entry, -1 when its scheduling failed */
    int startsHere;       /* started on its creator's CPU */
    int widenCpus;        /* started on its creator's CPU alone: the thread takes cpus itself */
    cpu_set_t cpus;       /* the task's CPUs */
    int imported;         /* entered by GOS_import_self_task: the thread is not ours */
    _Atomic int joined;   /* the thread has been joined: destruction only frees the record */
} GosTaskRecord;

static GosConfiguration configuration = {
    .defaultCpuMask = UINT64_MAX,
    .niceBest = -19,
    .rtMax = 99,
    .maxSpins = 1,
    .niceLeast = 20,
    .policy = GOS_POLICY_RR,
    .notInitialised = 1,
    .rtMin = 0,
};

/* The process's affinity as the program was loaded: read before main, on the main
 * thread, so that no later narrowing of one thread's affinity changes it. */
static uint64_t processCpuMask = UINT64_MAX;

uint64_t gos_calling_thread_cpu_mask(void)
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof(cpus), &cpus) != 0) {
        return 0;
    }
    uint64_t mask = 0;
    for (int cpu = 0; cpu < 64; ++cpu) {
        if (CPU_ISSET(cpu, &cpus)) {
            mask |= (uint64_t)1 << cpu;
        }
    }
    return mask;
}

__attribute__((constructor)) static void readProcessCpuMask(void)
{
    const uint64_t mask = gos_calling_thread_cpu_mask();
    if (mask != 0) {
        processCpuMask = mask;
    }
}

uint64_t GOS_get_process_cpu_mask(void)
{
    return processCpuMask;
}

static pthread_mutex_t tableMutex;
static GosTaskRecord **table;
static uint32_t tableCapacity;

const GosConfiguration *GOS_get_configuration(void)
{
    return &configuration;
}

/* Smallest thread stack the C library accepts on this machine. */
static size_t threadStackMinimum(void)
{
    long minimum = sysconf(_SC_THREAD_STACK_MIN);
    return minimum > 0 ? (size_t)minimum : (size_t)PTHREAD_STACK_MIN;
}

int gos_platform_mutex_init(pthread_mutex_t *mutex)
{
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) {
        return rc;
    }
    rc = pthread_mutexattr_settype(&attr, GOS_PROGRAM_MUTEX_KIND);
    if (rc == 0) {
        rc = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    }
    if (rc == 0) {
        rc = pthread_mutexattr_setmaxspins_np(&attr, configuration.maxSpins);
    }
    if (rc == 0) {
        rc = pthread_mutex_init(mutex, &attr);
    }
    pthread_mutexattr_destroy(&attr);
    return rc;
}

int gos_deadline_after_ns(struct timespec *deadline, uint64_t nanoseconds)
{
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return -1;
    }
    uint64_t seconds = nanoseconds / 1000000000u;
    long fraction = (long)(nanoseconds % 1000000000u) + now.tv_nsec;
    if (fraction >= 1000000000L) {
        fraction -= 1000000000L;
        ++seconds;
    }
    /* Saturate far deadlines instead of wrapping into the past. */
    const uint64_t maxSeconds = (uint64_t)INT64_MAX / 2;
    deadline->tv_sec = seconds > maxSeconds ? (time_t)maxSeconds : now.tv_sec + (time_t)seconds;
    deadline->tv_nsec = fraction;
    return 0;
}

int _initLowOS_(const GosConfiguration *config, int strictRealTime)
{
    static const char op[] = "_initLowOS_";
    if (config == NULL || !configuration.notInitialised) {
        return GOS_ERROR;
    }
    configuration.notInitialised = 0;
    configuration.defaultCpuMask = config->defaultCpuMask;
    configuration.niceBest = config->niceBest;
    configuration.rtMax = config->rtMax;
    configuration.maxSpins = config->maxSpins;
    configuration.niceLeast = config->niceLeast;
    configuration.policy = config->policy;
    configuration.rtMin = config->rtMin;

    if (strictRealTime && mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        GOS_LOG_ERROR(op, "page locking");
        return GOS_ERROR;
    }
    if (gos_platform_mutex_init(&tableMutex) != 0) {
        GOS_LOG_ERROR(op, "Mutex creation");
        return GOS_ERROR;
    }
    table = calloc(INITIAL_TABLE_CAPACITY, sizeof(*table));
    if (table == NULL) {
        pthread_mutex_destroy(&tableMutex);
        return GOS_ERROR;
    }
    tableCapacity = INITIAL_TABLE_CAPACITY;
    return GOS_OK;
}

/* ---------------------------------------------------------------- priority mapping */

static int isRealTimePolicy(int policy)
{
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

static int isMappedPolicy(int policy)
{
    return policy == SCHED_OTHER || policy == SCHED_FIFO || policy == SCHED_RR || policy == SCHED_BATCH;
}

/* Base level and level range of the normal class. */
static void normalClassRange(uint32_t *base, uint32_t *range)
{
    if (isRealTimePolicy(configuration.policy)) {
        int min = sched_get_priority_min(configuration.policy);
        int max = sched_get_priority_max(configuration.policy);
        *base = (uint32_t)(min + 20);
        *range = (uint32_t)(max - min - 40);
    } else {
        *base = 20;
        *range = 60;
    }
}

/* Kernel attributes of a priority word; -1 for a class or policy that has no mapping. */
static int mapPriority(uint32_t word, KernelSchedAttr *attr)
{
    uint32_t level = word & ~GOS_PRIORITY_CLASS_MASK;
    uint32_t cls = word & GOS_PRIORITY_CLASS_MASK;
    uint32_t niceSpan = (uint32_t)(configuration.niceLeast - configuration.niceBest);

    memset(attr, 0, sizeof(*attr));
    attr->size = SCHED_ATTR_SIZE;
    attr->schedFlags = RESET_ON_FORK_FLAG;

    if (cls == GOS_PRIORITY_CLASS_CONFIGURED) {
        if (!isMappedPolicy(configuration.policy)) {
            return GOS_ERROR;
        }
        attr->schedPolicy = (uint32_t)configuration.policy;
        if (isRealTimePolicy(configuration.policy)) {
            attr->schedPriority = (uint32_t)(configuration.rtMax + configuration.rtMin + 3) - level;
        } else {
            attr->schedNice = configuration.niceBest + (int32_t)(niceSpan * (level - 20u) / 60u);
        }
        return GOS_OK;
    }
    if (cls == GOS_PRIORITY_CLASS_NORMAL) {
        uint32_t base, range;
        normalClassRange(&base, &range);
        attr->schedPolicy = SCHED_OTHER;
        attr->schedNice = configuration.niceBest + (range == 0 ? 0 : (int32_t)(niceSpan * (level - base) / range));
        return GOS_OK;
    }
    return GOS_ERROR;
}

static int applyPriority(pid_t tid, uint32_t word)
{
    KernelSchedAttr attr;
    if (mapPriority(word, &attr) != GOS_OK) {
        return GOS_ERROR;
    }
    return syscall(SYS_sched_setattr, tid, &attr, 0u) == 0 ? GOS_OK : GOS_ERROR;
}

uint32_t GOS_task_get_priority_class(void)
{
    return isRealTimePolicy(configuration.policy) ? GOS_PRIORITY_CLASS_CONFIGURED : GOS_PRIORITY_CLASS_NORMAL;
}

uint32_t GOS_task_get_max_priority(void)
{
    if (isRealTimePolicy(configuration.policy)) {
        return (uint32_t)(sched_get_priority_max(configuration.policy) - 20);
    }
    return 80;
}

uint32_t GOS_task_get_min_priority(void)
{
    if (isRealTimePolicy(configuration.policy)) {
        return (uint32_t)(sched_get_priority_min(configuration.policy) + 20);
    }
    return 20;
}

/* ---------------------------------------------------------------- table */

/* The record of a handle; call with the table mutex held. */
static GosTaskRecord *lookup(GosTaskHandle handle)
{
    if (table == NULL || handle == 0 || handle > tableCapacity) {
        return NULL;
    }
    return table[handle - 1];
}

/* Puts a zero-filled record into the first empty slot, growing the table when full.
 * Call with the table mutex held. Returns the handle, 0 when out of memory. */
static GosTaskHandle allocateSlot(GosTaskRecord **record)
{
    if (table == NULL) {
        return 0;
    }
    uint32_t index = 0;
    while (index < tableCapacity && table[index] != NULL) {
        ++index;
    }
    if (index == tableCapacity) {
        GosTaskRecord **grown = calloc((size_t)tableCapacity * 2u, sizeof(*grown));
        if (grown == NULL) {
            return 0;
        }
        memcpy(grown, table, (size_t)tableCapacity * sizeof(*grown));
        free(table);
        table = grown;
        tableCapacity *= 2u;
    }
    GosTaskRecord *fresh = calloc(1, sizeof(*fresh));
    if (fresh == NULL) {
        return 0;
    }
    table[index] = fresh;
    *record = fresh;
    return index + 1u;
}

/* Removes a task's record from the table and hands it to the caller; null when
 * the handle names no task. */
static GosTaskRecord *takeSlot(GosTaskHandle handle)
{
    pthread_mutex_lock(&tableMutex);
    GosTaskRecord *record = lookup(handle);
    if (record != NULL) {
        table[handle - 1] = NULL;
    }
    pthread_mutex_unlock(&tableMutex);
    return record;
}

static void releaseSlot(GosTaskHandle handle)
{
    pthread_mutex_lock(&tableMutex);
    free(table[handle - 1]);
    table[handle - 1] = NULL;
    pthread_mutex_unlock(&tableMutex);
}

static int validName(const char *name)
{
    return name != NULL && strnlen(name, GOS_NAME_MAX + 1) <= GOS_NAME_MAX;
}

/* ---------------------------------------------------------------- creation */

/* The start signal: the new thread says it has its scheduling (or has failed
 * to get it); its creator waits for that. Only a creator that sleeps on it is
 * woken. The record outlives the thread, so the wake may follow the creator's
 * return. */
static void signalStarted(GosTaskRecord *record)
{
    if (atomic_exchange(&record->started, START_DONE) == START_CREATOR_SLEEPS) {
        syscall(SYS_futex, (int *)&record->started, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0);
    }
}

/* The creator's wait for the start signal. A task started on its creator's CPU
 * runs once the creator yields it that CPU: the creator yields a few times
 * before it sleeps, so that no other CPU is woken for the hand-over either way. */
static void awaitStarted(GosTaskRecord *record)
{
    if (record->startsHere) {
        for (int i = 0; i < START_YIELDS && atomic_load(&record->started) == START_PENDING; ++i) {
            sched_yield();
        }
    }
    int expected = START_PENDING;
    if (!atomic_compare_exchange_strong(&record->started, &expected, START_CREATOR_SLEEPS)) {
        return;
    }
    while (atomic_load(&record->started) != START_DONE) {
        syscall(SYS_futex, (int *)&record->started, FUTEX_WAIT_PRIVATE, START_CREATOR_SLEEPS, NULL, NULL, 0);
    }
}

static void *taskMain(void *argument)
{
    GosTaskRecord *record = argument;
    atomic_store(&record->tid, gettid());
    /* Entered here as well as by the creator: the task may reach its entry, which
     * may look for its own handle, before its creator's store. */
    pthread_mutex_lock(&tableMutex);
    record->thread = pthread_self();
    pthread_mutex_unlock(&tableMutex);
    /* The task names itself before its creator goes on: one system call, where
     * naming it from the creator opens and writes its /proc entry. */
    char systemName[SYSTEM_NAME_LENGTH + 1];
    size_t shown = strnlen(record->name, SYSTEM_NAME_LENGTH);
    memcpy(systemName, record->name, shown);
    systemName[shown] = '\0';
    pthread_setname_np(pthread_self(), systemName);

    record->startResult = applyPriority(0, record->description.priority);
    if (record->startResult == GOS_OK && record->widenCpus &&
        sched_setaffinity(0, sizeof(record->cpus), &record->cpus) != 0) {
        record->startResult = GOS_ERROR;
    }
    if (record->startResult == GOS_OK) {
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, NULL);
        pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, NULL);
    }
    /* Copy what the entry needs: once the start is signalled the record may be
     * cleared by its owner. */
    GosTaskEntry entry = record->description.entry;
    void *entryArgument = record->description.argument;
    int run = record->startResult == GOS_OK;
    signalStarted(record);
    if (run) {
        entry(entryArgument);
    }
    return NULL;
}

/* Whether a new thread that inherits its creator's scheduling gets what explicit
 * scheduling would give it (the normal class, static priority 0): then the
 * creator need not set it on the new thread. */
static int inheritsNormalClass(void)
{
    const int policy = sched_getscheduler(0);
    return policy >= 0 && (policy & ~SCHED_RESET_ON_FORK) == SCHED_OTHER;
}

static int levelInRange(uint32_t word)
{
    uint32_t level = word & ~GOS_PRIORITY_CLASS_MASK;
    return level >= GOS_task_get_min_priority() && level <= GOS_task_get_max_priority();
}

int GOS_task_create(GosTaskHandle *handle, const GosTaskDescription *description)
{
    static const char op[] = "GOS_task_create";
    if (description == NULL) {
        GOS_LOG_ERROR(op, "Input params error! Thread info null");
        return GOS_ERROR;
    }
    KernelSchedAttr probe;
    if (!validName(description->name) || handle == NULL || description->entry == NULL ||
        !levelInRange(description->priority) || mapPriority(description->priority, &probe) != GOS_OK) {
        GOS_LOG_ERROR(op, "Input params error!");
        return GOS_ERROR;
    }
    /* Never wider than the process was started with: an empty intersection is the
     * caller's error, not a licence to run anywhere. */
    const uint64_t cpuMask = description->cpuMask & processCpuMask;
    if (cpuMask == 0) {
        GOS_LOG_ERROR_F(op, "Input params error! CPU mask 0x%llx has none of the process's CPUs (0x%llx)",
                        (unsigned long long)description->cpuMask, (unsigned long long)processCpuMask);
        return GOS_ERROR;
    }

    GosTaskRecord *record = NULL;
    pthread_mutex_lock(&tableMutex);
    GosTaskHandle newHandle = allocateSlot(&record);
    pthread_mutex_unlock(&tableMutex);
    if (newHandle == 0) {
        GOS_LOG_ERROR(op, "Out of memory");
        return GOS_ERROR;
    }

    strcpy(record->name, description->name);
    record->description = *description;
    record->description.name = record->name;
    atomic_store(&record->tid, 0);
    atomic_store(&record->started, START_PENDING);

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        GOS_LOG_ERROR(op, "Thread init error 1");
        releaseSlot(newHandle);
        return GOS_ERROR;
    }
    int failed = 0;
    CPU_ZERO(&record->cpus);
    for (int cpu = 0; cpu < 64; ++cpu) {
        if (cpuMask & ((uint64_t)1 << cpu)) {
            CPU_SET(cpu, &record->cpus);
        }
    }
    /* The task starts on its creator's CPU when it may run there, and takes all
     * of its CPUs itself before it signals its start: the creator waits for that
     * signal, and a task started on another, idle CPU would keep it waiting
     * until that CPU has woken up. */
    cpu_set_t startCpus = record->cpus;
    const int here = sched_getcpu();
    if (here >= 0 && here < 64 && (cpuMask & ((uint64_t)1 << here)) != 0) {
        record->startsHere = 1;
        if ((cpuMask & ~((uint64_t)1 << here)) != 0) {
            CPU_ZERO(&startCpus);
            CPU_SET(here, &startCpus);
            record->widenCpus = 1;
        }
    }
    /* A task that starts on its creator's CPU is placed there from its creation:
     * it inherits the creator's CPUs, narrowed to that one for the moment of the
     * creation and given back right after it. An affinity attribute would have
     * the system place the task first (on an idle CPU, woken for nothing), then
     * move it. */
    cpu_set_t creatorCpus;
    const int narrowCreator = record->startsHere && sched_getaffinity(0, sizeof(creatorCpus), &creatorCpus) == 0 &&
                              sched_setaffinity(0, sizeof(startCpus), &startCpus) == 0;
    if (!narrowCreator && pthread_attr_setaffinity_np(&attr, sizeof(startCpus), &startCpus) != 0) {
        GOS_LOG_ERROR(op, "Thread init error 2");
        failed = 1;
    } else if (!inheritsNormalClass() && pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED) != 0) {
        GOS_LOG_ERROR(op, "Thread init error 3");
        failed = 1;
    } else {
        size_t stackSize = description->stackSize;
        const size_t stackMinimum = threadStackMinimum();
        if (stackSize < stackMinimum) {
            /* Below the C library's minimum (128 KiB on AArch64) the size would be refused
             * and the thread would get the default stack of several MiB instead. */
            GOS_LOG_ERROR_F(op, "Thread init warning - Stack size %u B below the minimum, %zu B used",
                            description->stackSize, stackMinimum);
            stackSize = stackMinimum;
        }
        if (pthread_attr_setstacksize(&attr, stackSize) != 0) {
            GOS_LOG_ERROR_F(op, "Thread init warning - Failed to set stack size equal to %u B",
                            description->stackSize);
        }
        if (pthread_attr_setguardsize(&attr, GUARD_SIZE) != 0) {
            GOS_LOG_ERROR_F(op, "Thread init warning - Failed to set guard size equal to %u B", GUARD_SIZE);
        }
    }

    pthread_t thread;
    if (!failed && pthread_create(&thread, &attr, taskMain, record) != 0) {
        GOS_LOG_ERROR(op, "Thread creation error");
        failed = 1;
    }
    if (narrowCreator) {
        (void)sched_setaffinity(0, sizeof(creatorCpus), &creatorCpus);
    }
    pthread_attr_destroy(&attr);
    if (failed) {
        releaseSlot(newHandle);
        return GOS_ERROR;
    }

    pthread_mutex_lock(&tableMutex);
    record->thread = thread;
    pthread_mutex_unlock(&tableMutex);

    awaitStarted(record);

    if (record->startResult != GOS_OK) {
        /* The scheduling of the priority word could not be applied: the thread ended
         * without running its entry, so no handle is given out. */
        GOS_LOG_ERROR(op, "Thread creation error");
        pthread_join(thread, NULL);
        releaseSlot(newHandle);
        return GOS_ERROR;
    }
    *handle = newHandle;
    return GOS_OK;
}

/* ---------------------------------------------------------------- destroy, join, queries */

int GOS_task_destroy(GosTaskHandle handle)
{
    static const char op[] = "GOS_task_destroy";
    GosTaskRecord *record = takeSlot(handle);
    if (record == NULL) {
        GOS_LOG_ERROR(op, "Input params error!");
        return GOS_ERROR;
    }

    int result = GOS_OK;
    /* An imported thread is not ours to end, and a joined one no longer exists. */
    if (!record->imported && !atomic_load(&record->joined)) {
        int rc = pthread_cancel(record->thread);
        if (rc != 0 && rc != ESRCH) {
            GOS_LOG_ERROR(op, "Thread destroy error");
            result = GOS_ERROR;
        } else {
            rc = pthread_join(record->thread, NULL);
            if (rc != 0 && rc != ESRCH) {
                GOS_LOG_ERROR(op, "Thread join error");
                result = GOS_ERROR;
            }
        }
    }
    /* Freed only now that the thread has ended: it may still be signalling its
     * start when its creator returns. */
    free(record);
    return result;
}

int GOS_task_join(GosTaskHandle handle)
{
    static const char op[] = "GOS_task_join";
    pthread_mutex_lock(&tableMutex);
    GosTaskRecord *record = lookup(handle);
    pthread_t thread = record != NULL ? record->thread : (pthread_t)0;
    pthread_mutex_unlock(&tableMutex);
    if (record == NULL || record->imported) {
        GOS_LOG_ERROR(op, "Input params error!");
        return GOS_ERROR;
    }
    if (atomic_load(&record->joined)) {
        return GOS_OK;
    }
    int rc = pthread_join(thread, NULL);
    if (rc != 0) {
        GOS_LOG_ERROR_F(op, "Wait error! (%s)", strerror(rc));
        return GOS_ERROR;
    }
    atomic_store(&record->joined, 1);
    return GOS_OK;
}

/* Kernel thread id of a handle under the table mutex; 0 when the slot is empty. */
static pid_t tidOf(GosTaskHandle handle)
{
    pthread_mutex_lock(&tableMutex);
    GosTaskRecord *record = lookup(handle);
    pid_t tid = record != NULL ? atomic_load(&record->tid) : 0;
    pthread_mutex_unlock(&tableMutex);
    return tid;
}

int GOS_task_get_priority(GosTaskHandle handle, uint32_t *priority)
{
    static const char op[] = "GOS_task_get_priority";
    pid_t tid = tidOf(handle);
    if (tid == 0 || priority == NULL) {
        GOS_LOG_ERROR(op, "Input params error!");
        return GOS_ERROR;
    }
    KernelSchedAttr attr;
    memset(&attr, 0, sizeof(attr));
    if (syscall(SYS_sched_getattr, tid, &attr, SCHED_ATTR_SIZE, 0u) != 0) {
        return GOS_ERROR;
    }
    if (attr.schedPolicy == SCHED_OTHER || attr.schedPolicy == SCHED_BATCH) {
        uint32_t base, range;
        normalClassRange(&base, &range);
        uint32_t niceSpan = (uint32_t)(configuration.niceLeast - configuration.niceBest);
        /* The least level whose mapping gives this nice value, rounded up: rounded
         * down, a nice range narrower than the levels' (a process started niced)
         * reads back a word that, set again, makes the task more urgent. */
        uint32_t offset =
            niceSpan == 0 ? 0 : (range * (uint32_t)(attr.schedNice - configuration.niceBest) + niceSpan - 1) / niceSpan;
        *priority = ((base + offset) & ~GOS_PRIORITY_CLASS_MASK) | GOS_PRIORITY_CLASS_NORMAL;
        return GOS_OK;
    }
    if (attr.schedPolicy == SCHED_FIFO || attr.schedPolicy == SCHED_RR) {
        uint32_t level = (uint32_t)(configuration.rtMax + configuration.rtMin + 3) - attr.schedPriority;
        *priority = level & ~GOS_PRIORITY_CLASS_MASK;
        return GOS_OK;
    }
    return GOS_ERROR;
}

int GOS_task_set_priority(GosTaskHandle handle, uint32_t priority)
{
    static const char op[] = "GOS_task_set_priority";
    KernelSchedAttr probe;
    pid_t tid = tidOf(handle);
    if (tid == 0 || mapPriority(priority, &probe) != GOS_OK) {
        GOS_LOG_ERROR(op, "Input params error!");
        return GOS_ERROR;
    }
    return applyPriority(tid, priority);
}

int GOS_task_sleep_ns(uint64_t nanoseconds)
{
    struct timespec request = {
        .tv_sec = (time_t)(nanoseconds / 1000000000u),
        .tv_nsec = (long)(nanoseconds % 1000000000u),
    };
    struct timespec remaining;
    for (;;) {
        int rc = clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &remaining);
        if (rc == 0) {
            return GOS_OK;
        }
        if (rc != EINTR) {
            return GOS_ERROR;
        }
        sched_yield();
        request = remaining;
    }
}

GosTaskHandle GOS_get_self_task(void)
{
    GosTaskHandle found = 0;
    pthread_t self = pthread_self();
    pthread_mutex_lock(&tableMutex);
    for (uint32_t i = 0; table != NULL && i < tableCapacity; ++i) {
        if (table[i] != NULL && table[i]->thread != 0 && pthread_equal(table[i]->thread, self)) {
            found = i + 1u;
            break;
        }
    }
    pthread_mutex_unlock(&tableMutex);
    return found;
}

int GOS_task_get_plat_id(GosTaskHandle handle, pid_t *tid)
{
    static const char op[] = "GOS_task_get_plat_id";
    pid_t value = tidOf(handle);
    if (value == 0 || tid == NULL) {
        GOS_LOG_ERROR(op, "Input params error!");
        return GOS_ERROR;
    }
    *tid = value;
    return GOS_OK;
}

int GOS_task_get_name(GosTaskHandle handle, char *dst, size_t size)
{
    if (dst == NULL || size == 0) {
        return GOS_ERROR;
    }
    dst[0] = '\0';
    pthread_mutex_lock(&tableMutex);
    GosTaskRecord *record = lookup(handle);
    if (record != NULL) {
        snprintf(dst, size, "%s", record->name);
    }
    pthread_mutex_unlock(&tableMutex);
    return record != NULL ? GOS_OK : GOS_ERROR;
}

int GOS_import_self_task(const char *name, GosTaskHandle *handle)
{
    static const char op[] = "GOS_import_self_task";
    if (!validName(name) || handle == NULL) {
        GOS_LOG_ERROR(op, "Input params error!");
        return GOS_ERROR;
    }
    GosTaskRecord *record = NULL;
    pthread_mutex_lock(&tableMutex);
    GosTaskHandle newHandle = allocateSlot(&record);
    if (newHandle != 0) {
        strcpy(record->name, name);
        record->imported = 1;
        record->thread = pthread_self();
        atomic_store(&record->tid, gettid());
    }
    pthread_mutex_unlock(&tableMutex);
    if (newHandle == 0) {
        GOS_LOG_ERROR(op, "Out of memory");
        return GOS_ERROR;
    }
    *handle = newHandle;
    return GOS_OK;
}

int GOS_clear_self_task(GosTaskHandle handle)
{
    static const char op[] = "GOS_clear_self_task";
    GosTaskRecord *record = takeSlot(handle);
    if (record == NULL) {
        GOS_LOG_ERROR(op, "Input params error!");
        return GOS_ERROR;
    }
    free(record);
    return GOS_OK;
}
