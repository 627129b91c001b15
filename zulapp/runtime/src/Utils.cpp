// The application utilities: timed sleep, promise wait, contract texts of
// the adapters and the processing-time estimate.
#include "Utils.hpp"

#include <sched.h>

#include <cerrno>
#include <ctime>

#include "TimerBio.h"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::PromiseWaitResult;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::WaitToken;
using VivedOzuzoveDezezazudNs::WaitTokenWaitResult;

namespace utils {
namespace {

constexpr const char* UtilsModule = "Utils";

// Sleeps the whole time: after a signal the processor is yielded and the
// rest is slept.
void SleepUs(uint64_t microseconds) {
    timespec request{static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0) {
        if (errno != EINTR) {
            RaiseConditionViolation("Thread::SleepUs(expectedDelay) == ResultOk", UtilsModule, __LINE__);
        }
        (void)sched_yield();
        request = remaining;
    }
}

}  // namespace
}  // namespace utils

void SleepUntil(uint64_t& now, uint64_t target, WaitToken* token) {
    if (now >= target || (token != nullptr && token->IsSignalled())) {
        return;
    }
    // The distance is slept on the monotonic clock, so that a step of the
    // board clock meanwhile neither ends the sleep nor stretches it; one
    // microsecond more covers the rounding of the two clocks' readings.
    const uint64_t end = TIMERBIO_GetMonotonicUs() + (target - now) + 1;
    for (uint64_t reached = TIMERBIO_GetMonotonicUs(); reached < end; reached = TIMERBIO_GetMonotonicUs()) {
        if (token != nullptr) {
            SafeObjectLock lock(*token);
            if (token->signalled) {
                break;
            }
            const WaitTokenWaitResult result = token->Wait(static_cast<long>(end - reached));
            if (result == WaitTokenWaitResult::Fail) {
                RaiseConditionViolation("result != WaitTokenWaitResult::Fail", utils::UtilsModule, __LINE__);
            }
            if (result == WaitTokenWaitResult::Signalled) {
                break;
            }
        } else {
            utils::SleepUs(end - reached);
        }
    }
    now = TIMERBIO_GetTimeUs();
}

PromiseWaitResult WaitForPromise(VivedOzuzoveDezezazudNs::PromiseBase& promise) {
    if (promise.IsInFinalState()) {
        return PromiseWaitResult::Resolved;
    }
    // Without a token and without a time limit the wait ends only at the
    // final state; a failed wait is a broken contract inside it.
    return promise.WaitLocked(-1, nullptr);
}

void RaiseEmptyIterator(int line) {
    RaiseConditionViolation("iterator != NULL", utils::UtilsModule, line);
    std::abort();
}

void RaiseMissingLazyList(int line) {
    RaiseConditionViolation("entry != NULL", utils::UtilsModule, line);
    std::abort();
}

void RaiseEmptyElement(int line) {
    RaiseConditionViolation("objInstanced() == true", utils::UtilsModule, line);
    std::abort();
}

int32_t ProcessingTimeEstimator::Estimate(const ProcessingCoefficients& p, uint64_t d, uint64_t argument1,
                                          uint64_t argument2, IProcessingCostSource& source) const {
    if (!model) {
        RaiseEmptyElement(__LINE__);
    }
    // The model's terms are divided by d: a divisor of 0 has no estimate.
    if (d == 0) {
        LogPrint("Processing time estimate: divisor 0 refused");
        return -1;
    }
    const ProcessingTimingModel& m = *model;
    const uint64_t* c = p.c;
    const uint64_t t = m.n + 4;
    uint64_t x = ((t / 32) * c[9] + (t % 32) * c[10] + m.n * c[11] + c[12]) * m.k;
    const int64_t s = source.JobStorageCost(m, d, argument1, argument2);
    if (s == -1) {
        return -1;
    }
    x = x / d + static_cast<uint64_t>(s) + (m.a1 * c[4] + m.a2 * c[5]) * m.f / d + c[8] + m.b1 * c[6] + m.b2 * c[7];
    uint64_t w = 0;
    uint64_t h = 0;
    source.ComputeAcquisitionWindow(w, h);
    const uint64_t total = c[0] + c[3] + (w * c[2] + c[1]) * h + x;
    return static_cast<int32_t>((total + 999999) / 1000000);
}

}  // namespace ORK710_NS
