// Edges recorded from an input's handler, a way to hold the fine timer's
// thread, and the fine timer itself, for the digital-I/O tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "FineTimer.h"
#include "GosDesktop.h"
#include "HalTestTree.hpp"
#include "SimDrivers.hpp"

namespace HalTest {

// Waits up to 10 s for the condition; tests never depend on a shorter time.
template <class Condition>
bool WaitFor(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

struct EdgeLog {
    static void Handler(uint32_t edge, void* argument) {
        auto* log = static_cast<EdgeLog*>(argument);
        const int index = log->count.load(std::memory_order_relaxed);
        if (index < 64) {
            log->edges[index] = edge;
        }
        log->count.store(index + 1, std::memory_order_release);
    }
    std::vector<uint32_t> Edges() const {
        const int n = count.load(std::memory_order_acquire);
        return std::vector<uint32_t>(edges, edges + (n < 64 ? n : 64));
    }
    uint32_t edges[64] = {};
    std::atomic<int> count{0};
};

// Holds "FineTimerThread" in a callback until Release, so that no timer
// expires meanwhile, however slow the machine.
class FineTimerHold {
public:
    FineTimerHold() {
        FINETIMER_Create(&record_, &FineTimerHold::hold, this);
        FINETIMER_Start(&record_, 1);
        held_ = WaitFor([this] { return entered_.load(); });
    }
    ~FineTimerHold() {
        Release();
        FINETIMER_Delete(&record_);
    }
    bool Held() const { return held_; }
    void Release() { release_.store(true); }

private:
    static void hold(void* argument) {
        auto* self = static_cast<FineTimerHold*>(argument);
        self->entered_.store(true);
        while (!self->release_.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    FineTimerRecord record_{};
    std::atomic<bool> entered_{false};
    std::atomic<bool> release_{false};
    bool held_ = false;
};

// Returns once every fine timer due within delayUs from now has run.
inline bool FineTimerPassed(uint32_t delayUs) {
    std::atomic<bool> ran{false};
    FineTimerRecord marker{};
    FINETIMER_Create(&marker, [](void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }, &ran);
    FINETIMER_Start(&marker, delayUs);
    const bool passed = WaitFor([&] { return ran.load(); });
    FINETIMER_Delete(&marker);
    return passed;
}

inline bool HasLine(const std::string& line) {
    for (const std::string& entry : ZulSim::RequestLog()) {
        if (entry == line) {
            return true;
        }
    }
    return false;
}

// A simulated tree with the operating-system layer and the fine timer up.
class TimedTree : public SimulatedTree {
protected:
    void SetUp() override {
        ASSERT_EQ(GOSDESKTOP_InitFineTimer(), GOS_OK);
        SimulatedTree::SetUp();
        ZulSim::ClearRequestLog();
    }
};

}  // namespace HalTest
