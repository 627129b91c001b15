// The desktop configuration's default CPU mask: the CPUs the caller may run
// on, so that what is sized per CPU counts the machine's CPUs, not 64.
#include <sched.h>

#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "GosDesktop.h"

namespace gos_desktop_test {

namespace {

uint64_t Mask(const cpu_set_t& set) {
    uint64_t mask = 0;
    for (int cpu = 0; cpu < 64; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            mask |= uint64_t{1} << cpu;
        }
    }
    return mask;
}

TEST(GosDesktop, DefaultMaskIsTheCpusTheCallerMayRunOn) {
    cpu_set_t own;
    CPU_ZERO(&own);
    ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
    ASSERT_NE(Mask(own), 0u);
    EXPECT_EQ(GOSDESKTOP_Configuration(0).defaultCpuMask, Mask(own));

    // A thread narrowed to one CPU (the last one it may use) gets that CPU alone.
    int last = 0;
    for (int cpu = 0; cpu < 64; ++cpu) {
        if (CPU_ISSET(cpu, &own)) {
            last = cpu;
        }
    }
    uint64_t narrowed = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(last, &one);
        if (::sched_setaffinity(0, sizeof one, &one) == 0) {
            narrowed = GOSDESKTOP_Configuration(0).defaultCpuMask;
        }
    }).join();
    EXPECT_EQ(narrowed, uint64_t{1} << last);
}

}  // namespace

}  // namespace gos_desktop_test
