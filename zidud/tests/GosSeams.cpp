/*
 * Replaces two calls of the operating-system layer at link time, so that tests can log semaphore
 * releases and hold back new tasks. Each replacement checks an atomic flag: when it is off, the
 * call goes straight to the real function; when on, the release is logged or the task entry is
 * swapped first. The test-side classes switch these flags in their constructors and destructors.
 * The log, the flags and the gate are shared by the whole process, so only one object of each
 * class may live at a time.
 */
#include "GosSeams.h"

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <mutex>

#include "Gos.h"

extern "C" {
int __real_GOS_counting_sema_signal_ext(GosSemaphore* semaphore, int count, int maximum);
int __real_GOS_task_create(GosTaskHandle* handle, const GosTaskDescription* description);
// The seams the linker puts in their place (--wrap).
int __wrap_GOS_counting_sema_signal_ext(GosSemaphore* semaphore, int count, int maximum);
int __wrap_GOS_task_create(GosTaskHandle* handle, const GosTaskDescription* description);
}

namespace gos_seams {
namespace {

std::mutex logGuard;
std::vector<const void*> releases;
std::atomic<bool> recording{false};
// Written before the recording flag is set with release order; a thread that reads the flag as
// true with acquire order therefore sees this value too.
pthread_t recordingThread;

// Entry and argument of a held task, kept until the task has copied them.
struct HeldEntry {
    GosTaskEntry entry;
    void* argument;
};

std::atomic<bool> holding{false};
sem_t gate;

// Runs in place of the real entry. It copies and frees its record before waiting, so a task
// destroyed at the gate leaves no record behind. The post after the wait hands the token on, so
// one release lets all held tasks through in turn.
void HeldTaskMain(void* argument) {
    HeldEntry held = *static_cast<HeldEntry*>(argument);
    delete static_cast<HeldEntry*>(argument);
    // A cancellation point: destroying the task ends it here.
    while (sem_wait(&gate) != 0) {
    }
    (void)sem_post(&gate);
    held.entry(held.argument);
}

}  // namespace
}  // namespace gos_seams

extern "C" int __wrap_GOS_counting_sema_signal_ext(GosSemaphore* semaphore, int count, int maximum) {
    if (gos_seams::recording.load(std::memory_order_acquire) &&
        pthread_equal(pthread_self(), gos_seams::recordingThread)) {
        std::lock_guard<std::mutex> lock(gos_seams::logGuard);
        // Logged before the real call, so the log keeps call order even if a woken thread runs at
        // once.
        gos_seams::releases.push_back(semaphore);
    }
    return __real_GOS_counting_sema_signal_ext(semaphore, count, maximum);
}

extern "C" int __wrap_GOS_task_create(GosTaskHandle* handle, const GosTaskDescription* description) {
    if (!gos_seams::holding.load(std::memory_order_acquire) || description == nullptr) {
        return __real_GOS_task_create(handle, description);
    }
    GosTaskDescription changed = *description;
    auto* held = new gos_seams::HeldEntry{description->entry, description->argument};
    changed.entry = &gos_seams::HeldTaskMain;
    changed.argument = held;
    const int result = __real_GOS_task_create(handle, &changed);
    // No task will run to free the record when creation fails, so it is freed here.
    if (result != GOS_OK) {
        delete held;
    }
    return result;
}

namespace zidudtest {

SemaphoreReleaseLog::SemaphoreReleaseLog() {
    using namespace gos_seams;
    std::lock_guard<std::mutex> lock(logGuard);
    releases.clear();
    recordingThread = pthread_self();
    recording.store(true, std::memory_order_release);
}

SemaphoreReleaseLog::~SemaphoreReleaseLog() {
    gos_seams::recording.store(false, std::memory_order_release);
}

std::size_t SemaphoreReleaseLog::Count() const {
    std::lock_guard<std::mutex> lock(gos_seams::logGuard);
    return gos_seams::releases.size();
}

int SemaphoreReleaseLog::PositionIn(const void* object, std::size_t size) const {
    using namespace gos_seams;
    std::lock_guard<std::mutex> lock(logGuard);
    const auto* begin = static_cast<const unsigned char*>(object);
    for (std::size_t i = 0; i < releases.size(); ++i) {
        const auto* at = static_cast<const unsigned char*>(releases[i]);
        // The range is half open: for an object of 64 bytes, offsets 0 to 63 match and 64 does
        // not.
        if (at >= begin && at < begin + size) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

HeldTaskEntries::HeldTaskEntries() {
    (void)sem_init(&gos_seams::gate, 0, 0);
    gos_seams::holding.store(true, std::memory_order_release);
}

void HeldTaskEntries::Release() {
    gos_seams::holding.store(false, std::memory_order_release);
    (void)sem_post(&gos_seams::gate);
}

HeldTaskEntries::~HeldTaskEntries() {
    Release();
}

}  // namespace zidudtest
