// The workers of a model of the processing pool that runs none of our code:
// one thread per given CPU mask, pinned to it and at a given priority word of
// the task layer (the pool's), each running the range of work the calling
// thread posts to it and then waiting for its next one, asleep on a futex or,
// where told so, spinning. The last worker to finish a window posts the
// window's number, which the caller awaits asleep or spinning.
#pragma once

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "Gos.h"

namespace zulbench {

inline bool PinCallingThread(uint64_t mask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < 64; ++cpu) {
        if ((mask >> cpu) & 1u) {
            CPU_SET(cpu, &set);
        }
    }
    return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A word one thread advances and others wait on, with the futex calls of a
// semaphore's post and wait. A waiter counts itself among the sleepers before
// its last look at the word, and a post wakes whenever one is counted: a post
// between that look and the sleep either changes the word the kernel compares
// or finds the count. Whether the waiter was told to spin does not enter into
// it, so a waiter told to spin just after it chose to sleep is woken too.
class TurnWord {
public:
    uint32_t Load() const { return word_.load(); }

    void Post(uint32_t value) {
        word_.store(value);
        Nudge();
    }

    // Wakes the waiters asleep, so that they look again whether to spin.
    void Nudge() {
        if (sleepers_.load() != 0) {
            (void)syscall(SYS_futex, Address(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
        }
    }

    // The word once it differs from seen: spinning while spin() holds, asleep
    // otherwise. beforeSleep runs between the last look and the sleep.
    template <class Spin>
    uint32_t Await(uint32_t seen, const Spin& spin, const std::function<void()>& beforeSleep = {}) {
        for (;;) {
            const uint32_t now = word_.load();
            if (now != seen) {
                return now;
            }
            if (spin()) {
                CpuRelax();
                continue;
            }
            sleepers_.fetch_add(1);
            if (word_.load() == seen) {
                if (beforeSleep) {
                    beforeSleep();
                }
                (void)syscall(SYS_futex, Address(), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
            }
            sleepers_.fetch_sub(1);
        }
    }

private:
    uint32_t* Address() { return reinterpret_cast<uint32_t*>(&word_); }

    std::atomic<uint32_t> word_{0};
    std::atomic<uint32_t> sleepers_{0};
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word is 32 bits");

class ModelWorkers {
public:
    // What worker runs for the range [first, last) of a window.
    using Work = std::function<void(int worker, uint64_t first, uint64_t last)>;

    struct Part {
        int worker;
        uint64_t first;
        uint64_t last;
    };

    // One worker per mask, pinned to it and at priority (a word of the task
    // layer, which must be up). beforeSleep runs in a worker between its last
    // look for a range and its sleep.
    ModelWorkers(const std::vector<uint64_t>& cpus, uint32_t priority, Work work,
                 std::function<void()> beforeSleep = {})
        : work_(std::move(work)), beforeSleep_(std::move(beforeSleep)), slots_(cpus.size()) {
        for (std::size_t i = 0; i < cpus.size(); ++i) {
            slots_[i].mask = cpus[i];
            threads_.emplace_back([this, i, mask = cpus[i], priority] { Run(static_cast<int>(i), mask, priority); });
        }
        while (started_.load() < static_cast<int>(cpus.size())) {
            std::this_thread::yield();
        }
    }

    ~ModelWorkers() {
        for (Slot& slot : slots_) {
            slot.job.Post(Stop);
        }
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }

    ModelWorkers(const ModelWorkers&) = delete;
    ModelWorkers& operator=(const ModelWorkers&) = delete;

    // Every worker runs pinned to its mask at the priority.
    bool Ready() const { return placed_.load() == static_cast<int>(slots_.size()); }

    // Whether worker spins for its next range instead of sleeping.
    void Spin(int worker, bool on) {
        slots_[worker].spinning.store(on);
        slots_[worker].job.Nudge();
    }

    // Posts one window, a range to each worker of parts (one part per worker),
    // once the last one has been awaited; its number. A worker pinned to the caller's CPU is woken last, as one
    // wake-up of them all would: woken first, it would take the CPU from the
    // caller before the others are woken.
    uint32_t Post(const std::vector<Part>& parts) {
        window_ = window_ + 1 == Stop ? 1 : window_ + 1;
        remaining_.store(static_cast<int>(parts.size()));
        for (const Part& part : parts) {
            Slot& slot = slots_[part.worker];
            slot.first = part.first;
            slot.last = part.last;
        }
        const int cpu = sched_getcpu();
        const uint64_t own = cpu >= 0 && cpu < 64 ? uint64_t{1} << cpu : 0;
        for (const bool local : {false, true}) {
            for (const Part& part : parts) {
                Slot& slot = slots_[part.worker];
                if (((slot.mask & own) != 0) == local) {
                    slot.job.Post(window_);
                }
            }
        }
        return window_;
    }

    // Returns once every part of the window has been run: spinning, or asleep.
    void Await(uint32_t window, bool spin) {
        for (uint32_t finished = done_.Load(); finished != window;) {
            finished = done_.Await(finished, [spin] { return spin; });
        }
    }

    // The last window whose parts have all been run.
    uint32_t Finished() const { return done_.Load(); }

private:
    static constexpr uint32_t Stop = UINT32_MAX;

    struct alignas(64) Slot {
        TurnWord job;
        std::atomic<bool> spinning{false};
        uint64_t mask = 0;
        uint64_t first = 0;
        uint64_t last = 0;
    };

    static bool TakePriority(uint32_t priority) {
        GosTaskHandle self = 0;
        if (GOS_import_self_task("ModelWorker", &self) != GOS_OK) {
            return false;
        }
        const bool set = GOS_task_set_priority(self, priority) == GOS_OK;
        (void)GOS_clear_self_task(self);
        return set;
    }

    void Run(int worker, uint64_t mask, uint32_t priority) {
        (void)pthread_setname_np(pthread_self(), "ModelWorker");
        if (PinCallingThread(mask) && TakePriority(priority)) {
            placed_.fetch_add(1);
        }
        started_.fetch_add(1);
        Slot& slot = slots_[worker];
        uint32_t served = 0;
        for (;;) {
            served = slot.job.Await(served, [&slot] { return slot.spinning.load(std::memory_order_relaxed); },
                                    beforeSleep_);
            if (served == Stop) {
                return;
            }
            work_(worker, slot.first, slot.last);
            if (remaining_.fetch_sub(1) == 1) {
                done_.Post(served);
            }
        }
    }

    Work work_;
    std::function<void()> beforeSleep_;
    std::vector<Slot> slots_;
    std::vector<std::thread> threads_;
    std::atomic<int> started_{0};
    std::atomic<int> placed_{0};
    uint32_t window_ = 0;
    alignas(64) std::atomic<int> remaining_{0};
    alignas(64) TurnWord done_;
};

}  // namespace zulbench
