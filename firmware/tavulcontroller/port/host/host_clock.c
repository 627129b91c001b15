/* Simulated time: CLOCK_MONOTONIC slowed down by the time scale, shared by all instances through the epoch. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <time.h>

#include "host_port.h"
#include "port.h"

static struct port_host_params params;
static int params_set;

static long env_long(const char *name, long fallback)
{
    const char *v = getenv(name);
    if (!v || !*v)
        return fallback;
    char *end;
    long long x = strtoll(v, &end, 10);
    return *end ? fallback : (long)x;
}

void port_host_configure(const struct port_host_params *p)
{
    params = *p;
    if (params.time_scale == 0)
        params.time_scale = 1;
    if (params.tx_buffers == 0)
        params.tx_buffers = 256;
    params_set = 1;
}

const struct port_host_params *port_host_params(void)
{
    if (!params_set) {
        struct port_host_params p;
        p.rpmsg_fd = (int)env_long("TAVUL_RPMSG_FD", -1);
        p.bus_fd = (int)env_long("TAVUL_BUS_FD", -1);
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

uint64_t port_host_monotonic_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

uint64_t port_host_sim_now_ns(void)
{
    const struct port_host_params *p = port_host_params();
    uint64_t now = port_host_monotonic_ns();
    return now > p->epoch_ns ? (now - p->epoch_ns) / p->time_scale : 0;
}

void port_host_sleep_until(uint64_t sim_ns)
{
    const struct port_host_params *p = port_host_params();
    uint64_t real = p->epoch_ns + sim_ns * p->time_scale;
    struct timespec ts = {(time_t)(real / 1000000000ull), (long)(real % 1000000000ull)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR) {
    }
}

/* GPT1: 100 ticks per simulated us. The task spins on it, so each read also gives the CPU away briefly. */
void port_gpt1_start(void)
{
    port_host_params();
}

/* The task polls for work without pause. On a PC each read of the counter therefore waits
 * a little: until the next simulated interrupt, or at most a few simulated microseconds. */
#define GPT1_READ_WAIT_SIM_NS 4000u

static pthread_mutex_t event_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t event_cond;
static pthread_once_t event_once = PTHREAD_ONCE_INIT;
static uint64_t event_generation;
static __thread uint64_t seen_generation;

static void event_init(void)
{
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&event_cond, &a);
    pthread_condattr_destroy(&a);
}

void port_host_interrupt_event(void)
{
    pthread_once(&event_once, event_init);
    pthread_mutex_lock(&event_mutex);
    event_generation++;
    pthread_cond_broadcast(&event_cond);
    pthread_mutex_unlock(&event_mutex);
}

uint32_t port_gpt1_count(void)
{
    pthread_once(&event_once, event_init);
    uint64_t wait = (uint64_t)GPT1_READ_WAIT_SIM_NS * port_host_params()->time_scale;
    uint64_t real = port_host_monotonic_ns() + wait;
    struct timespec until = {(time_t)(real / 1000000000ull), (long)(real % 1000000000ull)};
    pthread_mutex_lock(&event_mutex);
    while (event_generation == seen_generation)
        if (pthread_cond_timedwait(&event_cond, &event_mutex, &until) == ETIMEDOUT)
            break;
    seen_generation = event_generation;
    pthread_mutex_unlock(&event_mutex);
    return (uint32_t)(port_host_sim_now_ns() / 10u);
}

