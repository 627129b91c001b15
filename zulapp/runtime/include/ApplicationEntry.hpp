// The entry of the main application up to the start-up sequence: the version
// request, the options, the CPU masks, the real-time rights and limits, the
// spin-limit calibration, the path overrides and the printed argument list.
// Messages go to standard output with puts and printf; every failure prints
// one line and makes the program end with 1.
#pragma once

#include <cstdint>
#include <string>

#include "FilesPaths.hpp"
#include "StartupParameters.hpp"

inline constexpr const char* ApplicationVersionText = "1.5.0+6";

// The kernel and cpufreq files the entry reads; tests point them at fixtures.
struct SystemFiles {
    std::string onlineCpus = "/sys/devices/system/cpu/online";
    std::string isolatedCpus = "/sys/devices/system/cpu/isolated";
    std::string cpuInfoCurFreq = "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_cur_freq";
    std::string scalingCurFreq = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq";
    // Read only by the platform's stand-in where cpufreq is absent.
    std::string cpuInfo = "/proc/cpuinfo";
};

// The first line of a file with its newline, if it has one. opened tells a
// file that cannot be opened from one without a line.
bool ReadFirstLine(const std::string& path, std::string& line, bool& opened);

// Parses a CPU list such as 0-3,5,8-15:2 that ends at the terminator. False
// for anything else, for a CPU of 64 or more and for a step of 0.
bool ParseCpuList(const char* text, uint64_t& mask, char terminator);

// The C library's unsigned decimal conversion of the whole text (leading
// blanks and a sign accepted, empty gives 0), kept as 32 bits.
bool ParseNumber(const char* text, uint32_t& value);

// Path options in the order their overrides are applied.
struct PathOverrides {
    static constexpr int Count = 8;
    static const char* const Options[Count];
    static const FilesPaths::Entry Entries[Count];
    const char* paths[Count] = {};
};

// True when an argument is exactly "-v".
bool IsVersionRequested(int argc, const char* const* argv);

// Walks the options into the parameters and the path overrides. Unknown
// arguments are reported and skipped; false after a value's error text.
bool ReadOptions(int argc, const char* const* argv, StartupParameters& parameters, PathOverrides& paths);

// The CPUs the process may run on (its affinity as it was started), bit n
// for CPU n below 64. Every thread of the program stays within them.
uint64_t ProcessCpuMask();

// The timer and device-event threads' mask when no option gives one: CPUs 0
// and 1, as far as the process may use them, else the first two it may use.
uint64_t DefaultDeviceCpuMask(uint64_t allowedCpus);

// Fills a missing default or processing mask from the online and isolated
// lists. The default mask (online, not isolated) is kept within allowedCpus;
// when none of them is allowed, the allowed CPUs are used.
bool CompleteCpuMasks(StartupParameters& parameters, const SystemFiles& files, uint64_t allowedCpus);

// What the real-time set-up learns from the system.
struct SchedulingFacts {
    bool capabilitiesRead = false;
    bool hasSysNice = false;
    int32_t rrPriorityMin = 0;
    int32_t rrPriorityMax = 0;
    int32_t currentNice = 0;
    bool limitsRead = false;
    // Soft limits; RLIM_INFINITY is given as UINT64_MAX.
    uint64_t rtPriorityLimit = 0;
    uint64_t niceLimit = 0;
};

SchedulingFacts ReadSchedulingFacts();

// Checks the scheduling right and sets the priority and niceness ranges.
bool SetUpRealTime(RealTimeSettings& settings, const SchedulingFacts& facts);

// The CPU frequency in kHz from cpufreq (or, where the platform lacks it,
// from its stand-in); false when none can be read.
bool ReadCpuFrequencyKHz(const SystemFiles& files, uint64_t& kHz);

// Times lock/unlock and compare-and-swap loops against the CPU's counter and
// sets maxSpins; false after "Nominal CPU Frequency accessing error!".
bool CalibrateSpinLimit(RealTimeSettings& settings, const SystemFiles& files);

// Sets the given non-empty paths in the fixed option order, rebuilding the
// registry after each; false after an error line when a path does not fit.
bool ApplyPathOverrides(const PathOverrides& paths);

void PrintArgumentList();

// Steps of main before the start-up sequence. Answers true to go on; false
// with exitStatus set (0 after "-v", 1 after an error).
bool PrepareStartup(int argc, const char* const* argv, StartupParameters& parameters, const SystemFiles& files,
                    int& exitStatus);
