/*
 * Brings up the task layer and the board clock once per process, reads thread names and states
 * from /proc/self/task, and polls conditions against a deadline. EnsureRuntime goes first, because
 * the base time it sets keeps later stamps from reading 0. The thread helpers share kernel task
 * ids: OwnTask and TasksNamed supply them, and StaysSleeping takes one.
 */
#include "ThreadPoolTestSupport.h"


#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "Gos.h"
#include "GosDesktop.h"
#include "TimerBio.h"

namespace runtimetest {

bool EnsureRuntime() {
    // The static initializer runs once, so a failed start is remembered and later calls return
    // false without trying again.
    static const bool ready = [] {
        if (GOSDESKTOP_InitOs(0) != GOS_OK) {
            return false;
        }
        if (TIMERBIO_GetBaseTimeNs() == 0) {
            // One microsecond back, so that no stamp taken from now on reads 0.
            TIMERBIO_SetBaseTimeNs(TIMERBIO_GetRealTimeNs() - 1000);
        }
        return true;
    }();
    return ready;
}

int NormalPriority() {
    return static_cast<int>(GOS_task_get_priority_class() | GOS_task_get_max_priority());
}

pid_t OwnTask() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

namespace {

// Whether the task is blocked in the kernel now (state S in its stat).
bool Sleeping(pid_t task) {
    if (task == 0) {
        return false;
    }
    std::ifstream stat("/proc/self/task/" + std::to_string(task) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The line reads like "12 (a) b) S 1", and the name may itself hold brackets, so the last one
    // counts: here it is at index 8 and the state at 10. A task that is gone leaves the line empty
    // and counts as not sleeping.
    const std::size_t end = line.rfind(')');
    return end != std::string::npos && line.size() > end + 2 && line[end + 2] == 'S';
}

}  // namespace

bool StaysSleeping(pid_t task) {
    for (int look = 0; look < 3; ++look) {
        if (!Sleeping(task)) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<pid_t> TasksNamed(const std::string& name) {
    std::vector<pid_t> found;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return found;
    }
    while (const dirent* entry = ::readdir(tasks)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) {
            found.push_back(static_cast<pid_t>(std::stoi(entry->d_name)));
        }
    }
    ::closedir(tasks);
    return found;
}

int ThreadsNamed(const std::string& name) {
    return static_cast<int>(TasksNamed(name).size());
}

bool WaitUntil(bool (*condition)(void*), void* argument) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(kGenerousUs);
    while (!condition(argument)) {
        // Checked after the condition, so a condition that holds on the last poll still counts.
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

SharedPtr<ThreadPool> MakeStartedPool(uint64_t workers, const char* name) {
    SharedPtr<ThreadPool> pool =
        MakeShared<ThreadPool>(workers, NormalPriority(), VivedOzuzoveDezezazudNs::String(name), UINT64_MAX);
    // A pool that fails to start is dropped here, so callers need to test only the pointer.
    if (pool && !pool->Start()) {
        return SharedPtr<ThreadPool>();
    }
    return pool;
}

}  // namespace runtimetest
