// Resident memory of the benchmark process, for the peak a step needs above
// where it started: reset the peak, note the current size, run the step and
// take the peak again.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace zulbench {

namespace detail {
// A "kB" line of /proc/self/status in bytes; -1 when it is missing.
inline long StatusBytes(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10) * 1024;
        }
    }
    return -1;
}
}  // namespace detail

// Peak resident memory of the process in bytes since the last reset.
inline long PeakResident() { return detail::StatusBytes("VmHWM"); }

inline long CurrentResident() { return detail::StatusBytes("VmRSS"); }

// Resets the peak to the current size.
inline void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace zulbench
