// Initialises the operating-system layer once per test process, before any test runs:
// round-robin as class 0 when this machine allows it, else the normal class.
// GOS_TEST_POLICY=OTHER forces the normal-class configuration (used by the tests that
// check the mapping under SCHED_OTHER in a process of their own).
#include "GosTestSupport.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

bool RoundRobinAllowed()
{
    bool allowed = false;
    std::thread probe([&] {
        sched_param param{};
        param.sched_priority = sched_get_priority_min(SCHED_RR);
        allowed = pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;
    });
    probe.join();
    return allowed;
}

bool roundRobin = false;

const bool initialised = [] {
    const char *forced = std::getenv("GOS_TEST_POLICY");
    bool other = forced != nullptr && std::strcmp(forced, "OTHER") == 0;
    GosConfiguration cfg{};
    cfg.defaultCpuMask = UINT64_MAX;
    cfg.maxSpins = 100;
    cfg.niceLeast = 19;
    cfg.rtMin = sched_get_priority_min(SCHED_RR);
    cfg.rtMax = sched_get_priority_max(SCHED_RR);
    roundRobin = !other && RoundRobinAllowed();
    cfg.policy = roundRobin ? GOS_POLICY_RR : GOS_POLICY_OTHER;
    // Lowering the nice value needs privileges; without them start from the current one.
    cfg.niceBest = geteuid() == 0 ? -20 : getpriority(PRIO_PROCESS, 0);
    return _initLowOS_(&cfg, 0) == GOS_OK;
}();

} // namespace

bool gostest::RoundRobinConfigured()
{
    return initialised && roundRobin;
}
