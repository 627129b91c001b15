// Seams into the operating-system layer for tests that must see an order or a
// state only a race would reach otherwise. The test binary is linked with
// --wrap for the wrapped calls, so the class library's own calls pass through here.
#pragma once

#include <cstddef>
#include <vector>

namespace zidudtest {

// Records, while it lives, every counting-semaphore release the class library makes
// on the thread that created it (Notifier and Semaphore releases, in call order).
class SemaphoreReleaseLog {
public:
    SemaphoreReleaseLog();
    ~SemaphoreReleaseLog();
    SemaphoreReleaseLog(const SemaphoreReleaseLog&) = delete;
    SemaphoreReleaseLog& operator=(const SemaphoreReleaseLog&) = delete;

    // Position of the first release of a semaphore inside the object, or -1.
    template <class T>
    int PositionOf(const T& object) const {
        return PositionIn(&object, sizeof(T));
    }
    std::size_t Count() const;

private:
    int PositionIn(const void* object, std::size_t size) const;
};

// While it lives, tasks created by the class library do not run their entry until
// they are cancelled or Release is called.
class HeldTaskEntries {
public:
    HeldTaskEntries();
    ~HeldTaskEntries();
    HeldTaskEntries(const HeldTaskEntries&) = delete;
    HeldTaskEntries& operator=(const HeldTaskEntries&) = delete;
    // Lets every held task and every later one run its entry.
    void Release();
};

}  // namespace zidudtest
