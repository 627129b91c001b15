/* Simulated time.
 * Alone, an instance's time is CLOCK_MONOTONIC slowed down by the time scale, from a shared epoch.
 * Stations on one simulated bus share a clock segment instead: its time moves only while every
 * participant (each station's task and UART simulator) waits for time and no bus packet is on its
 * way, and never faster than the time scale allows. A station that the host schedules late thus
 * holds the others' time still instead of letting their time-outs run out.
 * Waiters sleep on a futex of the segment rather than a process-shared condition variable:
 * stations are killed at the end of a test, and a condition variable whose waiter was killed
 * can block the next broadcast for ever. */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "host_clock.h"
#include "host_port.h"
#include "port.h"

#define NEVER UINT64_MAX
#define CLOCK_PARTICIPANTS 32
/* How long the task's reads of the tick counter and its rounds wait for time to pass. */
#define TASK_WAIT_SIM_NS 4000u
/* After a stall, time may catch up on the real clock by this much, no more. */
#define CATCH_UP_REAL_NS 1000000u
/* Waiters look again after this long even without a signal. */
#define RECHECK_REAL_NS 100000000u

struct clock_participant {
    uint32_t used;
    uint32_t running;
    uint32_t wake_pending;
    uint64_t deadline_ns;
};

struct shared_clock {
    pthread_mutex_t mutex; /* robust: a station killed while holding it does not block the others */
    uint32_t changes;      /* futex word: moves on at every change waiters look for */
    uint64_t now_ns;       /* read without the lock */
    int64_t busy;          /* running participants and packets on their way */
    uint32_t time_scale;
    uint64_t anchor_real_ns, anchor_sim_ns;
    struct clock_participant part[CLOCK_PARTICIPANTS];
};

static struct port_host_params params;
static int params_set;

static struct shared_clock *shared;
static int shared_fd = -1;

/* Alone: one generation counter that every event moves on. */
static pthread_mutex_t local_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t local_cond;
static pthread_once_t local_once = PTHREAD_ONCE_INIT;
static uint64_t local_generation;
static __thread uint64_t seen_generation;

/* This thread's participant in the shared clock, and this process's task participants. */
static __thread int my_part = -1;
static int task_parts[CLOCK_PARTICIPANTS];
static int task_part_count;

static long env_long(const char *name, long fallback)
{
    const char *v = getenv(name);
    if (!v || !*v)
        return fallback;
    char *end;
    long long x = strtoll(v, &end, 10);
    return *end ? fallback : (long)x;
}

uint64_t port_host_monotonic_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static struct timespec to_timespec(uint64_t ns)
{
    struct timespec ts = {(time_t)(ns / 1000000000ull), (long)(ns % 1000000000ull)};
    return ts;
}

/* ---------------------------------------------------------------- shared segment */

static void shared_lock(void)
{
    if (pthread_mutex_lock(&shared->mutex) == EOWNERDEAD)
        pthread_mutex_consistent(&shared->mutex);
}

static void shared_unlock(void)
{
    pthread_mutex_unlock(&shared->mutex);
}

/* With the lock held: wakes every waiter of every station. */
static void shared_signal(void)
{
    __atomic_add_fetch(&shared->changes, 1u, __ATOMIC_RELEASE);
    syscall(SYS_futex, &shared->changes, FUTEX_WAKE, INT_MAX, NULL, NULL, 0);
}

/* Drops the lock, sleeps until a signal or the real time until_ns, and takes the lock again. */
static void shared_sleep(uint64_t until_ns)
{
    uint32_t seen = __atomic_load_n(&shared->changes, __ATOMIC_ACQUIRE);
    shared_unlock();
    struct timespec ts = {(time_t)(until_ns / 1000000000ull), (long)(until_ns % 1000000000ull)};
    syscall(SYS_futex, &shared->changes, FUTEX_WAIT_BITSET, seen, &ts, NULL, FUTEX_BITSET_MATCH_ANY);
    shared_lock();
}

static int attach(int fd)
{
    void *p = mmap(NULL, sizeof(struct shared_clock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        return -1;
    shared = p;
    shared_fd = fd;
    task_part_count = 0;
    return 0;
}

int port_host_clock_create(uint32_t time_scale)
{
    int fd = memfd_create("tavul-clock", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    if (ftruncate(fd, sizeof(struct shared_clock)) != 0 || attach(fd) != 0) {
        close(fd);
        return -1;
    }
    memset(shared, 0, sizeof *shared);
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&shared->mutex, &ma);
    pthread_mutexattr_destroy(&ma);
    shared->time_scale = time_scale ? time_scale : 1;
    shared->anchor_real_ns = port_host_monotonic_ns();
    return fd;
}

void port_host_clock_release(void)
{
    if (!shared)
        return;
    munmap(shared, sizeof *shared);
    close(shared_fd);
    shared = NULL;
    shared_fd = -1;
}

void port_host_bus_transit(int delta)
{
    if (!shared)
        return;
    shared_lock();
    shared->busy += delta;
    if (shared->busy == 0)
        shared_signal();
    shared_unlock();
}

/* Moves time to the earliest deadline when nobody runs and nothing travels. Returns 0 when
 * it did or cannot, otherwise the real time before which the pace forbids it. */
static uint64_t try_advance(void)
{
    struct shared_clock *c = shared;
    if (c->busy != 0)
        return 0;
    uint64_t target = NEVER;
    for (int i = 0; i < CLOCK_PARTICIPANTS; i++)
        if (c->part[i].used && !c->part[i].running && c->part[i].deadline_ns < target)
            target = c->part[i].deadline_ns;
    if (target == NEVER)
        return 0;
    uint64_t now = __atomic_load_n(&c->now_ns, __ATOMIC_ACQUIRE);
    if (target < now)
        target = now;
    uint64_t real = port_host_monotonic_ns();
    uint64_t paced = c->anchor_real_ns + (target - c->anchor_sim_ns) * c->time_scale;
    if (real < paced)
        return paced;
    if (real > paced + CATCH_UP_REAL_NS) {
        c->anchor_real_ns = real - CATCH_UP_REAL_NS;
        c->anchor_sim_ns = target;
    }
    __atomic_store_n(&c->now_ns, target, __ATOMIC_RELEASE);
    for (int i = 0; i < CLOCK_PARTICIPANTS; i++) {
        struct clock_participant *p = &c->part[i];
        if (p->used && !p->running && p->deadline_ns <= target) {
            p->running = 1;
            c->busy++;
        }
    }
    shared_signal();
    return 0;
}

static void shared_wait(uint64_t deadline_ns)
{
    struct shared_clock *c = shared;
    shared_lock();
    struct clock_participant *p = &c->part[my_part];
    if (p->wake_pending) {
        p->wake_pending = 0;
        shared_unlock();
        return;
    }
    p->running = 0;
    p->deadline_ns = deadline_ns;
    c->busy--;
    while (!p->running) {
        uint64_t until = try_advance();
        if (p->running)
            break;
        uint64_t recheck = port_host_monotonic_ns() + RECHECK_REAL_NS;
        if (until == 0 || until > recheck)
            until = recheck;
        shared_sleep(until);
    }
    p->wake_pending = 0;
    shared_unlock();
}

int port_host_clock_add(void)
{
    if (!shared)
        return -1;
    int id = -1;
    shared_lock();
    for (int i = 0; i < CLOCK_PARTICIPANTS; i++) {
        if (!shared->part[i].used) {
            shared->part[i] = (struct clock_participant){.used = 1, .running = 1};
            shared->busy++;
            id = i;
            break;
        }
    }
    shared_unlock();
    return id;
}

void port_host_clock_adopt(int id)
{
    my_part = id;
}

void port_host_clock_leave(int id)
{
    if (!shared || id < 0)
        return;
    shared_lock();
    struct clock_participant *p = &shared->part[id];
    if (p->used && p->running)
        shared->busy--;
    p->used = 0;
    shared_signal();
    shared_unlock();
    if (my_part == id)
        my_part = -1;
}

/* ---------------------------------------------------------------- either clock */

static void local_init(void)
{
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&local_cond, &a);
    pthread_condattr_destroy(&a);
}

void port_host_configure(const struct port_host_params *p)
{
    params = *p;
    if (params.time_scale == 0)
        params.time_scale = 1;
    if (params.tx_buffers == 0)
        params.tx_buffers = 256;
    params_set = 1;
    if (params.clock_fd >= 0 && !shared && attach(params.clock_fd) == 0)
        params.time_scale = shared->time_scale;
}

const struct port_host_params *port_host_params(void)
{
    if (!params_set) {
        struct port_host_params p;
        p.rpmsg_fd = (int)env_long("TAVUL_RPMSG_FD", -1);
        p.bus_fd = (int)env_long("TAVUL_BUS_FD", -1);
        p.clock_fd = (int)env_long("TAVUL_CLOCK_FD", -1);
        p.time_scale = (uint32_t)env_long("TAVUL_TIME_SCALE", 1);
        const char *e = getenv("TAVUL_EPOCH_NS");
        p.epoch_ns = e ? strtoull(e, NULL, 10) : port_host_monotonic_ns();
        p.tx_buffers = (uint32_t)env_long("TAVUL_TX_BUFFERS", 256);
        port_host_configure(&p);
        /* Fine sleeps: the simulated character times are short. */
        prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    }
    return &params;
}

uint64_t port_host_sim_now_ns(void)
{
    if (shared)
        return __atomic_load_n(&shared->now_ns, __ATOMIC_ACQUIRE);
    const struct port_host_params *p = port_host_params();
    uint64_t now = port_host_monotonic_ns();
    return now > p->epoch_ns ? (now - p->epoch_ns) / p->time_scale : 0;
}

void port_host_clock_wait(uint64_t deadline_ns)
{
    if (shared) {
        if (my_part < 0) {
            /* A thread that waits on time for the first time is one of the firmware's tasks. */
            my_part = port_host_clock_add();
            if (my_part < 0)
                abort(); /* more participants than the segment holds */
            shared_lock();
            task_parts[task_part_count++] = my_part;
            shared_unlock();
        }
        shared_wait(deadline_ns);
        return;
    }
    pthread_once(&local_once, local_init);
    const struct port_host_params *p = port_host_params();
    pthread_mutex_lock(&local_mutex);
    while (local_generation == seen_generation) {
        uint64_t now = port_host_sim_now_ns();
        if (now >= deadline_ns)
            break;
        if (deadline_ns == NEVER) {
            pthread_cond_wait(&local_cond, &local_mutex);
        } else {
            struct timespec ts = to_timespec(p->epoch_ns + deadline_ns * p->time_scale);
            if (pthread_cond_timedwait(&local_cond, &local_mutex, &ts) == ETIMEDOUT)
                break;
        }
    }
    seen_generation = local_generation;
    pthread_mutex_unlock(&local_mutex);
}

void port_host_clock_wake(int id)
{
    if (shared) {
        if (id < 0)
            return;
        shared_lock();
        struct clock_participant *p = &shared->part[id];
        if (p->used) {
            if (p->running) {
                p->wake_pending = 1;
            } else {
                p->running = 1;
                shared->busy++;
                shared_signal();
            }
        }
        shared_unlock();
        return;
    }
    pthread_once(&local_once, local_init);
    pthread_mutex_lock(&local_mutex);
    local_generation++;
    pthread_cond_broadcast(&local_cond);
    pthread_mutex_unlock(&local_mutex);
}

void port_host_interrupt_event(void)
{
    if (!shared) {
        port_host_clock_wake(-1);
        return;
    }
    int ids[CLOCK_PARTICIPANTS];
    shared_lock();
    int n = task_part_count;
    memcpy(ids, task_parts, sizeof ids);
    shared_unlock();
    for (int i = 0; i < n; i++)
        port_host_clock_wake(ids[i]);
}

void port_host_sleep_until(uint64_t sim_ns)
{
    while (port_host_sim_now_ns() < sim_ns)
        port_host_clock_wait(sim_ns);
}

/* GPT1: 100 ticks per simulated us. */
void port_gpt1_start(void)
{
    port_host_params();
}

/* The task spins on the counter; each read lets a little simulated time pass, or ends early
 * when an interrupt handler ran. */
uint32_t port_gpt1_count(void)
{
    port_host_clock_wait(port_host_sim_now_ns() + TASK_WAIT_SIM_NS);
    return (uint32_t)(port_host_sim_now_ns() / 10u);
}

void port_task_round(void)
{
    port_host_clock_wait(port_host_sim_now_ns() + TASK_WAIT_SIM_NS);
}
