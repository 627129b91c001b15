// The model pool of the parallel classification benchmark: its hand-off
// wakes a worker that chose to sleep just before it was told to spin, and its
// workers run at the priority they are given.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <thread>

#include "Gos.h"
#include "ModelWorkers.hpp"
#include "ThreadPoolTestSupport.h"

namespace model_workers_test {
namespace {

using zulbench::ModelWorkers;

uint32_t MostUrgent() { return GOS_task_get_priority_class() | GOS_task_get_min_priority(); }

// The worker has looked for a range and chosen to sleep; before it sleeps, it
// is told to spin, and only then is its range posted. Told to spin, it is no
// longer expected asleep, yet asleep it is: the post must wake it all the same.
TEST(ModelWorkers, WorkerToldToSpinJustAfterChoosingToSleepIsWokenByThePost) {
    ASSERT_TRUE(runtimetest::EnsureRuntime());
    std::atomic<pid_t> worker{0};
    std::atomic<bool> atTheEdge{false};
    std::atomic<bool> goOn{false};
    std::atomic<int> ran{0};
    {
        ModelWorkers workers(
            {GOS_get_process_cpu_mask()}, MostUrgent(),
            [&](int, uint64_t, uint64_t) { ran.fetch_add(1); },
            [&] {
                worker = runtimetest::OwnTask();
                atTheEdge = true;
                // Runnable while held here, so that asleep means in the futex wait.
                while (!goOn.load()) {
                    std::this_thread::yield();
                }
            });
        ASSERT_TRUE(runtimetest::Eventually([&] { return atTheEdge.load(); }));
        workers.Spin(0, true);
        goOn = true;
        ASSERT_TRUE(runtimetest::Eventually([&] { return runtimetest::StaysSleeping(worker.load()); }));

        const uint32_t window = workers.Post({{0, 0, 1}});
        const bool woken = runtimetest::Eventually([&] { return workers.Finished() == window; });
        EXPECT_TRUE(woken) << "the post left the worker asleep";
        if (!woken) {
            workers.Spin(0, true);  // wakes it, so that it can be stopped
        }
    }
    EXPECT_EQ(1, ran.load());
}

TEST(ModelWorkers, WorkersRunAtTheirPriority) {
    ASSERT_TRUE(runtimetest::EnsureRuntime());
    const int urgent = GOS_get_configuration()->niceBest;
    if (urgent == getpriority(PRIO_PROCESS, 0)) {
        GTEST_SKIP() << "this process may not run a thread above its own nice level";
    }
    std::atomic<int> nice[2] = {99, 99};
    ModelWorkers workers({GOS_get_process_cpu_mask(), GOS_get_process_cpu_mask()}, MostUrgent(),
                         [&](int worker, uint64_t, uint64_t) {
                             nice[worker] = getpriority(PRIO_PROCESS, static_cast<id_t>(runtimetest::OwnTask()));
                         });
    ASSERT_TRUE(workers.Ready());
    workers.Await(workers.Post({{0, 0, 1}, {1, 1, 2}}), false);
    EXPECT_EQ(urgent, nice[0].load());
    EXPECT_EQ(urgent, nice[1].load());
}

}  // namespace
}  // namespace model_workers_test
