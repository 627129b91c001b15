// Reports a wait that may last on a thread that must not block unmarked, as
// a kernel's might_sleep does: a pool worker running an item marks its
// thread, a wait the pool knows of (a blocking wait) lifts the mark for its
// time, and every semaphore wait that may block (promise and token waits
// included) and every thread join checks it. A lock is checked only when it
// is held elsewhere and the wait for it lasts: a short wait for a lock is
// normal, a long one means its holder does I/O or waits itself. A report
// counts, and the first one of each kind in the process is logged with the
// thread's mark.
//
// The checks are built where ZIDUD_WAIT_CHECKS is set (every build but a
// Release one); elsewhere the class library's waits carry none, Mark costs
// a call, and Enabled answers false.
#pragma once

#include "Gos.h"

namespace VivedOzuzoveDezezazudNs {
namespace Threading {

class WaitCheck {
public:
    // Sets the calling thread's mark (the text the report names, or null for
    // none) and returns the one it replaces.
    static const char* Mark(const char* mark) noexcept;
    // A wait that may block is about to: reported when the thread is marked.
    static void MightSleep() noexcept;
    // Takes the mutex as GOS_mutex_lock does (timeoutUs < 0) or as
    // GOS_mutex_lock_with_timeout_us does, with their results. On a marked
    // thread a mutex held elsewhere is waited for at most the long-wait bound
    // first, and a wait that goes on past it is reported once; a mutex this
    // thread holds already is taken again at once and never reported.
    static int Lock(GosMutex* mutex, long timeoutUs) noexcept;
    // A lock wait on a pool worker up to this long is normal contention (a
    // holder that only touches memory); one that lasts longer means that the
    // holder does I/O or waits with the lock held, and the worker is lost to
    // the pool meanwhile.
    static constexpr long LongLockWaitUs = 100'000;
    // Sets the bound (the default above) and returns the one it replaces: a
    // test widens it to tell a short wait from a long one on a slow machine.
    static long SetLongLockWaitUs(long us) noexcept;
    // Waits reported in this process so far.
    static long Reported() noexcept;
    static bool Enabled() noexcept;

    // Lifts the calling thread's mark for its scope: for a wait that its
    // caller looks after itself (one whose partner item the waiting worker
    // takes over when the pool has not started it), which loses the pool no
    // worker unseen.
    class Lifted {
    public:
        Lifted() noexcept : mark_(Mark(nullptr)) {}
        ~Lifted() { (void)Mark(mark_); }
        Lifted(const Lifted&) = delete;
        Lifted& operator=(const Lifted&) = delete;

    private:
        const char* mark_;
    };
};

}  // namespace Threading
}  // namespace VivedOzuzoveDezezazudNs
