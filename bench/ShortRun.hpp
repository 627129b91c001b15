// The single short run of every benchmark that CTest makes (environment
// ZUL_BENCHMARK_SHORT, set by zul_benchmark's test): benchmarks that fix
// their own time, iterations or sizes take the smallest instead, so that each
// program is run through in seconds. Nothing is timed in that run.
#pragma once

#include <cstdlib>

namespace zulbench {

inline bool ShortRun() {
    static const bool brief = std::getenv("ZUL_BENCHMARK_SHORT") != nullptr;
    return brief;
}

// full in a measuring run, brief in the short one.
template <typename T>
T FullOrShort(T full, T brief) {
    return ShortRun() ? brief : full;
}

}  // namespace zulbench
