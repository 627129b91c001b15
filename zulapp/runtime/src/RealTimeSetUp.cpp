// The scheduling right and the priority and niceness ranges.
#include <sched.h>
#include <sys/capability.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>

#include "ApplicationEntry.hpp"

namespace real_time_set_up {
namespace {

constexpr int32_t LowestNice = -20;
constexpr int32_t HighestNice = 19;

// Maps the platform's "unlimited" marker to UINT64_MAX, the value IsSet recognises.
uint64_t LimitValue(rlim_t limit) { return limit == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit); }

// Zero and unlimited both count as no limit, so the callers fall back to their own bound.
bool IsSet(uint64_t limit) { return limit != 0 && limit != UINT64_MAX; }

}  // namespace
}  // namespace real_time_set_up

SchedulingFacts ReadSchedulingFacts() {
    SchedulingFacts facts;
    cap_t capabilities = ::cap_get_proc();
    if (capabilities != nullptr) {
        cap_flag_value_t value = CAP_CLEAR;
        if (::cap_get_flag(capabilities, CAP_SYS_NICE, CAP_EFFECTIVE, &value) == 0) {
            facts.capabilitiesRead = true;
            facts.hasSysNice = value == CAP_SET;
        }
        ::cap_free(capabilities);
    }
    facts.rrPriorityMin = ::sched_get_priority_min(SCHED_RR);
    facts.rrPriorityMax = ::sched_get_priority_max(SCHED_RR);
    // getpriority may return -1 as a real niceness, so errno is cleared first and tells an error
    // apart from that value; an error is recorded as 0.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    facts.currentNice = nice == -1 && errno != 0 ? 0 : nice;
    struct rlimit rtPriority = {};
    struct rlimit niceLimit = {};
    // The second call is skipped if the first fails; the zeroed structs keep the values read below
    // defined in that case.
    facts.limitsRead = ::getrlimit(RLIMIT_RTPRIO, &rtPriority) == 0 && ::getrlimit(RLIMIT_NICE, &niceLimit) == 0;
    facts.rtPriorityLimit = real_time_set_up::LimitValue(rtPriority.rlim_cur);
    facts.niceLimit = real_time_set_up::LimitValue(niceLimit.rlim_cur);
    return facts;
}

// Turns the facts into permitted ranges. rtPriorityMin and niceMax are written before any check,
// so they change even when false is returned; the other two bounds are set only after all checks
// pass.
bool SetUpRealTime(RealTimeSettings& settings, const SchedulingFacts& facts) {
    settings.rtPriorityMin = facts.rrPriorityMin;
    settings.niceMax = real_time_set_up::HighestNice;
    if (!facts.capabilitiesRead) {
        std::puts("Reading capabilities error!");
        return false;
    }
    const int32_t workingMaxPriority = facts.rrPriorityMax;
    int32_t workingLowestNice = real_time_set_up::LowestNice;
    if (!facts.hasSysNice) {
        if (settings.schedulingPolicy == 2) {
            std::puts("Scheduling class not permitted error!");
            return false;
        }
        // Without CAP_SYS_NICE the present niceness is the floor, unless a set RLIMIT_NICE
        // replaces it below.
        workingLowestNice = facts.currentNice;
    }
    if (!facts.limitsRead) {
        std::puts("User limit accessing error!");
        return false;
    }
    // The lower bound wins: with a maximum of 99, a limit of 50 gives 50.
    settings.rtPriorityMax = real_time_set_up::IsSet(facts.rtPriorityLimit) &&
                                     facts.rtPriorityLimit < static_cast<uint64_t>(workingMaxPriority)
                                 ? static_cast<int32_t>(facts.rtPriorityLimit)
                                 : workingMaxPriority;
    // The kernel lets a process lower its niceness down to 20 - RLIMIT_NICE.
    if (real_time_set_up::IsSet(facts.niceLimit)) {
        // A limit of 30 gives 20 - 30 = -10. From 40 upwards the result is held at -20, which also
        // keeps huge limits away from the narrowing cast.
        settings.niceMin =
            facts.niceLimit >= 40 ? real_time_set_up::LowestNice : 20 - static_cast<int32_t>(facts.niceLimit);
    } else {
        settings.niceMin = workingLowestNice;
    }
    return true;
}
