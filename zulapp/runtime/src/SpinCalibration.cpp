// Calibration of the mutexes' spin limit: loop sizes come from the CPU's
// cycles per timer tick, and each phase doubles its loop until a run reaches
// its threshold, then refines the multiplier by halving steps.
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "ApplicationEntry.hpp"
#include "CpuTimer.h"

namespace spin_calibration {
namespace {

using Wide = unsigned __int128;

constexpr uint64_t NanosecondsPerSecond = 1000000000u;
// Counts stay 32-bit, as the target's loops count them.
constexpr uint64_t MaxLoopCount = UINT32_MAX;
constexpr int MaxDoublings = 31;
constexpr int MaxRefinements = 8;

bool ReadFirstNumber(const std::string& path, bool& opened, uint64_t& value) {
    std::string line;
    if (!ReadFirstLine(path, line, opened)) {
        return false;
    }
    value = std::strtoull(line.c_str(), nullptr, 10);
    return true;
}

uint64_t TimeLockLoop(uint64_t count) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_t mutex;
    pthread_mutex_init(&mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    const uint64_t start = CPUTIMER_Read();
    for (uint64_t i = 0; i < count; ++i) {
        pthread_mutex_lock(&mutex);
        pthread_mutex_unlock(&mutex);
    }
    const uint64_t end = CPUTIMER_Read();
    pthread_mutex_destroy(&mutex);
    return end - start;
}

uint64_t TimeCompareAndSwapLoop(uint64_t count) {
    std::atomic<uint32_t> word{1};
    const uint64_t start = CPUTIMER_Read();
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t expected = 0;
        word.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_acquire);
    }
    return CPUTIMER_Read() - start;
}

// The multiplier of base whose runs stay below the threshold, found by
// doubling and then refined by p/2, p/4, ... steps that keep the ratio of the
// last doubling run.
uint64_t FindMultiplier(uint64_t (*timeLoop)(uint64_t), uint64_t base, Wide threshold) {
    uint64_t below = 1;
    Wide lastRatio = 0;
    uint64_t multiplier = 2;
    for (int run = 0; run < MaxDoublings; ++run, multiplier *= 2) {
        if (static_cast<Wide>(base) * multiplier > MaxLoopCount) {
            break;
        }
        const Wide scaled = static_cast<Wide>(timeLoop(base * multiplier)) * NanosecondsPerSecond;
        lastRatio = scaled / threshold;
        if (scaled >= threshold) {
            break;
        }
        below = multiplier;
    }
    uint64_t result = below;
    uint64_t step = below / 2;
    for (int refinement = 0; refinement < MaxRefinements && step > 0; ++refinement, step /= 2) {
        if (static_cast<Wide>(base) * (result + step) > MaxLoopCount) {
            continue;
        }
        const Wide scaled = static_cast<Wide>(timeLoop(base * (result + step))) * NanosecondsPerSecond;
        if (scaled / threshold == lastRatio) {
            result += step;
        }
    }
    return result;
}

}  // namespace
}  // namespace spin_calibration

bool ReadCpuFrequencyKHz(const SystemFiles& files, uint64_t& kHz) {
    bool opened = false;
    uint64_t value = 0;
    bool ok = spin_calibration::ReadFirstNumber(files.cpuInfoCurFreq, opened, value);
    if (!opened) {
        ok = spin_calibration::ReadFirstNumber(files.scalingCurFreq, opened, value);
    }
    if (!opened) {
        ok = CPUTIMER_FallbackCpuFrequencyKHz(files.cpuInfo.c_str(), &value) == 0;
    }
    // A frequency of 0 cannot size the loops.
    if (!ok || value == 0) {
        return false;
    }
    kHz = value;
    return true;
}

bool CalibrateSpinLimit(RealTimeSettings& settings, const SystemFiles& files) {
    uint64_t cpuKHz = 0;
    const uint64_t timerHz = CPUTIMER_Frequency();
    if (!ReadCpuFrequencyKHz(files, cpuKHz) || timerHz == 0) {
        std::puts("Nominal CPU Frequency accessing error!");
        return false;
    }
    // A timer faster than 1 GHz still counts as one nanosecond per tick, and a
    // CPU slower than its timer still runs one cycle per tick.
    const uint64_t tick =
        timerHz < spin_calibration::NanosecondsPerSecond ? spin_calibration::NanosecondsPerSecond / timerHz : 1;
    const spin_calibration::Wide cyclesPerTick = static_cast<spin_calibration::Wide>(cpuKHz) * tick / 1000000u;
    const spin_calibration::Wide loops = cyclesPerTick > 0 ? cyclesPerTick * 10 : 10;
    const uint64_t lockLoops =
        loops > spin_calibration::MaxLoopCount ? spin_calibration::MaxLoopCount : static_cast<uint64_t>(loops);

    const spin_calibration::Wide lockThreshold = static_cast<spin_calibration::Wide>(tick) * timerHz * lockLoops;
    const uint64_t lockMultiplier =
        spin_calibration::FindMultiplier(spin_calibration::TimeLockLoop, lockLoops, lockThreshold);

    const spin_calibration::Wide casBase = static_cast<spin_calibration::Wide>(lockLoops) * lockMultiplier;
    const uint64_t casLoops =
        casBase > spin_calibration::MaxLoopCount ? spin_calibration::MaxLoopCount : static_cast<uint64_t>(casBase);
    const spin_calibration::Wide casThreshold =
        (static_cast<spin_calibration::Wide>(lockMultiplier) * 88000000u / cpuKHz + tick) * casLoops * timerHz;
    const uint64_t spins =
        spin_calibration::FindMultiplier(spin_calibration::TimeCompareAndSwapLoop, casLoops, casThreshold);
    settings.maxSpins = spins > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(spins);
    return true;
}
