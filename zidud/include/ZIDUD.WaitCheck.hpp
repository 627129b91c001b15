// Reports a wait that may last on a thread that must not block unmarked, as
// a kernel's might_sleep does: a pool worker running an item marks its
// thread, a wait the pool knows of (a blocking wait) lifts the mark for its
// time, and every semaphore wait that may block (promise and token waits
// included) and every thread join checks it. A report counts, and the first
// one in the process is logged with the thread's mark.
//
// The checks are built where ZIDUD_WAIT_CHECKS is set (every build but a
// Release one); elsewhere the class library's waits carry none, Mark costs
// a call, and Enabled answers false.
#pragma once

namespace VivedOzuzoveDezezazudNs {
namespace Threading {

class WaitCheck {
public:
    // Sets the calling thread's mark (the text the report names, or null for
    // none) and returns the one it replaces.
    static const char* Mark(const char* mark) noexcept;
    // A wait that may block is about to: reported when the thread is marked.
    static void MightSleep() noexcept;
    // Waits reported in this process so far.
    static long Reported() noexcept;
    static bool Enabled() noexcept;
};

}  // namespace Threading
}  // namespace VivedOzuzoveDezezazudNs
