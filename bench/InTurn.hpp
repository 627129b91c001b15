// Servers measured in turn within one run: each iteration runs a block of
// round trips on each in turn, so that a load that changes during the run
// weighs on all alike. Reported: the p50 of each, ours (the first) over each
// other one, and the context switches and page faults per call (of the
// whole process: clients and servers).
#pragma once

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Gos.h"

namespace zulbench {

// The median of the samples (sorted in place); 0 for none.
inline double Median(std::vector<double>& samples) {
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// The context switches of the whole process so far (its servers' threads
// and the clients').
inline double ContextSwitches() {
    rusage usage{};
    (void)::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
}

// The minor page faults of the whole process so far.
inline double PageFaults() {
    rusage usage{};
    (void)::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_minflt);
}

// Counters "<name>_<what>" for each share (ours first), and ours' value
// over each other one's as "ours_over_<name>". A share has a name.
template <class Share>
void Ratios(benchmark::State& state, const std::vector<Share>& shares, const std::vector<double>& values,
            const char* what) {
    for (std::size_t i = 0; i < shares.size(); ++i) {
        state.counters[std::string(shares[i].name) + "_" + what] = values[i];
        if (i > 0 && values[i] > 0) {
            state.counters[std::string("ours_over_") + shares[i].name] = values[0] / values[i];
        }
    }
}

// The pool of a same-shape model, placed as the program's pool: one thread
// per CPU the process may use, each pinned to its CPU and running work;
// named name when one is given (for profiles beside ours).
inline void StartPinnedWorkers(std::vector<std::thread>& workers, const std::function<void()>& work,
                               const char* name = nullptr) {
    const uint64_t cpus = GOS_get_process_cpu_mask();
    for (int cpu = 0; cpu < 64; ++cpu) {
        if ((cpus >> cpu & 1) != 0) {
            workers.emplace_back(work);
            if (name != nullptr) {
                (void)pthread_setname_np(workers.back().native_handle(), name);
            }
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            (void)pthread_setaffinity_np(workers.back().native_handle(), sizeof(set), &set);
        }
    }
}

// One server's share of an in-turn run of round trips: one call and its
// reply (false when the connection was lost), and what was measured.
struct RoundTripShare {
    const char* name;
    std::function<bool()> exchange;
    std::vector<double> microseconds{};
    double contextSwitches = 0;
    double pageFaults = 0;
};

// Blocks of `block` round trips on each share in turn per iteration (in
// blocks, what one server still does after its last reply overlaps the next
// one's calls only at the block's start); then the p50 of each as
// "<name>_p50_us", "ours_over_<name>", "<name>_cs_per_call" and
// "<name>_faults_per_call".
inline void RoundTripsInTurn(benchmark::State& state, std::vector<RoundTripShare>& shares, int block) {
    for (auto _ : state) {
        for (RoundTripShare& share : shares) {
            const double switches = ContextSwitches();
            const double faults = PageFaults();
            for (int n = 0; n < block; ++n) {
                const auto start = std::chrono::steady_clock::now();
                if (!share.exchange()) {
                    state.SkipWithError("connection lost");
                    return;
                }
                share.microseconds.push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            }
            share.contextSwitches += ContextSwitches() - switches;
            share.pageFaults += PageFaults() - faults;
        }
    }
    std::vector<double> p50s;
    for (RoundTripShare& share : shares) {
        p50s.push_back(Median(share.microseconds));
        state.counters[std::string(share.name) + "_cs_per_call"] =
            share.contextSwitches / static_cast<double>(state.iterations() * block);
        state.counters[std::string(share.name) + "_faults_per_call"] =
            share.pageFaults / static_cast<double>(state.iterations() * block);
    }
    Ratios(state, shares, p50s, "p50_us");
}

}  // namespace zulbench
