// The wait-handle time-out convention in one place: -1 waits without limit, 0
// tries once, a positive value bounds the wait (microseconds); other negative
// values are refused. Used by the threading classes, wait tokens and promises.
#pragma once

#include "ZIDUD.Threading.hpp"

namespace VivedOzuzoveDezezazudNs {
namespace Threading {

enum class TimeoutKind { Refused, Unlimited, Try, Bounded };

constexpr TimeoutKind KindOfTimeout(long timeoutUs) noexcept {
    return timeoutUs < -1 ? TimeoutKind::Refused
           : timeoutUs == -1 ? TimeoutKind::Unlimited
           : timeoutUs == 0  ? TimeoutKind::Try
                             : TimeoutKind::Bounded;
}

// Waits for a release of the semaphore: ResultOk, ResultError_WaitTimedOut when
// the time ran out (a try that finds no count included), ResultBadArgument for a
// refused time-out, or the semaphore's failure.
inline int WaitForRelease(Semaphore& semaphore, long timeoutUs) {
    switch (KindOfTimeout(timeoutUs)) {
    case TimeoutKind::Refused:
        return ResultBadArgument;
    case TimeoutKind::Unlimited:
        return semaphore.WaitOne();
    case TimeoutKind::Try:
        return semaphore.WaitOne(0L) == ResultOk ? int{ResultOk} : int{ResultError_WaitTimedOut};
    case TimeoutKind::Bounded:
        break;
    }
    return semaphore.WaitOne(timeoutUs);
}

}  // namespace Threading
}  // namespace VivedOzuzoveDezezazudNs
