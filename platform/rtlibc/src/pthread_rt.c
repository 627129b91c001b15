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
#include <sys/mman.h>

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
 * Kind 4 mutexes by address: an open-addressing table (linear probing) kept at
 * most half full, whose size follows the number of live kind 4 mutexes. A
 * dropped entry is taken out by moving its successors back, so nothing dead
 * stays behind and a look-up probes a slot or two whatever the count.
 *
 * The slots lie at one address, reserved once for the largest size and made
 * usable as the table grows; a resize rebuilds them in place, so a reader
 * never touches memory that went away. The pages once used stay (32 bytes
 * per kind 4 mutex at the peak): giving them back costs page faults at each
 * regrowth, as a document's nodes come and go. Changes are made
 * under tableLock, framed by tableSeq (odd while a change is under way). A
 * lock reads without taking any lock and without allocating: it retries when
 * the sequence shows that a change overlapped its read and, should changes
 * keep overlapping, goes straight to the blocking lock (spinning only saves a
 * sleep; the kind's other properties are the C library's mutex's own).
 */
#define TABLE_MIN_SLOTS ((size_t)1 << 8)
#define TABLE_MAX_SLOTS ((size_t)1 << 24)

typedef struct {
    _Atomic uintptr_t key; /* the mutex's address; 0 for a free slot */
    atomic_int maxSpins;
} MutexSlot;

static MutexSlot *tableSlots;         /* the reservation; set once under tableLock */
static _Atomic(MutexSlot *) tableBase; /* tableSlots, for the readers */
static atomic_size_t tableMask;        /* slot count - 1 */
static atomic_uint tableSeq;
static size_t tableCount;              /* live entries; tableLock */
static size_t tableUsable;             /* slots made readable and writable; tableLock */
/* Spins briefly before it sleeps: a change holds it for a few probes, and a
 * thread that makes mutexes while another destroys them (objects made on one
 * thread and dropped on another) would otherwise sleep and be woken on it
 * for nearly every one. */
static pthread_mutex_t tableLock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;

static size_t homeSlot(uintptr_t key, size_t mask)
{
    return (size_t)(((uint64_t)key * 0x9E3779B97F4A7C15ull) >> 40) & mask;
}

enum { ENTRY_FOUND, ENTRY_ABSENT, ENTRY_CHANGING };

/* Reads the entry of key: found (with its spin limit), absent, or changing
 * (a change overlapped the read; under tableLock never). */
static int readEntry(uintptr_t key, int *maxSpins)
{
    MutexSlot *slots = atomic_load_explicit(&tableBase, memory_order_acquire);
    if (slots == NULL) {
        return ENTRY_ABSENT;
    }
    unsigned seq = atomic_load_explicit(&tableSeq, memory_order_acquire);
    if (seq & 1u) {
        return ENTRY_CHANGING;
    }
    size_t mask = atomic_load_explicit(&tableMask, memory_order_relaxed);
    int result = ENTRY_ABSENT;
    size_t i = homeSlot(key, mask);
    /* Bounded: a view torn by a change might show no free slot. */
    for (size_t probes = 0; probes <= mask; ++probes, i = (i + 1) & mask) {
        uintptr_t k = atomic_load_explicit(&slots[i].key, memory_order_relaxed);
        if (k == key) {
            *maxSpins = atomic_load_explicit(&slots[i].maxSpins, memory_order_relaxed);
            result = ENTRY_FOUND;
            break;
        }
        if (k == 0) {
            break;
        }
    }
    atomic_thread_fence(memory_order_acquire);
    return atomic_load_explicit(&tableSeq, memory_order_relaxed) == seq ? result : ENTRY_CHANGING;
}

/* The following run under tableLock. */

static void beginChange(void)
{
    atomic_store_explicit(&tableSeq, atomic_load_explicit(&tableSeq, memory_order_relaxed) + 1u,
                          memory_order_relaxed);
    atomic_thread_fence(memory_order_release);
}

static void endChange(void)
{
    atomic_store_explicit(&tableSeq, atomic_load_explicit(&tableSeq, memory_order_relaxed) + 1u,
                          memory_order_release);
}

/* Slot of key, or of the free slot where it would go. */
static size_t slotOf(uintptr_t key)
{
    size_t mask = atomic_load_explicit(&tableMask, memory_order_relaxed);
    size_t i = homeSlot(key, mask);
    for (;;) {
        uintptr_t k = atomic_load_explicit(&tableSlots[i].key, memory_order_relaxed);
        if (k == key || k == 0) {
            return i;
        }
        i = (i + 1) & mask;
    }
}

static void putSlot(size_t i, uintptr_t key, int maxSpins)
{
    atomic_store_explicit(&tableSlots[i].maxSpins, maxSpins, memory_order_relaxed);
    atomic_store_explicit(&tableSlots[i].key, key, memory_order_relaxed);
}

/* Reserves the slots on first use; 0 or ENOMEM. */
static int reserveTable(void)
{
    if (tableSlots != NULL) {
        return 0;
    }
    void *reserved = mmap(NULL, TABLE_MAX_SLOTS * sizeof(MutexSlot), PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) {
        return ENOMEM;
    }
    if (mprotect(reserved, TABLE_MIN_SLOTS * sizeof(MutexSlot), PROT_READ | PROT_WRITE) != 0) {
        munmap(reserved, TABLE_MAX_SLOTS * sizeof(MutexSlot));
        return ENOMEM;
    }
    tableSlots = reserved;
    tableUsable = TABLE_MIN_SLOTS;
    atomic_store_explicit(&tableMask, TABLE_MIN_SLOTS - 1, memory_order_relaxed);
    atomic_store_explicit(&tableBase, tableSlots, memory_order_release);
    return 0;
}

/* Rebuilds the table with the given slot count; 0 or ENOMEM (the table is
 * then unchanged). */
static int resizeTable(size_t slotCount)
{
    size_t oldCount = atomic_load_explicit(&tableMask, memory_order_relaxed) + 1;
    if (slotCount > tableUsable) {
        if (mprotect(tableSlots, slotCount * sizeof(MutexSlot), PROT_READ | PROT_WRITE) != 0) {
            return ENOMEM;
        }
        tableUsable = slotCount;
    }
    struct {
        uintptr_t key;
        int maxSpins;
    } *live = malloc((tableCount > 0 ? tableCount : 1) * sizeof(*live));
    if (live == NULL) {
        return ENOMEM;
    }
    size_t n = 0;
    for (size_t i = 0; i < oldCount; ++i) {
        uintptr_t k = atomic_load_explicit(&tableSlots[i].key, memory_order_relaxed);
        if (k != 0) {
            live[n].key = k;
            live[n].maxSpins = atomic_load_explicit(&tableSlots[i].maxSpins, memory_order_relaxed);
            ++n;
        }
    }
    beginChange();
    for (size_t i = 0; i < oldCount; ++i) {
        atomic_store_explicit(&tableSlots[i].key, 0, memory_order_relaxed);
    }
    atomic_store_explicit(&tableMask, slotCount - 1, memory_order_relaxed);
    for (size_t j = 0; j < n; ++j) {
        putSlot(slotOf(live[j].key), live[j].key, live[j].maxSpins);
    }
    endChange();
    free(live);
    return 0;
}

/* Records a kind 4 mutex with its spin limit; 0 or ENOMEM. */
static int addMutex(const pthread_mutex_t *mutex, int maxSpins)
{
    uintptr_t key = (uintptr_t)mutex;
    pthread_mutex_lock(&tableLock);
    int rc = reserveTable();
    if (rc == 0) {
        size_t i = slotOf(key);
        if (atomic_load_explicit(&tableSlots[i].key, memory_order_relaxed) == 0) {
            size_t slotCount = atomic_load_explicit(&tableMask, memory_order_relaxed) + 1;
            if (2 * (tableCount + 1) > slotCount) {
                rc = slotCount < TABLE_MAX_SLOTS ? resizeTable(2 * slotCount) : ENOMEM;
                i = slotOf(key);
            }
            if (rc == 0) {
                ++tableCount;
            }
        }
        if (rc == 0) {
            beginChange();
            putSlot(i, key, maxSpins);
            endChange();
        }
    }
    pthread_mutex_unlock(&tableLock);
    return rc;
}

static void dropMutex(const pthread_mutex_t *mutex)
{
    uintptr_t key = (uintptr_t)mutex;
    int unused;
    if (readEntry(key, &unused) == ENTRY_ABSENT) {
        return; /* the common case: a mutex of another kind on fresh memory */
    }
    pthread_mutex_lock(&tableLock);
    size_t i = slotOf(key);
    if (atomic_load_explicit(&tableSlots[i].key, memory_order_relaxed) == key) {
        size_t mask = atomic_load_explicit(&tableMask, memory_order_relaxed);
        beginChange();
        /* Move back every later entry of the run that may no longer be
         * reached past the hole at i. */
        size_t hole = i;
        for (size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
            uintptr_t k = atomic_load_explicit(&tableSlots[j].key, memory_order_relaxed);
            if (k == 0) {
                break;
            }
            size_t home = homeSlot(k, mask);
            /* k stays at j when its home lies cyclically in (hole, j]. */
            if (((j - home) & mask) >= ((j - hole) & mask)) {
                putSlot(hole, k, atomic_load_explicit(&tableSlots[j].maxSpins, memory_order_relaxed));
                hole = j;
            }
        }
        atomic_store_explicit(&tableSlots[hole].key, 0, memory_order_relaxed);
        --tableCount;
        endChange();
        if (8 * tableCount < mask + 1 && mask + 1 > TABLE_MIN_SLOTS) {
            (void)resizeTable((mask + 1) / 2); /* without memory the table just stays larger */
        }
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
    pthread_mutex_lock(&tableLock);
    int spins = 0;
    int found = readEntry((uintptr_t)mutex, &spins) == ENTRY_FOUND;
    pthread_mutex_unlock(&tableLock);
    if (!found) {
        return EINVAL;
    }
    *maxSpins = spins;
    return 0;
}

/* Spin limit of the mutex for a lock: 0 for a mutex of another kind, and
 * when table changes keep overlapping the look-up. */
static int spinLimitForLock(const pthread_mutex_t *mutex)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        int spins = 0;
        int rc = readEntry((uintptr_t)mutex, &spins);
        if (rc != ENTRY_CHANGING) {
            return rc == ENTRY_FOUND ? spins : 0;
        }
        rtlibc_cpu_relax();
    }
    return 0;
}

/* Spin phase of a lock: 0 when taken, EBUSY when the tries ran out, another
 * error as the try-lock reported it. The first try comes before the look-up,
 * so that a free mutex is taken without reading the table (for any kind, a
 * failed try followed by the blocking lock is the blocking lock); a kind 4
 * mutex is then tried up to its spin limit in all. */
static int spinPhase(pthread_mutex_t *mutex)
{
    int rc = pthread_mutex_trylock(mutex);
    if (rc != EBUSY) {
        return rc;
    }
    int spins = spinLimitForLock(mutex);
    for (int i = 1; i < spins; ++i) {
        rtlibc_cpu_relax();
        rc = pthread_mutex_trylock(mutex);
        if (rc != EBUSY) {
            return rc;
        }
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
