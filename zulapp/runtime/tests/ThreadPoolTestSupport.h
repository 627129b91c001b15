// Shared pieces of the thread-pool and work-item tests: the operating-system
// layer and the board clock brought up once, waits with generous bounds, a
// gate that blocks work functions, and work functions that record what ran.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <sys/types.h>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ThreadPool.hpp"
#include "ThreadPoolWorkItem.hpp"
#include "ZIDUD.Promise.hpp"

namespace runtimetest {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseCancelResult;
using VivedOzuzoveDezezazudNs::PromiseSource;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;

using State = ThreadPoolWorkItemState;

// Only a broken wake-up or a lost item runs into this.
constexpr long kGenerousUs = 20'000'000L * ZUL_TEST_TIME_SCALE;

// Brings up the task layer and sets the board clock; true when both are up.
bool EnsureRuntime();
// The normal-class priority every worker of the tests runs at.
int NormalPriority();

// The calling thread's kernel task id.
pid_t OwnTask();
// Whether the thread task (of this process) stays blocked in the kernel over
// a few looks: a thread that is only starting may block for a moment in its
// own set-up.
bool StaysSleeping(pid_t task);

// The kernel's ids of the threads of this process that carry the name (as
// the kernel keeps it), and their number.
std::vector<pid_t> TasksNamed(const std::string& name);
int ThreadsNamed(const std::string& name);

bool WaitUntil(bool (*condition)(void*), void* argument);
// Polls condition until it holds or the generous bound passes.
template <class F>
bool Eventually(F condition) {
    return WaitUntil([](void* f) { return (*static_cast<F*>(f))(); }, &condition);
}

// Runs f on a thread of its own from its construction; Returned waits for
// f within the generous bound and is false when f has not returned by then
// (a deadlock: the thread is left behind).
class RunsAside {
public:
    template <class F>
    explicit RunsAside(F f) {
        std::packaged_task<void()> task(f);
        done_ = task.get_future();
        std::thread(std::move(task)).detach();
    }
    bool Returned() { return done_.wait_for(std::chrono::microseconds(kGenerousUs)) == std::future_status::ready; }

private:
    std::future<void> done_;
};

// Runs f on a thread of its own; false when it has not returned within the
// generous bound.
template <class F>
bool ReturnsInTime(F f) {
    return RunsAside(f).Returned();
}

// A gate work functions wait on, through their item's wait token.
class Gate {
public:
    Gate() : promise(true) {}
    void Open() { (void)promise.MarkResolved(1); }
    // True when opened, false when the item's token fired first.
    bool Pass(ThreadPoolWorkItem& item) { return promise.Wait(kGenerousUs, &item.waitToken) == PromiseWaitResult::Resolved; }

    PromiseSource<int> promise;
};

// The work of ConcreteThreadPoolWorkItem for the tests: records the order of
// the runs, optionally waits at a gate and then at another in a blocking
// wait, and writes the wanted result (or NotCompleted when a gate was left
// by a cancellation).
class Work {
public:
    void Do(ConcreteThreadPoolWorkItem& item, WorkItemExecutionResult::scope& result) {
        started.fetch_add(1);
        {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(&item);
        }
        if (gate != nullptr) {
            const bool opened = ignoreCancellation ? gate->promise.Wait(kGenerousUs) == PromiseWaitResult::Resolved
                                                   : gate->Pass(item);
            if (!opened) {
                result = WorkItemExecutionResult::NotCompleted;
                return;
            }
        }
        if (blockingGate != nullptr) {
            const auto pass = [&](long us) { return blockingGate->promise.Wait(us, &item.waitToken); };
            const PromiseWaitResult waited = ThreadPool::WaitBlocking(kGenerousUs, owner, pass);
            if (waited != PromiseWaitResult::Resolved) {
                if (waited == PromiseWaitResult::Cancelled) {
                    refused.fetch_add(1);
                }
                result = WorkItemExecutionResult::NotCompleted;
                return;
            }
        }
        result = resultToWrite;
        finished.fetch_add(1);
    }

    std::vector<ThreadPoolWorkItem*> Order() {
        std::lock_guard<std::mutex> lock(mutex);
        return order;
    }

    Gate* gate = nullptr;
    // After the gate: waits at this one in a blocking wait of its worker, for
    // owner; refused counts the waits the pool refused.
    Gate* blockingGate = nullptr;
    const void* owner = nullptr;
    // Waits at the gate without the item's token, as work that ignores cancellation.
    bool ignoreCancellation = false;
    WorkItemExecutionResult::scope resultToWrite = WorkItemExecutionResult::Completed;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<int> refused{0};
    std::mutex mutex;
    std::vector<ThreadPoolWorkItem*> order;
    ZIDUD_INSTANCE_DELEGATE(Work, 2, function, Do, ConcreteThreadPoolWorkItem&, WorkItemExecutionResult::scope&);
};

// Work that runs a function, as a client's call on the pool does.
class Invocation {
public:
    explicit Invocation(std::function<void()> body) : body_(std::move(body)) {}
    void Do(ConcreteThreadPoolWorkItem&, WorkItemExecutionResult::scope& result) {
        body_();
        result = WorkItemExecutionResult::Completed;
    }
    ZIDUD_INSTANCE_DELEGATE(Invocation, 2, function, Do, ConcreteThreadPoolWorkItem&, WorkItemExecutionResult::scope&);

private:
    std::function<void()> body_;
};

// The works most tests mix: one held at a gate, one that completes and one
// that reports its work not completed.
struct WorkKinds {
    WorkKinds() {
        blocking.gate = &gate;
        aborting.resultToWrite = WorkItemExecutionResult::NotCompleted;
    }
    Gate gate;
    Work blocking;
    Work plain;
    Work aborting;
};

// A started pool shared through a control block, as the application makes them.
SharedPtr<ThreadPool> MakeStartedPool(uint64_t workers, const char* name = "TestPool");

}  // namespace runtimetest
