#include "GosDesktop.h"

#include "FineTimer.h"
#include "GosInternal.h"

#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

static void *probeRoundRobin(void *result)
{
    struct sched_param param;
    memset(&param, 0, sizeof param);
    param.sched_priority = sched_get_priority_min(SCHED_RR);
    *(int *)result = pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;
    return NULL;
}

/* Runs a probe on a thread of its own, so that what it tries changes no
 * other thread; its answer, 0 when no thread could be made. */
static int probeOnThread(void *(*probe)(void *))
{
    int allowed = 0;
    pthread_t thread;
    if (pthread_create(&thread, NULL, probe, &allowed) != 0) {
        return 0;
    }
    pthread_join(thread, NULL);
    return allowed;
}

int GOSDESKTOP_RoundRobinAllowed(void)
{
    return probeOnThread(probeRoundRobin);
}

/* Whether this thread may raise its priority above the normal nice level:
 * a root user namespace has the user id 0 but not that right. */
static void *probeNiceLowering(void *result)
{
    *(int *)result = setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), -20) == 0;
    return NULL;
}


/* Every CPU, on a PC: those the calling thread may run on (the first 64), so
 * that what is sized per CPU of the default mask (the web server's workers)
 * counts this machine's CPUs or the ones the process was given, not 64. All
 * 64 bits when the affinity cannot be read. */
static uint64_t allowedCpus(void)
{
    const uint64_t mask = gos_calling_thread_cpu_mask();
    return mask != 0 ? mask : UINT64_MAX;
}

GosConfiguration GOSDESKTOP_Configuration(int roundRobin)
{
    GosConfiguration cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.defaultCpuMask = allowedCpus();
    cfg.maxSpins = 100;
    /* The least urgent level runs at the process's own nice value: below it, a
     * thread of a test is starved by any busy neighbour (the other tests of a
     * parallel run, a loaded build machine). Lowering the nice value needs
     * privileges; without them every level runs at the current one. */
    const int own = getpriority(PRIO_PROCESS, 0);
    cfg.niceLeast = own;
    cfg.niceBest = probeOnThread(probeNiceLowering) ? -20 : own;
    cfg.rtMin = sched_get_priority_min(SCHED_RR);
    cfg.rtMax = sched_get_priority_max(SCHED_RR);
    cfg.policy = roundRobin ? GOS_POLICY_RR : GOS_POLICY_OTHER;
    return cfg;
}

static pthread_mutex_t initLock = PTHREAD_MUTEX_INITIALIZER;
static int fineTimerResult = 1; /* 1: not tried yet */

int GOSDESKTOP_InitOs(int roundRobin)
{
    pthread_mutex_lock(&initLock);
    int result = GOS_OK;
    if (GOS_get_configuration()->notInitialised) {
        GosConfiguration cfg = GOSDESKTOP_Configuration(roundRobin);
        result = _initLowOS_(&cfg, 0) == GOS_OK ? GOS_OK : GOS_ERROR;
    }
    pthread_mutex_unlock(&initLock);
    return result;
}

int GOSDESKTOP_InitFineTimer(void)
{
    if (GOSDESKTOP_InitOs(0) != GOS_OK) {
        return GOS_ERROR;
    }
    pthread_mutex_lock(&initLock);
    if (fineTimerResult == 1) {
        fineTimerResult = FINETIMER_Init(UINT64_MAX) == 0 ? GOS_OK : GOS_ERROR;
    }
    int result = fineTimerResult;
    pthread_mutex_unlock(&initLock);
    return result;
}
